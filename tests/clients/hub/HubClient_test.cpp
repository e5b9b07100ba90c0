/*
 * Exercises the engine's hub client against a scripted NMDC hub (TestHub), plain users logged into
 * it, loopback listeners and UDP peers. The areas covered are login and nick refusal, reconnect
 * pauses, protocol violations, $MyINFO announcements, search answers, connect requests, incoming
 * search results and stopping. Each test sets timing and settings on the HubClientTest fixture
 * before start(), then looks at the client's state only through onLoop or waitOnLoop, and at the
 * wire through the hub's record of what each nick sent. Tests that need the hub begin with
 * REQUIRE_HUB, which skips when the hub's interpreter is absent.
 */
#include "clients/hub/HubClient.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "clients/hub/HubTestSupport.h"
#include "netcore/NetTestSupport.h"
#include "netcore/TimeUtils.h"
#include "share/ShareManager.h"
#include "support/HeldDiskExecutor.h"
#include "support/NmdcTestHub.h"
#include "support/ThreadGate.h"
#include "virtualfile/DiskJobThread.h"

namespace hub_test {
namespace {

using nmdc_test::RawUser;
using nmdc_test::TestHub;

// Expected protocol lines below spell this nick out literally, so they change with it.
const char* const NICK = "velmo_test";
// The base32 TTH that fileHit gives every file and that the expected $SR lines quote.
const std::string TTH_TEXT = "LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ";

// A macro rather than a function, so that GTEST_SKIP and ASSERT_TRUE return from the test body
// that uses it.
#define REQUIRE_HUB(hubObject)                                                                     \
    if (!TestHub::available())                                                                     \
        GTEST_SKIP() << TestHub::PYTHON << " is not installed";                                    \
    ASSERT_TRUE((hubObject).started())

// The exact $MyINFO line the engine is expected to send; myInfo(NICK, 'P', 3, 0) gives "$MyINFO
// $ALL velmo_test <Talvorn V:dev,M:P,H:1/0/0,S:3>$ $100$$0$|".
std::string myInfo(const std::string& nick, char mode, int slots, uint64_t share) {
    return "$MyINFO $ALL " + nick + " <Talvorn V:dev,M:" + mode +
           ",H:1/0/0,S:" + std::to_string(slots) + ">$ $100$$" + std::to_string(share) + "$|";
}

// The next search answer or connect request the user receives; other
// hub traffic (joins, addresses) is skipped.
std::string nextRequestOrAnswer(RawUser& user) {
    while (true) {
        const std::string command = user.next();
        // An empty command from next() is handed back as is, so the caller's comparison fails on
        // it.
        if (command.empty() || command.rfind("$SR ", 0) == 0 ||
            command.rfind("$ConnectToMe ", 0) == 0 || command.rfind("$RevConnectToMe ", 0) == 0)
            return command;
    }
}

// rfind(prefix, 0) can only match at position 0, so this counts commands that start with the
// prefix.
int countOf(const std::vector<std::string>& commands, const std::string& prefix) {
    int count = 0;
    for (const std::string& c : commands)
        count += c.rfind(prefix, 0) == 0 ? 1 : 0;
    return count;
}

// A loopback TCP listener of the test's own; accept waits a bounded time.
class Listener {
public:
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        // Binding port 0 lets the system choose; port stays 0 if bind, listen or getsockname
        // fails.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
            ::listen(fd, 4) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            port = ntohs(addr.sin_port);
    }
    ~Listener() {
        // Sockets handed out by accept are owned here and closed with the listener.
        for (int peer : accepted)
            ::close(peer);
        ::close(fd);
    }
    // The accepted socket, or -1.
    int accept(int seconds = nmdc_test::WAIT_SECONDS) {
        pollfd pfd{fd, POLLIN, 0};
        // The wait is bounded, so a client that never connects yields -1 instead of a hung test.
        if (::poll(&pfd, 1, seconds * 1000) != 1)
            return -1;
        int peer = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer >= 0)
            accepted.push_back(peer);
        return peer;
    }

    int fd = -1;
    uint16_t port = 0;
    std::vector<int> accepted;
};

// True once the peer closed the socket (within the limit).
bool closedByPeer(int fd, int seconds = nmdc_test::WAIT_SECONDS) {
    pollfd pfd{fd, POLLIN, 0};
    char byte;
    // Any bytes the peer still sends are read and dropped one at a time until recv reports the
    // close (0) or an error; a poll that times out means the socket is still open.
    while (::poll(&pfd, 1, seconds * 1000) == 1) {
        ssize_t got = ::recv(fd, &byte, 1, 0);
        if (got <= 0)
            return true;
    }
    return false;
}

class HubClientTest : public HubFixture {
protected:
    // Logs the engine into the hub under NICK in the given mode.
    void logIn(TestHub& server, const char* mode = "passive") {
        setHub(server.port(), NICK);
        settings()->set(Settings::CONNECTION_MODE, mode);
        if (std::string(mode) == "active")
            settings()->set(Settings::EXTERNAL_IP, "127.0.0.1");
        start();
        // online means the hub accepted the login; announced() then waits for the client's own
        // view of it.
        ASSERT_TRUE(server.online(NICK));
        ASSERT_TRUE(announced());
    }

    HubConnection* connection() {
        return onLoop([this] { return hub->getConnection(); });
    }

    std::string closeReason() {
        return onLoop([this] { return hub->lastCloseReason(); });
    }

    bool closedWith(const std::string& reason) {
        return waitOnLoop([this, reason] { return hub->lastCloseReason() == reason; });
    }

    // Before start(): every pause the hub client schedules goes to pauses
    // (read them on the loop).
    void recordPauses() {
        // The hook runs on the loop thread, so pauses is read back through onLoop.
        observePauses = [this](const timeval& pause) { pauses.push_back(usec(pause)); };
    }

