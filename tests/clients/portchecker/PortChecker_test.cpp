// The port check end to end: the checker, the hub client whose mode it
// decides, the client-to-client listener and the UDP socket the answers
// reach, against the port-check service stand-in on 127.0.0.1. The
// service is found through a fake name service; nothing leaves loopback.

#include "clients/portchecker/PortChecker.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Settings.h"
#include "Util.h"
#include "clients/dc/DCClient.h"
#include "clients/hub/HubClient.h"
#include "clients/portchecker/FakeNameService.h"
#include "clients/portchecker/PortCheckerResolver.h"
#include "clients/udp/UDPClient.h"
#include "netcore/ClientManager.h"
#include "netcore/Poller.h"
#include "support/LoopRunner.h"
#include "support/NmdcTestHub.h"
#include "support/PortCheckService.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace portcheck_test {
namespace {

const char* const LOCAL = "checker.test.local";
const std::string SRV = "_portchecker._tcp.";
const std::chrono::seconds WAIT{20};

#define REQUIRE_SERVICE(service)                                                                                  \
    do {                                                                                                          \
        if (!PortCheckService::available())                                                                       \
            GTEST_SKIP() << PortCheckService::PYTHON << " is not installed";                                      \
        ASSERT_TRUE((service).started());                                                                         \
    } while (0)

// A TCP port on 127.0.0.1 that refuses connections for the fixture's life:
// bound, never listening.
class RefusingPort {
public:
    RefusingPort() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    ~RefusingPort() { ::close(fd); }
    int fd;
    uint16_t port = 0;
};

// The checker with the clients it works with on a loop of its own, a
// private HOME and settings. The hub client's hub refuses (and is not
// retried), so its mode is the checker's decision alone unless a test
// points it at the test hub.
class PortCheckerTest : public ::testing::Test {
protected:
    PortCheckerTest() : homeEnv("HOME", dir.path()) {
        Singleton<Settings>::deleteInstance();
        Util::initialize();
        settings()->setConfigFile(dir.path() + "conf.xml");
        settings()->set(Settings::HUB_HOST, "127.0.0.1");
        settings()->set(Settings::HUB_PORT, deadHub.port);
        settings()->set(Settings::BIND_ADDRESS, "127.0.0.1");
        settings()->set(Settings::CONNECTION_MODE, "auto");
        settings()->set(Settings::TCP_PORT, 0);
        settings()->set(Settings::UDP_PORT, 0);
        settings()->set(Settings::NICK, "checker_test");
        timing.checkDelay = {0, 20000};
        // Long enough for answers on a loaded machine; both answers decide
        // at once, so only tests that expect a missing answer wait for it.
        timing.decision = {10, 0};
    }

    ~PortCheckerTest() override {
        runner.stop();
        for (auto it = registered.rbegin(); it != registered.rend(); ++it)
            registry.UnRegisterClient(*it);
        hub.reset();
        Singleton<Settings>::deleteInstance();
    }

    static Settings* settings() { return Settings::instance(); }

    // The local service is the stand-in at this port.
    void serveLocally(uint16_t port) {
        names.hosts[LOCAL] = "127.0.0.1";
        localPort = port;
    }

    void start() {
        registry.setPoller(&poller);
        checker.setTiming(timing);
        checker.setResolver(std::make_unique<PortCheckerResolver>(names, LOCAL, localPort));
        hub = std::make_unique<HubClient>();
        HubClient::Timing hubTiming;
        hubTiming.connectFailed = {3600, 0};
        hubTiming.firstMyInfo = {0, 10000};
        hub->setTiming(hubTiming);
        add(&checker);
        add(hub.get());
        add(&dc);
        add(&udp);
        runner.start();
        ASSERT_NE(onLoop([this] { return dc.getTCPPort(); }), 0);
        ASSERT_NE(onLoop([this] { return udp.getUDPPort(); }), 0);
    }

    // What the hub client does at its connection in "auto" mode.
    void checkFromHub(const std::string& externalIp) {
        runner.call([this, externalIp] {
            checker.setExternalIp(externalIp);
            checker.checkTcpPort(dc.getTCPPort());
            checker.checkUdpPort(udp.getUDPPort());
        });
    }

    template <class F> auto onLoop(F fn) -> decltype(fn()) {
        decltype(fn()) value{};
        EXPECT_TRUE(runner.call([&] { value = fn(); }));
        return value;
    }

