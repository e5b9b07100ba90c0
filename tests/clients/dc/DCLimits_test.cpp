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

// Past the incoming cap a new connection takes the place of one from the
// address that holds the most, and only from an address that would hold no
// fewer than the newcomer's does with it. Within an address: one that has
// sent nothing, one that has sent no whole command, one in the middle of
// its handshake (though each came later than the next), then the upload
// connection that has waited longest for a request. One that holds an
// upload slot and the engine's own download never give way; when only such
// connections are left, the new one is closed at once.
class DCIncomingCapTest : public DCTest {
protected:
    static constexpr uint64_t BIG = 64 * 1024 * 1024;

    void SetUp() override {
        DCTest::SetUp();
        // Nothing here times out while the test runs, and no connection
        // that finished its handshake has waited long enough to give way
        // at equal counts unless a test says so.
        ASSERT_TRUE(runner.call([&] { client.setTiming(timingOf(client.getTiming(), 60s, 60s)); }));
    }

    void capAt(size_t incoming) {
        DCClient::Limits limits;
        limits.incoming = incoming;
        limits.perAddress = 100;
        ASSERT_TRUE(runner.call([&] { client.setLimits(limits); }));
    }

    void idleGivesWayAfter(std::chrono::milliseconds wait) {
        ASSERT_TRUE(runner.call([&] {
            DCClient::Timing timing = client.getTiming();
            timing.idleGivesWay = timeval{static_cast<time_t>(wait.count() / 1000),
                                          static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
            client.setTiming(timing);
        }));
    }

    // From 127.0.0.<from>.
    std::unique_ptr<Peer> connect(int from = 1) {
        auto peer = std::make_unique<Peer>(port, 10s, loopbackAddress(from));
        EXPECT_TRUE(peer->connected);
        return peer;
    }

    bool holds(const std::string& nick) {
        return runner.waitFor([&] {
            for (DCConnection* connection : client.open())
                if (connection->Nick() == nick)
                    return true;
            return false;
        }, WAIT);
    }

    bool holdsNow(const std::string& nick) {
        bool found = false;
        runner.call([&] {
            for (DCConnection* connection : client.open())
                found = found || (connection->Nick() == nick && !connection->isForDel());
        });
        return found;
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
    std::unique_ptr<Peer> downloader(const std::string& nick, int from = 1) {
        auto peer = connect(from);
        EXPECT_TRUE(peer->handshakeAsDownloader(nick));
        EXPECT_TRUE(decided(nick, true));
        return peer;
    }

    // A peer that has sent its $MyNick and no more.
    std::unique_ptr<Peer> midHandshake(const std::string& nick, int from = 1) {
        auto peer = connect(from);
        EXPECT_TRUE(peer->send("$MyNick " + nick + "|"));
        EXPECT_TRUE(holds(nick));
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

TEST_F(DCIncomingCapTest, SilentThenWordlessThenMidHandshakeGiveWayFirstThenTheLongestWaitingForARequest) {
    const TTHValue big = shareBig(BIG);
    capAt(7);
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
    // Two upload connections between requests, the first decided first.
    auto idleFirst = downloader("idle1");
    auto idleSecond = downloader("idle2");
    // One in the middle of its handshake, then one that has sent part of
    // a command, then a silent one: each gives way before the one before.
    auto handshaking = midHandshake("handshaking");
    auto wordless = connect();
    ASSERT_TRUE(wordless->send("$MyNi"));
    ASSERT_TRUE(runner.waitFor([&] {
        for (DCConnection* connection : client.open())
            if (connection->heardFrom() && !connection->sentACommand())
                return true;
        return false;
    }, WAIT));
    auto silent = connect();
    ASSERT_TRUE(runner.waitFor([&] { return client.incomingCount() == 7; }, WAIT));

    // Each newcomer comes from an address of its own, so every one of them
    // makes 127.0.0.1, which holds the most, give way.
    struct Step {
        const char* victim;
        Peer* peer;
    };
    const std::vector<Step> steps = {{"silent", silent.get()},
                                     {"wordless", wordless.get()},
                                     {"handshaking", handshaking.get()},
                                     {"idle1", idleFirst.get()},
                                     {"idle2", idleSecond.get()}};
    std::vector<std::unique_ptr<Peer>> newcomers;
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(steps[i].victim);
        newcomers.push_back(downloader("new" + std::to_string(i), 10 + static_cast<int>(i)));
        EXPECT_EQ(i + 1, evictions());
        EXPECT_TRUE(steps[i].peer->closedByEngine());
    }
    EXPECT_TRUE(runner.call([&] {
        EXPECT_EQ(7u, client.incomingCount());
        EXPECT_EQ(1u, UploadManager::instance()->runningUploads()) << "the slot holder gave way";
    }));
    EXPECT_TRUE(decided("source", false)) << "the engine's own download gave way";

    // Only the slot holder and the engine's download left at a cap of two:
    // a newcomer, from an address of its own, is closed at once.
    newcomers.clear();
    ASSERT_TRUE(runner.waitFor([&] { return client.incomingCount() == 2; }, WAIT));
    capAt(2);
    auto refused = connect(20);
    EXPECT_TRUE(refused->closedByEngine());
    EXPECT_TRUE(refused->engineOpening.empty() && refused->pending.empty()) << "it was greeted";
    EXPECT_EQ(steps.size(), evictions());
    EXPECT_TRUE(decided("holder", true));
    EXPECT_TRUE(decided("source", false));
}

// Who gives way depends on what the addresses hold: the newcomer's address
// with it against the victim's. Held connections are made in the order
// given; "idle" is a downloader between requests, "mid" one that has sent
// its $MyNick only.
TEST_F(DCIncomingCapTest, AnAddressGivesWayOnlyWhenItHoldsNoFewerThanTheNewcomersWould) {
    struct Held {
        const char* nick;
        int from;
        const char* kind;
    };
    struct Case {
        const char* what;
        std::vector<Held> held;
        int newcomerFrom;
        // Of how long a wait for a request gives way at equal counts.
        std::chrono::milliseconds idleGivesWay;
        // The nick that gives way; empty: the newcomer is closed at once.
        const char* victim;
    };
    const std::vector<Case> cases = {
        {"a lone downloader stays for a newcomer from an address that holds several",
         {{"lone", 2, "idle"}, {"a", 3, "idle"}, {"b", 3, "idle"}, {"c", 3, "idle"}}, 3, 60s, ""},
        {"a newcomer from an address of its own takes the place of the address that holds the most, "
         "not of the older lone downloader",
         {{"lone", 2, "idle"}, {"a", 3, "idle"}, {"b", 3, "idle"}, {"c", 3, "idle"}}, 4, 60s, "a"},
        {"at equal counts a handshake gives way, a downloader between requests does not",
         {{"waiting", 2, "idle"}, {"shaking", 3, "mid"}}, 4, 60s, "shaking"},
        {"at equal counts a downloader between requests stays",
         {{"waiting", 2, "idle"}, {"other", 3, "idle"}}, 4, 60s, ""},
        {"at equal counts one that has waited long for a request gives way",
         {{"waiting", 2, "idle"}, {"other", 3, "idle"}}, 4, 200ms, "waiting"},
        {"the newcomer's own address swaps a handshake",
         {{"shaking", 2, "mid"}, {"waiting", 3, "idle"}}, 2, 60s, "shaking"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(runner.waitFor([&] { return client.open().empty(); }, WAIT));
        capAt(c.held.size());
        idleGivesWayAfter(c.idleGivesWay);
        const size_t evictedBefore = evictions();
        std::vector<std::unique_ptr<Peer>> peers;
        for (const Held& held : c.held)
            peers.push_back(std::string(held.kind) == "idle" ? downloader(held.nick, held.from)
                                                             : midHandshake(held.nick, held.from));
        // Past the wait that lets a connection between requests give way,
        // for the case that sets a short one: any longer wait does the same.
        if (c.idleGivesWay < 1s)
            std::this_thread::sleep_for(c.idleGivesWay * 2);

        auto newcomer = connect(c.newcomerFrom);
        if (*c.victim == '\0') {
            EXPECT_TRUE(newcomer->closedByEngine());
            EXPECT_TRUE(newcomer->pending.empty()) << "it was greeted";
            EXPECT_EQ(evictedBefore, evictions());
        } else {
            EXPECT_EQ("$MyNick |", newcomer->command()) << "it was not kept";
            EXPECT_EQ(evictedBefore + 1, evictions());
        }
        for (size_t i = 0; i < c.held.size(); ++i) {
            const bool victim = std::string(c.held[i].nick) == c.victim;
            EXPECT_EQ(!victim, holdsNow(c.held[i].nick)) << c.held[i].nick;
        }
    }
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
// silent. First with a handshake time-out no wait of the test comes near,
// so that whatever the machine's pace the two others are still there when
// the silent one has gone; then with a short one, which closes them.
TEST_F(DCLimitsTest, ASilentPeerIsClosedLongBeforeTheHandshakeTimeOutWhichStaysForOneThatTalks) {
    const auto silentTime = 300ms;
    PeerListener listener(loopbackAddress(2));
    ASSERT_NE(listener.port, 0);
    for (const auto handshakeTime : {std::chrono::milliseconds(120s), std::chrono::milliseconds(2s)}) {
        SCOPED_TRACE(handshakeTime.count());
        const bool longHandshake = handshakeTime > 3 * WAIT;
        ASSERT_TRUE(runner.waitFor([&] { return client.open().empty(); }, WAIT));
        ASSERT_TRUE(runner.call([&] {
            client.closed.clear();
            client.setTiming(timingOf(client.getTiming(), silentTime, handshakeTime));
        }));
        const auto started = std::chrono::steady_clock::now();
        auto silent = std::make_unique<Peer>(port);
        auto talking = std::make_unique<Peer>(port);
        ASSERT_TRUE(silent->connected && talking->connected);
        ASSERT_TRUE(talking->send("$MyNick talking|"));
        bool connecting = false;
        ASSERT_TRUE(runner.call([&] { connecting = client.connectToPeer(NetworkAddr("127.0.0.2", listener.port)); }));
        ASSERT_TRUE(connecting);

        EXPECT_TRUE(silent->closedByEngine());
        ASSERT_TRUE(runner.waitFor([&] { return client.closed.size() == 1; }, WAIT));
        EXPECT_EQ(std::vector<std::string>{DCConnection::SILENT}, closedReasons());
        if (longHandshake) {
            // The talking peer and the engine's own connection are both
            // still there: nothing here has waited near their time-out.
            EXPECT_TRUE(runner.call([&] {
                EXPECT_EQ(1u, client.incomingCount());
                EXPECT_EQ(1u, client.outgoingCount());
            }));
            talking.reset();
            EXPECT_EQ(1u, listener.drain());
            for (int accepted : listener.taken)
                ::close(accepted);
            listener.taken.clear();
            ASSERT_TRUE(runner.waitFor([&] { return client.open().empty(); }, WAIT));
            continue;
        }
        ASSERT_TRUE(runner.waitFor([&] { return client.open().empty(); }, handshakeTime + WAIT));
        EXPECT_GE(std::chrono::steady_clock::now() - started, handshakeTime - 100ms);
        const std::vector<std::string> reasons = closedReasons();
        EXPECT_EQ(2, std::count(reasons.begin(), reasons.end(), std::string(DCConnection::TIMEOUT)));
        EXPECT_TRUE(talking->closedByEngine());
        EXPECT_EQ(1u, listener.drain());
    }
}

} // namespace
} // namespace dc_test
