#pragma once

// Stand-ins for the clients the hub client and the UDP socket work with,
// and a fixture that runs them on a loop of its own with a private HOME and
// settings file. Everything listens and connects on 127.0.0.1 only.

#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Settings.h"
#include "Util.h"
#include "clients/hub/HubClient.h"
#include "clients/hub/HubConnection.h"
#include "clients/hub/PeerConnector.h"
#include "clients/hub/PortCheckerInterface.h"
#include "clients/hub/PortMapper.h"
#include "clients/hub/SearchResultReceiver.h"
#include "clients/hub/TCPPortSource.h"
#include "clients/statistic/StatisticClient.h"
#include "clients/udp/UDPClient.h"
#include "netcore/ClientManager.h"
#include "netcore/NetworkAddr.h"
#include "netcore/Poller.h"
#include "search/SearchResult.h"
#include "support/LoopRunner.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace hub_test {

// The client-to-client listener as the hub client sees it: a fixed port,
// every $ConnectToMe followed, and connections that are counted and
// declined.
class FakeDCClient : public ClientBase, public TCPPortSource, public PeerConnector {
public:
    static const uint16_t PORT = 4111;

    FakeDCClient() : ClientBase("DCClient") {}
    void Start() override {}
    void Stop() override {}
    uint16_t getTCPPort() const override { return PORT; }
    bool connectToPeer(const NetworkAddr& peer) override {
        return _poller && _poller->Connect(peer.Ip(), peer.Port(), nullptr, this) != nullptr;
    }
    Socket* InitConnection(bufferevent*) override {
        ++connections;
        return nullptr;
    }
    int connections = 0;
};

class FakePortChecker : public ClientBase, public PortCheckerInterface {
public:
    FakePortChecker() : ClientBase("PortChecker") {}
    void Start() override {}
    void Stop() override {}
    void setExternalIp(const std::string& ip) override { externalIps.push_back(ip); }
    void checkTcpPort(uint16_t port) override { tcpChecks.push_back(port); }
    void checkUdpPort(uint16_t port) override { udpChecks.push_back(port); }
    void returnedUdpData(const std::string& data) override { udpData.push_back(data); }

    std::vector<std::string> externalIps;
    std::vector<uint16_t> tcpChecks;
    std::vector<uint16_t> udpChecks;
    std::vector<std::string> udpData;
};

struct Mapping {
    int port;
    PortMapper::Proto proto;
    std::string description;
    int lease;
};

class RecordingMapper : public PortMapper {
public:
    explicit RecordingMapper(std::vector<Mapping>& aLog) : log(aLog) {}
    bool AddRedirect(int port, Proto proto, const char* description, int lease) override {
        log.push_back({port, proto, description, lease});
        return true;
    }

private:
    std::vector<Mapping>& log;
};

class RecordingReceiver : public SearchResultReceiver {
public:
    void SearchResultReceived(const SearchResult& result) override { results.push_back(result); }
    std::vector<SearchResult> results;
};

// A UDP socket on 127.0.0.1 for sending to the engine and receiving from it.
class UdpPeer {
public:
    explicit UdpPeer(uint16_t aPort = 0) {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = loopback(aPort);
        socklen_t len = sizeof(addr);
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    ~UdpPeer() { ::close(fd); }

    bool sendTo(uint16_t target, const std::string& datagram) {
        sockaddr_in addr = loopback(target);
        return ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&addr),
                        sizeof(addr)) == static_cast<ssize_t>(datagram.size());
    }
    std::string receive() {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 20000) != 1) // bounded wait
            return std::string();
        char buffer[4096];
        ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
        return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : std::string();
    }

    static sockaddr_in loopback(uint16_t port) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        return addr;
    }

    int fd;
    bool bound = false;
    uint16_t port = 0;
};

// 14 to 27 characters of [0-9a-z_]: a nick HubConnection drew.
inline bool isRandomNick(const std::string& nick) {
    if (nick.size() < 14 || nick.size() > 27)
        return false;
    for (char c : nick)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_'))
            return false;
    return true;
}