    HubClient::ConnectionMode mode() {
        return onLoop([this] { return hub->Mode(); });
    }

    bool waitForMode(HubClient::ConnectionMode wanted) {
        return runner.waitFor([this, wanted] { return hub->Mode() == wanted; }, WAIT);
    }

    // Waits until no check is pending any more.
    bool settled() {
        return runner.waitFor(
            [this] {
                if (checker.getChecks().empty())
                    return false;
                for (const auto& entry : checker.getChecks())
                    if (entry.second.pending)
                        return false;
                return true;
            },
            WAIT);
    }

    // Waits until the check of that protocol is proved.
    bool answered(const std::string& proto) {
        return runner.waitFor([this, proto] { return checker.getChecks().at(proto).ok; }, WAIT);
    }

    bool ok(const std::string& proto) {
        return onLoop([this, proto] { return checker.getChecks().at(proto).ok; });
    }

    TempDir dir;
    ScopedEnv homeEnv;
    RefusingPort deadHub;
    FakeNameService names;
    uint16_t localPort = 0;
    PortChecker::Timing timing;
    Poller poller;
    ClientManager registry;
    PortChecker checker;
    std::unique_ptr<HubClient> hub;
    DCClient dc;
    UDPClient udp;
    LoopRunner runner{poller};

private:
    void add(ClientBase* client) {
        registry.RegisterClient(client);
        registered.push_back(client);
    }

