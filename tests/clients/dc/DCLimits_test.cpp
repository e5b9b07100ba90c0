// Client-to-client connections stay within their limits: per address, the
// incoming cap (and who gives way past it), the engine's own connections
// counted apart, the connects a $ConnectToMe may start, and the time a
// connection may stay silent. Every address used is a loopback address
// (127.0.0.x), which needs no set-up.

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "DCProtokol.h"
#include "clients/dc/DCTestSupport.h"
#include "clients/dc/PeerListener.h"
#include "netcore/NetworkAddr.h"
#include "support/ThreadGate.h"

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

// Connections from each address beyond its limit are closed at once, also
// at the incoming cap (where they take no one's place); the others stay,
// and a connection that goes makes room for a new one.
TEST_F(DCLimitsTest, InboundConnectionsOverTheLimitPerAddressAreClosedAtOnce) {
    struct Case {
        const char* what;
        size_t incoming;
        size_t perAddress;
        std::vector<int> sources; // the last byte of each peer's address, in order
        std::vector<bool> kept;
    };
    const std::vector<Case> cases = {
        {"per address", 100, 2, {1, 1, 1, 2, 2, 2}, {true, true, false, true, true, false}},
        {"per address at the cap", 3, 2, {1, 1, 2, 1}, {true, true, true, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(runner.waitFor([&] { return client.open().empty(); }, WAIT));
        DCClient::Limits limits;
        limits.incoming = c.incoming;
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

// $ConnectToMe requests are followed within the limits: the peers'
// listeners receive exactly the connections allowed. (How many requests
// reach the client at all is the hub client's budget.)
TEST_F(DCLimitsTest, ConnectRequestsAreFollowedOnlyWithinTheLimitsAndTheRate) {
    struct Case {
        const char* what;
        DCClient::Limits limits;
        size_t toFirst;  // requests to the peer on 127.0.0.1, then
        size_t toSecond; // requests to the peer on 127.0.0.2
        size_t first;    // connections each peer receives
        size_t second;
    };
    auto limitsOf = [](size_t connections, size_t perAddress) {
        DCClient::Limits limits;
        limits.outgoing = connections;
        limits.perAddress = perAddress;
        return limits;
    };
    const std::vector<Case> cases = {
        {"a burst to one address", limitsOf(256, 8), 5000, 0, 8, 0},
        {"all outgoing", limitsOf(5, 4), 10, 10, 4, 1},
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
            EXPECT_LE(client.open().size() + client.connectingCount(), c.limits.outgoing);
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

// Timings of the tests below: each sets its own.
DCClient::Timing timingOf(DCClient::Timing timing, std::chrono::milliseconds silent,
                          std::chrono::milliseconds handshake) {
    auto asTimeval = [](std::chrono::milliseconds ms) {
        return timeval{static_cast<time_t>(ms.count() / 1000), static_cast<suseconds_t>(ms.count() % 1000 * 1000)};
    };
    timing.silent = asTimeval(silent);
    timing.handshake = asTimeval(handshake);
    return timing;
}

// Peers that fill the incoming cap neither refuse nor evict a connection
// the engine opens: those are counted apart, and stay while new incoming
// connections take the places of the old ones.
TEST_F(DCLimitsTest, PeersAtTheIncomingCapNeitherRefuseNorEvictTheEnginesConnections) {
    DCClient::Limits limits;
    limits.incoming = 2;
    limits.outgoing = 3;
    ASSERT_TRUE(runner.call([&] { client.setLimits(limits); }));
    std::vector<std::unique_ptr<SourcedPeer>> strangers;
    for (int i = 0; i < 2; ++i) {
        strangers.push_back(std::make_unique<SourcedPeer>(loopbackAddress(1), port));
        ASSERT_TRUE(strangers.back()->kept());
    }
    PeerListener peer(loopbackAddress(2));
    ASSERT_NE(peer.port, 0);
    const NetworkAddr peerAddress("127.0.0.2", peer.port);
    size_t started = 0;
    ASSERT_TRUE(runner.call([&] {
        for (int i = 0; i < 3; ++i)
            started += client.connectToPeer(peerAddress) ? 1 : 0;
    }));
    EXPECT_EQ(3u, started) << "the engine's connects were refused because of peers' connections";
    ASSERT_TRUE(runner.waitFor([&] { return client.connectingCount() == 0 && client.outgoingCount() == 3; }, WAIT));

    // New strangers take the places of the old ones, never of the engine's.
    for (int i = 0; i < 4; ++i) {
        strangers.push_back(std::make_unique<SourcedPeer>(loopbackAddress(3), port));
        EXPECT_TRUE(strangers.back()->kept()) << "stranger " << i;
    }
    ASSERT_TRUE(runner.waitFor([&] {
        return std::count(client.closed.begin(), client.closed.end(), DCConnection::EVICTED) == 4;
    }, WAIT));
    EXPECT_TRUE(runner.call([&] {
        EXPECT_EQ(2u, client.incomingCount());
        EXPECT_EQ(3u, client.outgoingCount());
        for (DCConnection* connection : client.open()) {
            if (connection->origin() == DCConnection::Outgoing) {
                EXPECT_FALSE(connection->isForDel());
            }
        }
    }));
    EXPECT_EQ(3u, peer.drain());
}

// Past the incoming cap a new connection takes the place of the one that
// has gone longest without finishing its handshake (one that has sent
// nothing before one that talks, though it came later), then of the upload
// connection without a slot that moved least recently.
// One that holds an upload slot and the engine's own download never give
// way; when only such connections are left, the new one is closed at once.
class DCIncomingCapTest : public DCTest {
protected:
    static constexpr uint64_t BIG = 64 * 1024 * 1024;

    void SetUp() override {
        DCTest::SetUp();
        // Nothing here times out while the test runs.
        ASSERT_TRUE(runner.call([&] { client.setTiming(timingOf(client.getTiming(), 60s, 60s)); }));
    }

    void capAt(size_t incoming) {
        DCClient::Limits limits;
        limits.incoming = incoming;
        limits.perAddress = 100;
        ASSERT_TRUE(runner.call([&] { client.setLimits(limits); }));
    }

    std::unique_ptr<Peer> connect() {
        auto peer = std::make_unique<Peer>(port);
        EXPECT_TRUE(peer->connected);
        return peer;
    }

    // Waits until the engine holds a connection of that nick in the role.
    bool decided(const std::string& nick, bool uploader) {
        return runner.waitFor([&] {
            for (DCConnection* connection : client.open())
                if (connection->Nick() == nick && (uploader ? connection->isUploader() : connection->isDownloader()))
                    return true;
            return false;
        }, WAIT);
    }

    // A peer that downloads from the engine, its handshake done.
    std::unique_ptr<Peer> downloader(const std::string& nick) {
        auto peer = connect();
        EXPECT_TRUE(peer->handshakeAsDownloader(nick));
        EXPECT_TRUE(decided(nick, true));
        return peer;
    }

    size_t evictions() {
        size_t count = 0;
        runner.call([&] { count = static_cast<size_t>(std::count(client.closed.begin(), client.closed.end(),
                                                                 std::string(DCConnection::EVICTED))); });
        return count;
    }

};

constexpr uint64_t DCIncomingCapTest::BIG;

TEST_F(DCIncomingCapTest, SilentThenUnfinishedHandshakesGiveWayFirstThenTheLeastMovedWithoutSlot) {
    const TTHValue big = shareBig(BIG);
    capAt(6);
    // Holds a slot: its answer is the whole big file.
    auto slotHolder = downloader("holder");
    ASSERT_TRUE(slotHolder->send("$ADCGET file TTH/" + big.toBase32() + " 0 -1|"));
    ASSERT_EQ(DCProtokol::ADCSND(big, 0, static_cast<int64_t>(BIG)), slotHolder->command());
    // A peer the engine downloads from, connected in.
    ASSERT_TRUE(runner.call([&] { downloads.sources.insert("source"); }));
    auto source = connect();
    source->openAs("source");
    ASSERT_TRUE(source->send("$Direction Upload 100|$Key sourcekey|"));
    ASSERT_TRUE(decided("source", false));
    // Two upload connections without a slot, the first decided first.
    auto idleFirst = downloader("idle1");
    auto idleSecond = downloader("idle2");
    // One that talks but has not finished its handshake, then a silent one.
    auto talking = connect();
    ASSERT_TRUE(talking->send("$MyNick talking|"));
    ASSERT_TRUE(runner.waitFor([&] {
        for (DCConnection* connection : client.open())
            if (connection->Nick() == "talking")
                return true;
        return false;
    }, WAIT));
    auto silent = connect();
    ASSERT_TRUE(runner.waitFor([&] { return client.incomingCount() == 6; }, WAIT));

    // Each newcomer finishes its handshake as a downloader without a slot,
    // so it moved later than every one before it.
    struct Step {
        const char* victim;
        Peer* peer;
    };
    const std::vector<Step> steps = {{"silent", silent.get()},
                                     {"talking", talking.get()},
                                     {"idle1", idleFirst.get()},
                                     {"idle2", idleSecond.get()}};
    std::vector<std::unique_ptr<Peer>> newcomers;
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(steps[i].victim);
        newcomers.push_back(downloader("new" + std::to_string(i)));
        EXPECT_EQ(i + 1, evictions());
        EXPECT_TRUE(steps[i].peer->closedByEngine());
    }
    // The newcomers give way among themselves, the first first.
    auto last = downloader("last");
    EXPECT_EQ(steps.size() + 1, evictions());
    EXPECT_TRUE(newcomers.front()->closedByEngine());
    EXPECT_TRUE(runner.call([&] {
        EXPECT_EQ(6u, client.incomingCount());
        EXPECT_EQ(1u, UploadManager::instance()->runningUploads()) << "the slot holder gave way";
    }));
    EXPECT_TRUE(decided("source", false)) << "the engine's own download gave way";

    // Only the slot holder and the engine's download left at a cap of two:
    // a newcomer is closed at once.
    newcomers.clear();
    last.reset();
    ASSERT_TRUE(runner.waitFor([&] { return client.incomingCount() == 2; }, WAIT));
    capAt(2);
    auto refused = connect();
    EXPECT_TRUE(refused->closedByEngine());
    EXPECT_TRUE(refused->engineOpening.empty() && refused->pending.empty()) << "it was greeted";
    EXPECT_TRUE(decided("holder", true));
    EXPECT_TRUE(decided("source", false));
}

// A connection accepted in the same loop turn as others has not been read
// yet, whatever its peer sent: a downloader that sent its whole handshake
// at once talks, and a connection of the same turn that sent nothing must
// not make it give way as if it were silent. Its handshake then finishes
// and it is served, while the older peer that only talks gives way.
TEST_F(DCIncomingCapTest, AHandshakeNotReadYetIsNotTakenForSilence) {
    capAt(2);
    auto older = connect();
    auto newer = connect();
    ASSERT_TRUE(older->send("$MyNick older|"));
    ASSERT_TRUE(newer->send("$MyNick newer|"));
    ASSERT_TRUE(runner.waitFor([&] {
        const std::vector<DCConnection*> open = client.open();
        return open.size() == 2 &&
               std::all_of(open.begin(), open.end(), [](DCConnection* c) { return !c->Nick().empty(); });
    }, WAIT));

    // The loop is held while the downloader and a silent peer connect, so
    // that both are accepted in one turn, before either is read.
    auto held = std::make_shared<ThreadGate>();
    std::thread holder([&] { runner.call([held] { held->pass(); }, WAIT); });
    ASSERT_TRUE(held->waitArrived(1));
    auto downloading = connect();
    const bool sent = downloading->send("$MyNick downloading|$Lock EXTENDEDPROTOCOLABCABCABCABCABCABC Pk=peer|"
                                        "$Direction Download 30000|$Key peerkey|");
    auto silent = connect();
    held->release();
    holder.join();
    ASSERT_TRUE(sent);

    EXPECT_TRUE(decided("downloading", true)) << "the downloader gave way as if it had sent nothing";
    EXPECT_EQ(2u, evictions());
    EXPECT_TRUE(older->closedByEngine());
    EXPECT_TRUE(newer->closedByEngine());
    EXPECT_TRUE(runner.call([&] { EXPECT_EQ(2u, client.incomingCount()); }));
}

// A connection a peer opened and sent nothing on is closed at the silent
// time; one that talks keeps the handshake's time-out, counted from its
// accept, and so does a connection the engine opened to a peer that stays
// silent.
TEST_F(DCLimitsTest, ASilentPeerIsClosedLongBeforeTheHandshakeTimeOutWhichStaysForOneThatTalks) {
    const auto silentTime = 300ms;
    const auto handshakeTime = 4s;
    ASSERT_TRUE(runner.call([&] { client.setTiming(timingOf(client.getTiming(), silentTime, handshakeTime)); }));
    PeerListener listener(loopbackAddress(2));
    ASSERT_NE(listener.port, 0);
    const auto started = std::chrono::steady_clock::now();
    Peer silent(port);
    Peer talking(port);
    ASSERT_TRUE(silent.connected && talking.connected);
    ASSERT_TRUE(talking.send("$MyNick talking|"));
    bool connecting = false;
    ASSERT_TRUE(runner.call([&] { connecting = client.connectToPeer(NetworkAddr("127.0.0.2", listener.port)); }));
    ASSERT_TRUE(connecting);

    EXPECT_TRUE(silent.closedByEngine());
    ASSERT_TRUE(runner.waitFor([&] { return client.closed.size() == 1; }, WAIT));
    EXPECT_EQ(std::vector<std::string>{DCConnection::SILENT}, closedReasons());
    // The talking peer and the engine's own connection are both still there
    // (unless the machine stalled for the whole handshake time).
    if (std::chrono::steady_clock::now() - started < handshakeTime - 500ms) {
        EXPECT_TRUE(runner.call([&] {
            EXPECT_EQ(1u, client.incomingCount());
            EXPECT_EQ(1u, client.outgoingCount());
        }));
    }

    ASSERT_TRUE(runner.waitFor([&] { return client.open().empty(); }, handshakeTime + WAIT));
    EXPECT_GE(std::chrono::steady_clock::now() - started, handshakeTime - 100ms);
    const std::vector<std::string> reasons = closedReasons();
    EXPECT_EQ(2, std::count(reasons.begin(), reasons.end(), std::string(DCConnection::TIMEOUT)));
    EXPECT_TRUE(talking.closedByEngine());
}

} // namespace
} // namespace dc_test