// Short delays so that reconnects take milliseconds; the $MyINFO repeat
// and the keep-alive are far off unless a test drives them.
inline HubClient::Timing fastTiming() {
    HubClient::Timing timing;
    timing.connectFailed = {0, 30000};
    timing.connectTimedOut = {0, 40000};
    timing.connectionLost = {0, 50000};
    timing.connectNotStarted = {0, 60000};
    timing.forceMove = {0, 20000};
    timing.longestPause = {0, 400000};
    timing.settledSession = {3600, 0};
    timing.firstMyInfo = {0, 10000};
    timing.myInfoRepeat = {3600, 0};
    timing.keepAlive = {3600, 0};
    return timing;
}

// A loop on its own thread with the registry, the statistics client, the
// stand-ins above and a UDP client, plus a private HOME and settings file.
// The test sets the settings, then calls start(), which makes and registers
// the hub client (its first connect) and runs the loop.
class HubFixture : public ::testing::Test {
protected:
    HubFixture() : homeEnv("HOME", dir.path()) {
        Singleton<Settings>::deleteInstance();
        Util::initialize();
        settings()->setConfigFile(settingsFile());
        settings()->set(Settings::HUB_HOST, "127.0.0.1");
        settings()->set(Settings::CONNECTION_MODE, "passive");
        settings()->set(Settings::UPLOAD_SLOTS, 3);
        settings()->set(Settings::UDP_PORT, 0);
    }

    ~HubFixture() override {
        runner.stop();
        for (auto it = registered.rbegin(); it != registered.rend(); ++it)
            registry.UnRegisterClient(*it);
        hub.reset();
        Singleton<Settings>::deleteInstance();
    }

    static Settings* settings() { return Settings::instance(); }
    std::string settingsFile() const { return dir.path() + "conf.xml"; }

    void setHub(uint16_t port, const std::string& nick) {
        settings()->set(Settings::HUB_PORT, port);
        settings()->set(Settings::NICK, nick);
    }

    // withPortChecker false leaves "PortChecker" unregistered.
    void start(bool withPortChecker = true) {
        registry.setPoller(&poller);
        hub = std::make_unique<HubClient>();
        hub->setTiming(timing);
        if (observePauses)
            hub->setPauseObserver(observePauses);
        hub->setPortMapper(std::make_unique<RecordingMapper>(mappings));
        if (fakeShare)
            hub->setShareQuery([this](const std::string& pattern, int fileType) {
                queries.push_back(pattern);
                (void)fileType;
                return shareHits;
            });
        hub->setSearchResultReceiver(&hubResults);
        udp.setSearchResultReceiver(&udpResults);
        add(&statistics);
        if (withPortChecker)
            add(&checker);
        add(hub.get());
        add(&dc);
        add(&udp);
        runner.start();
    }

    // Runs fn on the loop thread and hands its value back.
    template <class F> auto onLoop(F fn) -> decltype(fn()) {
        decltype(fn()) value{};
        EXPECT_TRUE(runner.call([&] { value = fn(); }));
        return value;
    }

    bool waitOnLoop(std::function<bool()> pred) {
        return runner.waitFor(std::move(pred), std::chrono::seconds(20));
    }

    std::string engineNick() {
        return onLoop([this] { return hub->Nick(); });
    }

    // The engine's first $MyINFO has gone out on its current connection.
    bool announced() {
        return waitOnLoop(
            [this] { return hub->getConnection() && hub->getConnection()->isMyInfoSent(); });
    }

    TempDir dir;
    ScopedEnv homeEnv;
    Poller poller;
    ClientManager registry;
    StatisticClient statistics;
    FakePortChecker checker;
    FakeDCClient dc;
    UDPClient udp;
    std::unique_ptr<HubClient> hub;
    HubClient::Timing timing = fastTiming();
    // Given to the hub client at start() when set.
    HubClient::PauseObserver observePauses;
    std::vector<Mapping> mappings;
    // False: searches go to the share manager itself.
    bool fakeShare = true;
    std::vector<ShareIndex::ShareInfo> shareHits;
    std::vector<std::string> queries;
    RecordingReceiver hubResults;
    RecordingReceiver udpResults;
    LoopRunner runner{poller};

private:
    void add(ClientBase* client) {
        registry.RegisterClient(client);
        registered.push_back(client);
    }

    std::vector<ClientBase*> registered;
};

} // namespace hub_test