    std::vector<ClientBase*> registered;
};

TEST_F(PortCheckerTest, BothAnswersComingBackMakeTheEngineActive) {
    PortCheckService service;
    REQUIRE_SERVICE(service);
    serveLocally(service.port());
    start();
    ASSERT_EQ(mode(), HubClient::Undetermined);

    checkFromHub("127.0.0.1");
    ASSERT_TRUE(waitForMode(HubClient::Active));
    EXPECT_TRUE(ok("tcp"));
    EXPECT_TRUE(ok("udp"));

    // Each request names its protocol, its port and the data of its check.
    const auto checks = onLoop([this] { return checker.getChecks(); });
    std::vector<std::string> requests = {service.next("request "), service.next("request ")};
    std::sort(requests.begin(), requests.end());
    const uint16_t tcpPort = onLoop([this] { return dc.getTCPPort(); });
    const uint16_t udpPort = onLoop([this] { return udp.getUDPPort(); });
    EXPECT_EQ(requests[0], "GET /checkport/?proto=tcp&port=" + std::to_string(tcpPort) + "&data=$PC%20" +
                               checks.at("tcp").data + " HTTP/1.0");
    EXPECT_EQ(requests[1], "GET /checkport/?proto=udp&port=" + std::to_string(udpPort) + "&data=$PC%20" +
                               checks.at("udp").data + " HTTP/1.0");
    for (const auto& entry : checks) {
        EXPECT_EQ(entry.second.data.size(), PortChecker::DATA_LENGTH);
        EXPECT_EQ(entry.second.data.find_first_not_of(
                      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"),
                  std::string::npos);
    }
    EXPECT_NE(checks.at("tcp").data, checks.at("udp").data);
    EXPECT_TRUE(runner.waitFor([this] { return checker.requestsInFlight() == 0; }, WAIT));
}

// Every way the service can fail leaves the engine passive; "ok" tells
// which checks the answers still proved.
TEST_F(PortCheckerTest, EveryServiceFailureMakesTheEnginePassive) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool tcpOk;
        bool udpOk;
    };
    const std::vector<Case> cases = {
        {"nothing comes back", {"--mode", "drop"}, false, false},
        {"the answers come after the decision", {"--mode", "delay", "--delay", "60"}, false, false},
        {"the answers carry other data", {"--mode", "wrong"}, false, false},
        {"the service refuses the request", {"--mode", "refuse"}, false, false},
        {"only the tcp answer comes", {"--udp", "drop"}, true, false},
        {"only the udp answer comes", {"--tcp", "drop"}, false, true},
        {"the tcp answer carries other data", {"--tcp", "wrong"}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PortCheckService service(c.args);
        REQUIRE_SERVICE(service);
        // A case ends only when the decision time-out passes; one whose
        // answer must still arrive gives it time to, on a loaded machine too.
        timing.decision = (c.tcpOk || c.udpOk) ? timeval{3, 0} : timeval{0, 400000};
        if (localPort == 0) {
            serveLocally(service.port());
            start();
        } else {
            // Later cases reuse the running clients with a new service.
            runner.call([&] {
                hub->Mode(HubClient::Undetermined);
                checker.setTiming(timing);
                checker.setResolver(std::make_unique<PortCheckerResolver>(names, LOCAL, service.port()));
            });
        }
        checkFromHub("127.0.0.1");
        ASSERT_TRUE(settled());
        ASSERT_TRUE(waitForMode(HubClient::Passive));
        // An answer may still come after the decision (the other one
        // failing decides at once); it proves its port all the same.
        for (const auto& expected : {std::make_pair("tcp", c.tcpOk), std::make_pair("udp", c.udpOk)}) {
            if (expected.second)
                EXPECT_TRUE(answered(expected.first)) << expected.first;
            else
                EXPECT_FALSE(ok(expected.first)) << expected.first;
        }
    }
}

// A failed request decides at once, long before the decision time-out.
TEST_F(PortCheckerTest, ARefusedRequestDecidesPassiveAtOnce) {
    RefusingPort refusing;
    serveLocally(refusing.port);
    timing.decision = {3600, 0};
    start();
    checkFromHub("");
    ASSERT_TRUE(waitForMode(HubClient::Passive));
    EXPECT_TRUE(settled());
}

// Without an external address and without the local service the engine is
// passive at once; the address the hub reports later finds the service
// through the SRV record under its reverse name's parent domain.
TEST_F(PortCheckerTest, TheExternalAddressFindsTheServiceThroughDns) {
    PortCheckService service;
    REQUIRE_SERVICE(service);
    timing.decision = {3600, 0};
    names.reverse["127.0.0.1"] = "engine.example.test";
    names.srv[SRV + "example.test"] =
        srvResponse(SRV + "example.test", {{service.port(), "checker.example.test"}});
    names.hosts["checker.example.test"] = "127.0.0.1";
    start();

    checkFromHub("");
    ASSERT_TRUE(waitForMode(HubClient::Passive));
    EXPECT_TRUE(onLoop([this] { return names.queries.empty(); }));

    runner.call([this] { checker.setExternalIp("127.0.0.1"); });
    ASSERT_TRUE(waitForMode(HubClient::Active));
    EXPECT_EQ(onLoop([this] { return names.queries; }),
              (std::vector<std::string>{SRV + "engine.example.test", SRV + "example.test"}));
    EXPECT_EQ(onLoop([this] { return checker.getServerPort(); }), service.port());
}

// Outside "auto" nothing is checked and the mode is the hub client's alone.
TEST_F(PortCheckerTest, OtherModesCheckNothing) {
    for (const char* setting : {"active", "passive"}) {
        SCOPED_TRACE(setting);
        PortCheckService service;
        REQUIRE_SERVICE(service);
        serveLocally(service.port());
        settings()->set(Settings::CONNECTION_MODE, setting);
        settings()->set(Settings::EXTERNAL_IP, "127.0.0.1");
        if (!hub)
            start();
        checkFromHub("127.0.0.1");
        runner.call([this] {
            checker.checkPorts(); // what the periodic timer would do
            checker.returnedTcpData("stray");
        });
        EXPECT_TRUE(onLoop([this] { return checker.getChecks().empty(); }));
        EXPECT_EQ(onLoop([this] { return checker.requestsInFlight(); }), 0u);
        EXPECT_EQ(mode(), HubClient::Undetermined);
    }
}

// The whole road: the hub connection in "auto" mode starts the check, and
// the engine announces itself as active once both answers are in.
TEST_F(PortCheckerTest, TheHubClientInAutoModeIsDecidedByTheChecker) {
    if (!nmdc_test::TestHub::available())
        GTEST_SKIP() << nmdc_test::TestHub::PYTHON << " is not installed";
    nmdc_test::TestHub server;
    ASSERT_TRUE(server.started());
    PortCheckService service;
    REQUIRE_SERVICE(service);
    serveLocally(service.port());
    settings()->set(Settings::HUB_PORT, server.port());
    start();

    ASSERT_TRUE(server.online("checker_test"));
    EXPECT_EQ(mode(), HubClient::Active);
    bool announcedActive = false;
    for (const std::string& command : server.received("checker_test"))
        if (command.rfind("$MyINFO", 0) == 0)
            announcedActive = command.find(",M:A,") != std::string::npos;
    EXPECT_TRUE(announcedActive);
    EXPECT_EQ(service.next("request ").rfind("GET /checkport/?proto=", 0), 0u);
}

} // namespace
} // namespace portcheck_test