    static int64_t usec(const timeval& t) {
        // {1, 500000} gives 1500000 microseconds.
        return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_usec;
    }
    static timeval scaled(const timeval& t, int divisor) {
        // {60, 0} divided by 100 is 600000 microseconds, returned as {0, 600000}.
        const int64_t value = usec(t) / divisor;
        return timeval{static_cast<time_t>(value / 1000000),
                       static_cast<suseconds_t>(value % 1000000)};
    }

    std::vector<int64_t> pauses;
};

// ------------------------------------------------------------------ login

struct ModeCase {
    const char* setting;
    char letter;
    HubClient::ConnectionMode mode;
};

class HubLoginTest : public HubClientTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(HubLoginTest, LogsInWithAVerifiedKeyAndAnnouncesItselfExactly) {
    TestHub server;
    REQUIRE_HUB(server);
    setHub(server.port(), NICK);
    settings()->set(Settings::CONNECTION_MODE, GetParam().setting);
    settings()->set(Settings::EXTERNAL_IP, "10.1.2.3");
    start();

    // The hub lets a user online only once it verified the $Key.
    ASSERT_TRUE(server.online(NICK));
    const std::vector<std::string> sent = server.received(NICK);
    // Checked before indexing, so a short list fails here instead of reading past its end.
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent[0].rfind("$Key ", 0), 0u) << sent[0];
    EXPECT_EQ(sent[1], "$ValidateNick velmo_test|");
    EXPECT_EQ(sent[2], myInfo(NICK, GetParam().letter, 3, 0));
    // Exactly three: no other command, such as $GetNickList, goes out during login.
    EXPECT_EQ(sent.size(), 3u);
    EXPECT_TRUE(onLoop([this] { return hub->isConnectedToHub(); }));
    EXPECT_EQ(onLoop([this] { return hub->Mode(); }), GetParam().mode);
    // The hub's $UserIP names the engine's address, whatever was configured.
    EXPECT_TRUE(waitOnLoop([this] { return hub->getExternalIp() == "127.0.0.1"; }));
}

INSTANTIATE_TEST_SUITE_P(Modes, HubLoginTest,
                         ::testing::Values(ModeCase{"passive", 'P', HubClient::Passive},
                                           ModeCase{"active", 'A', HubClient::Active}));

TEST_F(HubClientTest, EmptyNickDrawsARandomOneAndSavesIt) {
    TestHub server;
    REQUIRE_HUB(server);
    setHub(server.port(), "");
    start();

    ASSERT_TRUE(announced());
    const std::string nick = engineNick();
    EXPECT_TRUE(isRandomNick(nick)) << nick;
    EXPECT_TRUE(server.online(nick));

    // Read from the file, which shows the drawn nick was saved and not only kept in memory.
    Settings saved;
    saved.load(settingsFile());
    EXPECT_EQ(saved.get(Settings::NICK), nick);
}

TEST(HubConnectionTest, RandomNicksKeepToTheirAlphabetAndLengthAndDiffer) {
    std::string previous;
    // 500 draws, each checked against the alphabet and length rules and against the draw before
    // it.
    for (int i = 0; i < 500; ++i) {
        const std::string nick = HubConnection::getRandomNick();
        ASSERT_TRUE(isRandomNick(nick)) << nick;
        ASSERT_NE(nick, previous);
        previous = nick;
    }
}

struct RefusalCase {
    std::vector<std::string> hubArgs;
    bool nickTaken;
    // The close reason as the client reports it, spelled as it stands.
    std::string reason;
};

class HubRefusalTest : public HubClientTest, public ::testing::WithParamInterface<RefusalCase> {};

// The next connection finds the setting empty and logs in under a new nick.
TEST_P(HubRefusalTest, RefusedNickIsForgottenAndANewOneLogsIn) {
    TestHub server(GetParam().hubArgs);
    REQUIRE_HUB(server);
    RawUser holder(server.port(), "taken");
    // In the password case nobody holds the nick: the hub asks a password for "taken" and the
    // client, having none, is closed with GetPass.
    if (GetParam().nickTaken) {
        ASSERT_TRUE(holder.login());
    }
    setHub(server.port(), "taken");
    start();

    ASSERT_TRUE(closedWith(GetParam().reason)) << closeReason();
    ASSERT_TRUE(announced());
    const std::string nick = engineNick();
    // A new nick after the refusal, not a retry under the refused one.
    EXPECT_NE(nick, "taken");
    EXPECT_TRUE(server.online(nick));
    Settings saved;
    saved.load(settingsFile());
    EXPECT_EQ(saved.get(Settings::NICK), nick);
}

INSTANTIATE_TEST_SUITE_P(Refusals, HubRefusalTest,
                         ::testing::Values(RefusalCase{{}, true, "ValidateDenide"},
                                           RefusalCase{
                                               {"--password", "taken:secret"}, false, "GetPass"}));

