// Client-to-client connections stay within their limits: overall, per
// address, and the rate at which $ConnectToMe is followed. Every address
// used is a loopback address (127.0.0.x), which needs no set-up.

#include <string>
#include <vector>

#include "clients/dc/DCTestSupport.h"
#include "clients/dc/PeerListener.h"
#include "netcore/NetworkAddr.h"

namespace dc_test {
namespace {

const std::chrono::seconds WAIT{20};

uint32_t loopbackAddress(int last) {
    return (127u << 24) | static_cast<uint32_t>(last);
}

sockaddr_in address(uint32_t ip, uint16_t port) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(ip);
    sin.sin_port = htons(port);
    return sin;
}

// A peer connected from the given loopback address; reads give up after
// the limit.
class SourcedPeer {
public:
    SourcedPeer(uint32_t source, uint16_t port) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval limit{20, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        sockaddr_in from = address(source, 0);
        sockaddr_in to = address(LOOPBACK, port);
        connected = ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) == 0 &&
                    ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0;
    }
    ~SourcedPeer() { ::close(fd); }
    SourcedPeer(const SourcedPeer&) = delete;
    SourcedPeer& operator=(const SourcedPeer&) = delete;

    // True when the engine kept the connection (its opening "$MyNick"
    // arrives), false when it closed it at once.
    bool kept() {
        char buffer[16];
        const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
        return got > 0 && std::string(buffer, static_cast<size_t>(got)).rfind("$MyNick", 0) == 0;
    }

    int fd;
    bool connected = false;
};

using DCLimitsTest = DCTest;

// Connections from each address beyond the limits are closed at once; the
// others stay, and a connection that goes makes room for a new one.
TEST_F(DCLimitsTest, InboundConnectionsOverTheLimitsAreClosedAtOnce) {
    struct Case {
        const char* what;
        size_t connections;
        size_t perAddress;
        std::vector<int> sources; // the last byte of each peer's address, in order
        std::vector<bool> kept;
    };
    const std::vector<Case> cases = {
        {"per address", 100, 2, {1, 1, 1, 2, 2, 2}, {true, true, false, true, true, false}},
        {"overall", 3, 2, {1, 1, 2, 2, 3}, {true, true, true, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(runner.waitFor([&] { return client.open().empty(); }, WAIT));
        DCClient::Limits limits;
        limits.connections = c.connections;
        limits.perAddress = c.perAddress;
        ASSERT_TRUE(runner.call([&] { client.setLimits(limits); }));
        std::vector<std::unique_ptr<SourcedPeer>> peers;
        for (size_t i = 0; i < c.sources.size(); ++i) {
            peers.push_back(std::make_unique<SourcedPeer>(loopbackAddress(c.sources[i]), port));
            ASSERT_TRUE(peers.back()->connected);
            // One at a time, so the order of acceptance is the test's.
            EXPECT_EQ(peers.back()->kept(), c.kept[i]) << "peer " << i;
        }
        size_t keptCount = 0;
        for (bool k : c.kept)
            keptCount += k ? 1 : 0;
        EXPECT_TRUE(runner.waitFor([&] { return client.open().size() == keptCount; }, WAIT));

        // A kept connection goes; the address it came from may connect again.
        const int freed = c.sources[0];
        peers.erase(peers.begin());
        ASSERT_TRUE(runner.waitFor([&] { return client.open().size() == keptCount - 1; }, WAIT));
        SourcedPeer again(loopbackAddress(freed), port);
        EXPECT_TRUE(again.kept());
        peers.clear();
        ASSERT_TRUE(runner.waitFor([&] { return client.open().size() == 1; }, WAIT));
    }
}

// $ConnectToMe requests are followed within the limits and the rate: the
// peers' listeners receive exactly the connections allowed.
TEST_F(DCLimitsTest, ConnectRequestsAreFollowedOnlyWithinTheLimitsAndTheRate) {
    struct Case {
        const char* what;
        DCClient::Limits limits;
        size_t toFirst;  // requests to the peer on 127.0.0.1, then
        size_t toSecond; // requests to the peer on 127.0.0.2
        size_t first;    // connections each peer receives
        size_t second;
    };
    auto limitsOf = [](size_t connections, size_t perAddress, double burst) {
        DCClient::Limits limits;
        limits.connections = connections;
        limits.perAddress = perAddress;
        limits.connectBurst = burst;
        limits.connectsPerSecond = 0.001; // no refill within the test
        return limits;
    };
    const std::vector<Case> cases = {
        {"a burst to one address", limitsOf(256, 8, 1000), 5000, 0, 8, 0},
        {"overall", limitsOf(5, 4, 1000), 10, 10, 4, 1},
        {"the rate", limitsOf(256, 100, 6), 10, 10, 6, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(runner.waitFor([&] { return client.open().empty(); }, WAIT));
        PeerListener first(loopbackAddress(1));
        PeerListener second(loopbackAddress(2));
        ASSERT_NE(first.port, 0);
        ASSERT_NE(second.port, 0);
        const NetworkAddr firstPeer("127.0.0.1", first.port);
        const NetworkAddr secondPeer("127.0.0.2", second.port);
        size_t started = 0;
        ASSERT_TRUE(runner.call([&] {
            client.setLimits(c.limits);
            for (size_t i = 0; i < c.toFirst; ++i)
                started += client.connectToPeer(firstPeer) ? 1 : 0;
            for (size_t i = 0; i < c.toSecond; ++i)
                started += client.connectToPeer(secondPeer) ? 1 : 0;
            EXPECT_LE(client.open().size() + client.connectingCount(), c.limits.connections);
        }));
        EXPECT_EQ(started, c.first + c.second);
        // Every connect started has completed; nothing else is on its way.
        ASSERT_TRUE(runner.waitFor(
            [&] { return client.connectingCount() == 0 && client.open().size() == c.first + c.second; }, WAIT));
        EXPECT_EQ(first.drain(), c.first);
        EXPECT_EQ(second.drain(), c.second);
        EXPECT_TRUE(runner.call([&] {
            EXPECT_EQ(client.connectionsWith(loopbackAddress(1)), c.first);
            EXPECT_EQ(client.connectionsWith(loopbackAddress(2)), c.second);
        }));
        // The peers' listeners go with their connections, and so do the
        // engine's connections and their counts.
    }
    EXPECT_TRUE(runner.waitFor([&] { return client.open().empty(); }, WAIT));
    EXPECT_TRUE(runner.call([&] { EXPECT_EQ(client.connectionsWith(loopbackAddress(1)), 0u); }));
}

} // namespace
} // namespace dc_test