// The nick's saves go to the settings' save runner, here a sync thread whose
// jobs the test holds: the refusal's close and the next login wait for none
// of them, and the file ends with the nick saved last.
TEST_F(HubClientTest, ARefusedNickLogsInAgainWhileItsSavesAreHeld) {
    TestHub server;
    REQUIRE_HUB(server);
    RawUser holder(server.port(), "taken");
    ASSERT_TRUE(holder.login());
    setHub(server.port(), "taken");
    auto gate = std::make_shared<ThreadGate>();
    // Opened however the test ends: the thread's end waits for its jobs.
    std::unique_ptr<ThreadGate, void (*)(ThreadGate*)> opener(gate.get(),
                                                              [](ThreadGate* g) { g->release(); });
    // Kept by the runner, so it goes with the settings, after the loop.
    auto saves = std::make_shared<HeldDiskExecutor>(std::make_unique<DiskJobThread>(poller));
    saves->holdAt(gate);
    settings()->setSaveRunner([saves](std::function<void()> aWork, std::function<void()> aDone) {
        saves->post(std::move(aWork), std::move(aDone));
    });
    start();

    ASSERT_TRUE(closedWith("ValidateDenide")) << closeReason();
    ASSERT_TRUE(announced());
    const std::string nick = engineNick();
    EXPECT_TRUE(server.online(nick));
    // At least one save job has reached the gate and is held there.
    ASSERT_TRUE(gate->waitArrived(1));
    // No settings file exists yet, so no save wrote it outside the runner while the new login went
    // ahead.
    EXPECT_FALSE(std::ifstream(settingsFile()).good()) << "written before its job ran";

    gate->release();
    // Once released, every held save must finish before the file is read.
    ASSERT_TRUE(waitOnLoop([saves] { return saves->pending() == 0; }));
    Settings saved;
    saved.load(settingsFile());
    EXPECT_EQ(saved.get(Settings::NICK), nick);
}

// ------------------------------------------------------------- reconnects

TEST_F(HubClientTest, ForceMoveGivesOneAttemptAtTheNamedHub) {
    TestHub first;
    TestHub second;
    REQUIRE_HUB(first);
    ASSERT_TRUE(second.started());
    logIn(first);

    // The first hub redirects the engine to the second, named by address.
    const std::string target = "127.0.0.1:" + std::to_string(second.port());
    ASSERT_TRUE(first.send(NICK, "$ForceMove " + target + "|"));
    ASSERT_TRUE(second.online(NICK));
    EXPECT_EQ(closeReason(), "ForceMove to " + target);
    // A ForceMove is followed after timing.forceMove, not after a lost connection's pause.
    EXPECT_TRUE(onLoop([this] { return hub->lastReconnectDelay() == timing.forceMove; }));

    // Lost again: back to the configured hub.
    ASSERT_TRUE(second.drop(NICK));
    // A second connection to the first hub, while the second hub saw only one, shows the move was
    // a single attempt.
    ASSERT_TRUE(first.waitConnectionsOf(NICK, 2));
    EXPECT_TRUE(first.online(NICK));
    EXPECT_EQ(second.connectionsOf(NICK), 1);
}

TEST_F(HubClientTest, ReconnectsAfterTheHubDropsTheConnection) {
    TestHub server;
    REQUIRE_HUB(server);
    logIn(server);
    ASSERT_TRUE(server.drop(NICK));
    ASSERT_TRUE(server.waitConnectionsOf(NICK, 2));
    ASSERT_TRUE(server.online(NICK));
    EXPECT_EQ(closeReason(), "Disconnect");
    EXPECT_TRUE(onLoop([this] { return hub->lastReconnectDelay() == timing.connectionLost; }));
    EXPECT_TRUE(announced());
    // The statistics saw the connection go.
    EXPECT_TRUE(onLoop([this] { return statistics.getHubDisconnectTime().tv_sec != 0; }));
}

TEST_F(HubClientTest, RefusedConnectIsRetriedWithGrowingPauses) {
    // Connects to this port are refused, so each attempt fails at once and only the pauses vary.
    nettest::ClosedPort closed; // bound, never listening: connects are refused
    setHub(closed.port, NICK);
    recordPauses();
    start();
    ASSERT_TRUE(waitOnLoop([this] { return pauses.size() >= 3; }));
    const std::vector<int64_t> seen = onLoop([this] { return pauses; });
    // Each failure doubles the pause: connectFailed, then 2x, then 4x.
    EXPECT_EQ(seen[0], usec(timing.connectFailed));
    EXPECT_EQ(seen[1], 2 * usec(timing.connectFailed));
    EXPECT_EQ(seen[2], 4 * usec(timing.connectFailed));
    EXPECT_FALSE(onLoop([this] { return hub->isConnectedToHub(); }));
}

// A hub that redirects every login to itself, as a misconfigured one does.
// Each redirect is a reconnect (the lost connection's pause, not the
// redirect's), and the pauses of attempts that follow one another grow to
// the bound. Timing is production's scaled down a hundredfold, so the
// pauses recorded tell how many logins a real minute would see, whatever
// the machine's speed.
TEST_F(HubClientTest, RedirectToTheSameHubBacksOffToAHandfulOfLoginsAMinute) {
    const int SCALE = 100;
    const HubClient::Timing production;
    timing.connectionLost = scaled(production.connectionLost, SCALE);
    timing.forceMove = scaled(production.forceMove, SCALE);
    timing.longestPause = scaled(production.longestPause, SCALE);
    // A session here never lasts long enough to count as settled, so nothing resets the back-off.
    timing.settledSession = production.settledSession; // never reached here
    // At a scale of 100, 600000 microseconds stand for a minute.
    const int64_t minute = 60 * 1000000 / SCALE;

    // The hub answers every login with a ForceMove to its own address.
    TestHub server({"--force-move", "self"});
    REQUIRE_HUB(server);
    setHub(server.port(), NICK);
    recordPauses();
    start();
    const int LOGINS = 8;
    ASSERT_TRUE(server.waitConnectionsOf(NICK, LOGINS, 60));
    EXPECT_EQ(closeReason(), "ForceMove to 127.0.0.1:" + std::to_string(server.port()));

    const std::vector<int64_t> seen = onLoop([this] { return pauses; });
    ASSERT_GE(seen.size(), static_cast<size_t>(LOGINS - 1));
    // The first pause is connectionLost, not forceMove: a redirect to the same hub counts as a
    // lost connection.
    EXPECT_EQ(seen[0], usec(timing.connectionLost));
    // Each pause doubles the one before until it is capped at longestPause.
    for (size_t i = 1; i < seen.size(); ++i)
        EXPECT_EQ(seen[i], std::min(2 * seen[i - 1], usec(timing.longestPause))) << "pause " << i;
    // Logins start at least the pauses apart: count the most that fit
    // into any minute.
    std::vector<int64_t> starts{0};
    // Starts are running sums of the pauses: pauses {1, 2, 4} give starts {0, 1, 3, 7}.
    for (int64_t pause : seen)
        starts.push_back(starts.back() + pause);
    size_t most = 0;
    // For each start, count the starts inside the minute that begins there; most keeps the largest
    // count, which must be at most 5.
    for (size_t first = 0; first < starts.size(); ++first) {
        size_t inMinute = 0;
        while (first + inMinute < starts.size() && starts[first + inMinute] - starts[first] < minute)
            ++inMinute;
        most = std::max(most, inMinute);
    }
    EXPECT_LE(most, 5u);
}

// Once a session has stayed up, the next loss waits only its own pause.
TEST_F(HubClientTest, SettledSessionEndsTheBackOff) {
    // A zero settledSession counts every session as settled at once, so each loss resets the
    // back-off and every pause is connectionLost.
    timing.settledSession = {0, 0};
    TestHub server({"--force-move", "self"});
    REQUIRE_HUB(server);
    setHub(server.port(), NICK);
    recordPauses();
    start();
    ASSERT_TRUE(server.waitConnectionsOf(NICK, 4));
    const std::vector<int64_t> seen = onLoop([this] { return pauses; });
    ASSERT_GE(seen.size(), 3u);
    for (int64_t pause : seen)
        EXPECT_EQ(pause, usec(timing.connectionLost));
}

TEST_F(HubClientTest, HubThatNeverSendsLockTimesOut) {
    // 100 ms for the hub to begin the login with $Lock.
    timing.login = {0, 100000};
    Listener silent;
    setHub(silent.port, NICK);
    start();

    // The listener accepts but never writes, so the login never starts.
    const int first = silent.accept();
    ASSERT_GE(first, 0);
    EXPECT_TRUE(closedByPeer(first));
    EXPECT_EQ(closeReason(), "Timeout");
    // And the next attempt comes.
    EXPECT_GE(silent.accept(), 0);
}

TEST_F(HubClientTest, IdleHubGetsKeepAlives) {
    // With 50 ms of idle time allowed, a keep-alive "|" must reach the hub; one connection only
    // shows it did not end the session.
    timing.keepAlive = {0, 50000};
    TestHub server;
    REQUIRE_HUB(server);
    logIn(server);
    EXPECT_TRUE(server.waitFor(NICK, "|"));
    EXPECT_EQ(server.connectionsOf(NICK), 1);
}

struct ViolationCase {
    std::string name;
    // Written by the hub after the login; NICK stands for the engine's nick.
    std::string bytes;
    std::string reason;
};

class HubViolationTest : public HubClientTest,
                         public ::testing::WithParamInterface<ViolationCase> {};

TEST_P(HubViolationTest, ClosesWithTheReasonAndReconnects) {
    TestHub server;
    REQUIRE_HUB(server);
    logIn(server);

    // The control port takes lines of a limited length: long input goes in parts.
    const std::string& bytes = GetParam().bytes;
    // 70000 bytes go out in five sends: four of 16384 and one of 4464.
    for (size_t at = 0; at < bytes.size(); at += 16384)
        ASSERT_TRUE(server.send(NICK, bytes.substr(at, 16384)));
    ASSERT_TRUE(closedWith(GetParam().reason)) << closeReason();
    ASSERT_TRUE(server.waitConnectionsOf(NICK, 2));
    EXPECT_TRUE(server.online(NICK));
}

// A second $Lock after login, a $Hello for the engine's own nick, and 70000 bytes with no '|' each
// end the connection with their reason.
INSTANTIATE_TEST_SUITE_P(
    Violations, HubViolationTest,
    ::testing::Values(
        ViolationCase{"SecondLock", "$Lock EXTENDEDPROTOCOLabc Pk=x|", "Not wait Lock command"},
        ViolationCase{"SecondOwnHello", "$Hello velmo_test|", "Not wait Hello command"},
        ViolationCase{"TooMuchInput", std::string(70000, 'x'), "Too much unparsed input"}),
    [](const ::testing::TestParamInfo<ViolationCase>& info) { return info.param.name; });

// Hubs announce every user who joins with $Hello.
TEST_F(HubClientTest, HelloForAnotherUserKeepsTheConnection) {
    TestHub server;
    REQUIRE_HUB(server);
    logIn(server);
    HubConnection* before = connection();

    // The $UserIP behind $Hello is handled after it, so once the address changes, the $Hello has
    // been handled too.
    ASSERT_TRUE(server.send(NICK, "$Hello someone|$UserIP velmo_test 10.9.9.9|"));
    ASSERT_TRUE(waitOnLoop([this] { return hub->getExternalIp() == "10.9.9.9"; }));
    // The same HubConnection object shows the connection was kept and not remade.
    EXPECT_EQ(connection(), before);
    EXPECT_EQ(closeReason(), "");
    EXPECT_EQ(server.connectionsOf(NICK), 1);
}

TEST_F(HubClientTest, UserIpIsTakenOnlyForTheOwnNickAsDottedAddress) {
    TestHub server;
    REQUIRE_HUB(server);
    logIn(server);
    // checker.externalIps records each address the client takes; the login's $UserIP gives the
    // first.
    ASSERT_TRUE(
        waitOnLoop([this] { return checker.externalIps.size() == 1; })); // the hub's own $UserIP

    // Taken: the own nick's entry in a "$$"-separated list, with other nicks' entries ignored.
    // Refused: another nick's line, a host name and a three-part address.
    ASSERT_TRUE(server.send(NICK, "$UserIP other 10.0.0.1|"
                                  "$UserIP velmo_test host.example.net|"
                                  "$UserIP velmo_test 10.0.0|"
                                  "$UserIP velmo_test 10.0.0.2$$|"
                                  "$UserIP velmo_test 10.0.0.3$$other 10.0.0.4$$|"
                                  "$UserIP velmo_test 10.0.0.5|"));
    ASSERT_TRUE(waitOnLoop([this] { return hub->getExternalIp() == "10.0.0.5"; }));
    const std::vector<std::string> expected = {"127.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.5"};
    EXPECT_EQ(onLoop([this] { return checker.externalIps; }), expected);
}

// ---------------------------------------------------------------- $MyINFO

TEST_F(HubClientTest, ShareSizeChangeGoesOutAtTheNextTickOnly) {
    TestHub server;
    REQUIRE_HUB(server);
    logIn(server);
    // A first write the hub sees shows writes go through before the size changes.
    ASSERT_TRUE(onLoop([this] { return hub->Write("$GetNickList|"); }));
    ASSERT_TRUE(server.waitFor(NICK, "$GetNickList|"));

    onLoop([this] {
        hub->setShareSize(123456789012ULL);
        return true;
    });
    // Written after the change: had the change gone out at once, the hub
    // would have it before this.
    ASSERT_TRUE(onLoop([this] { return hub->Write("$Version 1|"); }));
    ASSERT_TRUE(server.waitFor(NICK, "$Version 1|"));
    // Only the login's $MyINFO so far.
    EXPECT_EQ(countOf(server.received(NICK), "$MyINFO"), 1);

    onLoop([this] {
        // The tick sends the changed size.
        hub->getConnection()->myInfoTick();
        return true;
    });
    ASSERT_TRUE(server.waitFor(NICK, myInfo(NICK, 'P', 3, 123456789012ULL)));

    // An unchanged size, set again, and a tick: nothing.
    onLoop([this] {
        // Setting the same size again leaves nothing for the tick to send; the marker proves the
        // tick ran before the count.
        hub->setShareSize(123456789012ULL);
        hub->getConnection()->myInfoTick();
        return hub->Write("$Version 2|");
    });
    ASSERT_TRUE(server.waitFor(NICK, "$Version 2|"));
    EXPECT_EQ(countOf(server.received(NICK), "$MyINFO"), 2);
}

TEST_F(HubClientTest, RepeatTimerAnnouncesChanges) {
    // The repeat timer runs every 20 ms and does the tick itself.
    timing.myInfoRepeat = {0, 20000};
    TestHub server;
    REQUIRE_HUB(server);
    logIn(server);
    onLoop([this] {
        hub->setShareSize(4096);
        return true;
    });
    EXPECT_TRUE(server.waitFor(NICK, myInfo(NICK, 'P', 3, 4096)));
}

// In "auto" mode the port checker decides; until then the engine stays
// unannounced and can write nothing to the hub.
TEST_F(HubClientTest, AutoModeMapsAndChecksPortsAndWaitsForTheDecision) {
    TestHub server;
    REQUIRE_HUB(server);
    setHub(server.port(), NICK);
    settings()->set(Settings::CONNECTION_MODE, "auto");
    start();

    // LoggedIn to the hub while the mode is still undetermined.
    ASSERT_TRUE(waitOnLoop([this] {
        return hub->getConnection() && hub->getConnection()->State() == HubConnection::LoggedIn;
    }));
    const uint16_t udpPort = onLoop([this] { return udp.getUDPPort(); });
    ASSERT_NE(udpPort, 0);
    EXPECT_EQ(onLoop([this] { return hub->Mode(); }), HubClient::Undetermined);
    // The checker is asked about the fake client-to-client port and the engine's UDP search port,
    // once each.
    EXPECT_EQ(onLoop([this] { return checker.tcpChecks; }),
              std::vector<uint16_t>{FakeDCClient::PORT});
    EXPECT_EQ(onLoop([this] { return checker.udpChecks; }), std::vector<uint16_t>{udpPort});
    const std::vector<Mapping> mapped = onLoop([this] { return mappings; });
    ASSERT_EQ(mapped.size(), 2u);
    EXPECT_EQ(mapped[0].port, 4111);
    EXPECT_EQ(mapped[0].proto, PortMapper::TCP);
    EXPECT_EQ(mapped[0].description, "Velmo Download Port (4111 TCP)");
    // A lease of 0 is passed for the mapping.
    EXPECT_EQ(mapped[0].lease, 0);
    EXPECT_EQ(mapped[1].port, udpPort);
    EXPECT_EQ(mapped[1].proto, PortMapper::UDP);
    EXPECT_EQ(mapped[1].description, "Velmo Search Port (" + std::to_string(udpPort) + " UDP)");

    // Writes and connect requests are refused outright while the mode is undetermined.
    EXPECT_FALSE(onLoop([this] { return hub->Write("$GetNickList|"); }));
    EXPECT_FALSE(onLoop([this] { return hub->SendConnectToMe("someone"); }));
    onLoop([this] {
        // Deciding the mode sends the one $MyINFO, with 'A'.
        hub->Mode(HubClient::Active);
        return true;
    });
    ASSERT_TRUE(server.online(NICK));
    EXPECT_EQ(countOf(server.received(NICK), "$MyINFO"), 1);
    EXPECT_EQ(countOf(server.received(NICK), myInfo(NICK, 'A', 3, 0)), 1);
    // The refused $GetNickList was not held back and sent later.
    EXPECT_EQ(countOf(server.received(NICK), "$GetNickList"), 0);
}

// Nobody could decide the mode: the engine goes passive instead of never
// announcing itself.
TEST_F(HubClientTest, AutoModeWithoutPortCheckerFallsBackToPassive) {
    TestHub server;
    REQUIRE_HUB(server);
    setHub(server.port(), NICK);
    settings()->set(Settings::CONNECTION_MODE, "auto");
    // start(false) runs without a port checker, so the client chooses passive itself.
    start(false);
    ASSERT_TRUE(server.online(NICK));
    EXPECT_EQ(countOf(server.received(NICK), myInfo(NICK, 'P', 3, 0)), 1);
}

// ----------------------------------------------------------------- search

ShareIndex::ShareInfo fileHit(const std::string& virtualPath, uint64_t size) {
    // Every file hit carries TTH_TEXT, so the expected file $SR quotes it.
    ShareIndex::ShareInfo hit;
    hit.path = Path("/data/" + virtualPath, Path::TYPE_FILE);
    hit.virtualPath = virtualPath;
    hit.size = size;
    hit.tth = TTHValue(TTH_TEXT);
    return hit;
}

ShareIndex::ShareInfo folderHit(const std::string& virtualPath) {
    ShareIndex::ShareInfo hit;
    hit.path = Path("/data/" + virtualPath, Path::TYPE_DIR);
    hit.virtualPath = virtualPath;
    // Folder answers show no size, so this 99 must not appear in folderSR.
    hit.size = 99;
    return hit;
}

class HubSearchTest : public HubClientTest {
protected:
    void SetUp() override {
        // The fake share answers each query with one file and one folder.
        shareHits = {fileHit("Movies/Film One.avi", 1234), folderHit("Movies/Extras")};
    }

    std::string hubAddress(const TestHub& server) const {
        return "127.0.0.1:" + std::to_string(server.port());
    }

    std::string fileSR(const TestHub& server) const {
        // Fields: nick, backslash path, 0x05, size, free and total slots "3/3", 0x05, TTH, and the
        // hub's address in parentheses.
        return std::string("$SR velmo_test Movies\\Film One.avi\x05") +
               "1234 3/3\x05TTH:" + TTH_TEXT + " (" + hubAddress(server) + ")";
    }
    std::string folderSR(const TestHub& server) const {
        // A folder answer has no size, and the hub's name stands where a file's TTH would be.
        return std::string("$SR velmo_test Movies\\Extras 3/3\x05") + "VelmoTestHub (" +
               hubAddress(server) + ")";
    }
};

TEST_F(HubSearchTest, ActiveEngineAnswersPassiveSearchersThroughTheHub) {
    TestHub server;
    REQUIRE_HUB(server);
    logIn(server, "active");
    RawUser seeker(server.port(), "seeker");
    ASSERT_TRUE(seeker.login());

    // A "Hub:" searcher is passive, so the answer goes back through the hub.
    ASSERT_TRUE(seeker.send("$Search Hub:seeker F?F?0?1?film|"));
    // The hub takes the target nick off before routing.
    EXPECT_EQ(seeker.waitFor("$SR "), fileSR(server) + "|");
    EXPECT_EQ(seeker.waitFor("$SR "), folderSR(server) + "|");
    const std::vector<std::string> sent = server.received(NICK);
    // The engine sent the answer with the seeker's nick after a 0x05; the hub removed it before
    // passing it on.
    EXPECT_EQ(countOf(sent, fileSR(server) + "\x05seeker|"), 1);
    // The share was asked for the search text only, "film" from "F?F?0?1?film".
    EXPECT_EQ(onLoop([this] { return queries; }), std::vector<std::string>{"film"});
}

class HubSearchModeTest : public HubSearchTest,
                          public ::testing::WithParamInterface<const char*> {};

TEST_P(HubSearchModeTest, ActiveSearchersGetUdpAnswers) {
    TestHub server;
    REQUIRE_HUB(server);
    logIn(server, GetParam());
    RawUser seeker(server.port(), "seeker");
    ASSERT_TRUE(seeker.login());
    UdpPeer peer;

    // An address in $Search means an active searcher: answers go as UDP datagrams to it.
    ASSERT_TRUE(seeker.send("$Search 127.0.0.1:" + std::to_string(peer.port) + " F?F?0?1?film|"));
    EXPECT_EQ(peer.receive(), fileSR(server) + "|");
    EXPECT_EQ(peer.receive(), folderSR(server) + "|");
}

INSTANTIATE_TEST_SUITE_P(Modes, HubSearchModeTest, ::testing::Values("passive", "active"));

TEST_F(HubSearchTest, PassiveEngineAnswersActiveSearchersOnlyByUdp) {
    TestHub server;
    REQUIRE_HUB(server);
    logIn(server, "passive");
    RawUser seeker(server.port(), "seeker");
    ASSERT_TRUE(seeker.login());
    UdpPeer peer;

    // Two passive peers cannot connect to each other, so this search gets no answer.
    ASSERT_TRUE(seeker.send("$Search Hub:seeker F?F?0?1?film|"));
    ASSERT_TRUE(seeker.send("$Search 127.0.0.1:" + std::to_string(peer.port) + " F?F?0?1?film|"));
    EXPECT_EQ(peer.receive(), fileSR(server) + "|");
    // The engine's next words on the hub reach the seeker after any answer
    // to its passive search would have.
    ASSERT_TRUE(onLoop([this] { return hub->SendConnectToMe("seeker"); }));
    EXPECT_EQ(nextRequestOrAnswer(seeker), "$RevConnectToMe velmo_test seeker|");
    // No $SR went through the hub at all.
    EXPECT_EQ(countOf(server.received(NICK), "$SR"), 0);
}

TEST_F(HubSearchTest, OwnSearchesAreNotAnswered) {
    TestHub server;
    REQUIRE_HUB(server);
    logIn(server, "active");
    ASSERT_TRUE(waitOnLoop([this] { return hub->getExternalIp() == "127.0.0.1"; }));
    const uint16_t ownPort = onLoop([this] { return udp.getUDPPort(); });
    UdpPeer peer;

    // Three searches: a passive one under the engine's own nick, one to the engine's own UDP port,
    // and one to the peer.
    ASSERT_TRUE(server.send(NICK, "$Search Hub:velmo_test F?F?0?1?film|"
                                  "$Search 127.0.0.1:" +
                                      std::to_string(ownPort) +
                                      " F?F?0?1?film|"
                                      "$Search 127.0.0.1:" +
                                      std::to_string(peer.port) + " F?F?0?1?other|"));
    EXPECT_EQ(peer.receive(), fileSR(server) + "|");
    // Only the last search reached the share; the engine sent itself nothing.
    EXPECT_EQ(onLoop([this] { return queries; }), std::vector<std::string>{"other"});
    // No result arrived on the engine's own UDP port.
    EXPECT_TRUE(onLoop([this] { return udpResults.results.empty(); }));
    EXPECT_EQ(countOf(server.received(NICK), "$SR"), 0);
}

TEST_F(HubSearchTest, AnswersAtMostTenResults) {
    shareHits.clear();
    // Twelve hits, two more than an answer may carry.
    for (int i = 0; i < 12; ++i)
        shareHits.push_back(folderHit("Dir" + std::to_string(i)));
    TestHub server;
    REQUIRE_HUB(server);
    logIn(server, "passive");
    UdpPeer peer;
    ASSERT_TRUE(
        server.send(NICK, "$Search 127.0.0.1:" + std::to_string(peer.port) + " F?F?0?1?dir|"));
    // Exactly ten datagrams are read here.
    for (int i = 0; i < 10; ++i)
        EXPECT_FALSE(peer.receive().empty());
    // The next datagram is the answer to a later search, not an 11th result.
    ASSERT_TRUE(onLoop([this] {
        // Changed on the loop, so the next search sees only the marker.
        shareHits = {folderHit("Marker")};
        return true;
    }));
    ASSERT_TRUE(
        server.send(NICK, "$Search 127.0.0.1:" + std::to_string(peer.port) + " F?F?0?1?marker|"));
    EXPECT_NE(peer.receive().find("Marker"), std::string::npos);
}

// The share manager's own index answers, not a stand-in.
TEST_F(HubSearchTest, ShareManagerAnswersThroughItsIndex) {
    // The loop stops before the share manager goes, however the test ends.
    struct ShareReset {
        LoopRunner& loop;
        // Stopping the loop first keeps it from calling a share manager already deleted.
        ~ShareReset() {
            loop.stop();
            ShareManager::deleteInstance();
        }
    } reset{runner};
    const std::string shared = dir.path() + "Film One.avi";
    // A file of 1234 bytes, matching the size given to Add.
    std::ofstream(shared, std::ios::binary) << std::string(1234, 'x');
    ASSERT_TRUE(ShareManager::instance()->Add("Film One.avi", Path(shared, Path::TYPE_FILE),
                                              TTHValue(TTH_TEXT), 1234));
    // The fixture now uses the real share manager instead of its fake hits.
    fakeShare = false;
    TestHub server;
    REQUIRE_HUB(server);
    logIn(server, "passive");
    UdpPeer peer;

    ASSERT_TRUE(
        server.send(NICK, "$Search 127.0.0.1:" + std::to_string(peer.port) + " F?F?0?1?film$one|"));
    EXPECT_EQ(peer.receive(), std::string("$SR velmo_test Film One.avi\x05") +
                                  "1234 3/3\x05TTH:" + TTH_TEXT + " (" + hubAddress(server) + ")|");
}

// ------------------------------------------------------- connect requests

TEST_F(HubClientTest, ConnectToMeConnectsOnBehalfOfTheListener) {
    TestHub server;
    REQUIRE_HUB(server);
    logIn(server);
    Listener peer;
    ASSERT_TRUE(
        server.send(NICK, "$ConnectToMe velmo_test 127.0.0.1:" + std::to_string(peer.port) + "|"));
    // The engine connects to the address named in $ConnectToMe.
    EXPECT_GE(peer.accept(), 0);
    // The new connection is handed to the fake client-to-client side once.
    EXPECT_TRUE(waitOnLoop([this] { return dc.connections == 1; }));
}

TEST_F(HubClientTest, ActiveEngineAnswersRevConnectToMeWithConnectToMe) {
    TestHub server;
    REQUIRE_HUB(server);
    logIn(server, "active");
    RawUser seeker(server.port(), "seeker");
    ASSERT_TRUE(seeker.login());
    ASSERT_TRUE(seeker.send("$RevConnectToMe seeker velmo_test|"));
    EXPECT_EQ(seeker.waitFor("$ConnectToMe"), "$ConnectToMe seeker 127.0.0.1:4111|");
    // Asked by the engine itself: the same text.
    ASSERT_TRUE(onLoop([this] { return hub->SendConnectToMe("seeker"); }));
    EXPECT_EQ(seeker.waitFor("$ConnectToMe"), "$ConnectToMe seeker 127.0.0.1:4111|");
}

TEST_F(HubClientTest, PassiveEngineIgnoresRevConnectToMeAndAsksWithIt) {
    TestHub server;
    REQUIRE_HUB(server);
    logIn(server, "passive");
    RawUser seeker(server.port(), "seeker");
    ASSERT_TRUE(seeker.login());
    ASSERT_TRUE(seeker.send("$RevConnectToMe seeker velmo_test|"));
    // The hub has the request before the engine asks, so anything the engine sent in reply would
    // come first.
    ASSERT_TRUE(server.waitFor("seeker", "$RevConnectToMe"));
    ASSERT_TRUE(onLoop([this] { return hub->SendConnectToMe("seeker"); }));
    // Nothing came before the engine's own request.
    EXPECT_EQ(nextRequestOrAnswer(seeker), "$RevConnectToMe velmo_test seeker|");
    EXPECT_EQ(countOf(server.received(NICK), "$ConnectToMe"), 0);
}

// Each answer to a $RevConnectToMe is a line to the hub (and a connection
// the asker opens): four users asking 500 times each are answered within
// their own budgets, while a user who asks once is answered; a flood
// under 2,000 nicks is answered within the budget for all. The flood is
// relayed in one go; the hub's commands are handled in order, so once the
// request after a flood is followed, the whole flood has been.
TEST_F(HubClientTest, RevConnectToMeAnswersStayWithinEachUsersBudgetAndTheTotal) {
    TestHub server;
    REQUIRE_HUB(server);
    logIn(server, "active");
    const ConnectRequestBudget::Limits limits;
    const int FLOODERS = 4;
    const int EACH = 500;
    const int NICKS = 2000;
    const int PART = 500;
    const auto begin = std::chrono::steady_clock::now();
    // Real elapsed time, since the budget refills with time and the bounds grow with it.
    auto secondsSince = [begin] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    };
    auto sendInParts = [&](const std::vector<std::string>& lines) {
        // 500 lines per send keep each control-port line bounded.
        for (size_t at = 0; at < lines.size(); at += PART) {
            std::string part;
            for (size_t i = at; i < std::min(lines.size(), at + PART); ++i)
                part += lines[i];
            ASSERT_TRUE(server.send(NICK, part));
        }
    };

    std::vector<std::string> flood;
    // 2000 requests from four flooders in turn, then the seeker's one request last.
    for (int i = 0; i < FLOODERS * EACH; ++i)
        flood.push_back("$RevConnectToMe flooder" + std::to_string(i % FLOODERS) + " velmo_test|");
    flood.push_back("$RevConnectToMe seeker velmo_test|");
    sendInParts(flood);
    ASSERT_TRUE(server.waitFor(NICK, "$ConnectToMe seeker ")) << "the user who asked once got no answer";
    const std::vector<std::string> answers = server.received(NICK);
    for (int f = 0; f < FLOODERS; ++f) {
        SCOPED_TRACE("flooder" + std::to_string(f));
        // Each flooder gets at most its burst plus its rate times the time elapsed.
        EXPECT_LE(countOf(answers, "$ConnectToMe flooder" + std::to_string(f) + " "),
                  limits.requesterBurst + limits.requesterPerSecond * secondsSince());
    }

    std::vector<std::string> manyNicks;
    for (int i = 0; i < NICKS; ++i)
        manyNicks.push_back("$RevConnectToMe nick" + std::to_string(i) + " velmo_test|");
    sendInParts(manyNicks);
    Listener marker;
    // This $ConnectToMe comes after the whole flood; the hub's commands are handled in order, so
    // once the marker is accepted, every earlier request has been handled.
    ASSERT_TRUE(server.send(NICK, "$ConnectToMe velmo_test 127.0.0.1:" + std::to_string(marker.port) + "|"));
    ASSERT_GE(marker.accept(), 0);
    // Counted over the whole test, both rounds, against the total budget.
    EXPECT_LE(countOf(server.received(NICK), "$ConnectToMe "), limits.burst + limits.perSecond * secondsSince());
}

// --------------------------------------------------------- search results

TEST_F(HubClientTest, SearchResultsFromTheHubReachTheReceiver) {
    TestHub server;
    REQUIRE_HUB(server);
    logIn(server);
    // The name's 0xE0 is a cp1251 byte; "2/5" gives free and total slots.
    ASSERT_TRUE(server.send(NICK, std::string("$SR bob dir\\f\xe0.avi\x05") + "4096 2/5\x05TTH:" +
                                      TTH_TEXT + " (10.0.0.1:411)\x05velmo_test|"));
    ASSERT_TRUE(waitOnLoop([this] { return hubResults.results.size() == 1; }));
    const SearchResult result = onLoop([this] { return hubResults.results[0]; });
    EXPECT_EQ(result.getAnswerNick(), "bob");
    EXPECT_EQ(result.getResultName(), "dir\\f\xd0\xb0.avi"); // cp1251 0xE0 is U+0430
    EXPECT_EQ(result.getSearchingNick(), "velmo_test");
    EXPECT_EQ(result.getType(), Path::TYPE_FILE);
    EXPECT_EQ(result.getSize(), 4096);
    EXPECT_EQ(result.getFreeSlots(), 2u);
    EXPECT_EQ(result.getSlots(), 5u);
    EXPECT_EQ(result.getTTH().toBase32(), TTH_TEXT);
    EXPECT_TRUE(result.getValid());
}

// -------------------------------------------------------------- lifecycle

TEST_F(HubClientTest, WriteNeedsAnAnnouncedConnection) {
    Listener silent;
    setHub(silent.port, NICK);
    start();
    // The listener accepts but never logs in, so the connection exists but is not announced.
    ASSERT_GE(silent.accept(), 0);
    ASSERT_TRUE(waitOnLoop([this] { return hub->isConnectedToHub(); }));
    EXPECT_FALSE(onLoop([this] { return hub->Write("$GetNickList|"); }));
    // The configured nick is kept; no random nick is drawn.
    EXPECT_EQ(engineNick(), NICK);
}

TEST_F(HubClientTest, StopClosesTheConnectionAndSchedulesNoReconnect) {
    TestHub server;
    REQUIRE_HUB(server);
    logIn(server);
    onLoop([this] {
        hub->Stop();
        return true;
    });
    // The close reason names Stop itself.
    ASSERT_TRUE(closedWith("HubClient::Stop"));
    // Unlike a lost connection, Stop leaves no reconnect scheduled.
    EXPECT_FALSE(onLoop([this] { return hub->reconnectPending(); }));
    EXPECT_FALSE(onLoop([this] { return hub->isConnectedToHub(); }));
}

} // namespace
} // namespace hub_test
