#pragma once

// Helpers for tests that run a whole engine: a fixture with a private HOME,
// a runner that calls exec on a thread of its own the way a host does, and
// small socket helpers for the engine's HTTP port (127.0.0.1 only).

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Settings.h"
#include "SimpleXML.h"
#include "Talvorn.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace engine_test {

using namespace std::chrono_literals;

// Generous: these bound waits for things that normally take milliseconds,
// also under sanitizers on a loaded machine.
constexpr std::chrono::milliseconds WAIT_LIMIT = 30s;

template <class Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds limit = WAIT_LIMIT) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

struct SettingValue {
    std::string tag;
    std::string type;
    std::string value;
};

inline void writeSettingsFile(const std::string& path, const std::vector<SettingValue>& values) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << SimpleXML::utf8Header << "<Talvorn>\r\n\t<Settings>\r\n";
    for (const SettingValue& v : values)
        out << "\t\t<" << v.tag << " type=\"" << v.type << "\">" << v.value << "</" << v.tag
            << ">\r\n";
    out << "\t</Settings>\r\n</Talvorn>\r\n";
}

// The settings of a host program whose client-to-client port listens on
// 127.0.0.1 in active mode, its hub a port where nothing listens.
inline std::vector<SettingValue> loopbackPeerSettings(const std::string& downloads,
                                                      uint16_t peerPort, uint16_t deadHub) {
    return {
        {"DownloadDirectory", "string", downloads},   {"HTTPPort", "int", "0"},
        {"TCPPort", "int", std::to_string(peerPort)}, {"BindAddress", "string", "127.0.0.1"},
        {"ConnectionMode", "string", "active"},       {"ExternalIp", "string", "127.0.0.1"},
        {"HubHost", "string", "127.0.0.1"},           {"HubPort", "int", std::to_string(deadHub)}};
}

// A TCP socket closed on scope exit.
class Fd {
public:
    explicit Fd(int aFd = -1) : fd(aFd) {}
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd; }

private:
    int fd;
};

inline sockaddr_in loopback(uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
}

// A listener of the test's own on 127.0.0.1 and a port the system chose.
inline int listenOnLoopback(uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof(addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(fd, 1) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    port = ntohs(addr.sin_port);
    return fd;
}

// The lowest port the system hands out by itself, for a bind to port 0
// and for the local end of every outgoing connection.
inline int firstEphemeralPort() {
    const int FALLBACK = 32768;
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    return range >> low && low > 1024 ? low : FALLBACK;
}

// A port of type (SOCK_STREAM or SOCK_DGRAM) on 127.0.0.1 that was free a
// moment ago, for a child that must be told its port before it binds it.
// Nothing keeps it free, so it comes from below the system's own range:
// a port from that range could become the local end of any test's next
// connection before the child binds it, and the child would never listen.
inline uint16_t freePort(int type = SOCK_STREAM) {
    const int FIRST = 10000;
    const int last = firstEphemeralPort() - 1;
    if (last < FIRST)
        return 0;
    static std::mt19937 pick(std::random_device{}());
    std::uniform_int_distribution<int> any(FIRST, last);
    const int ATTEMPTS = 64;
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        const uint16_t port = static_cast<uint16_t>(any(pick));
        Fd probe(::socket(AF_INET, type, 0));
        sockaddr_in addr = loopback(port);
        if (probe.get() >= 0 && ::bind(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0)
            return port;
    }
    return 0;
}

// Connects to 127.0.0.1:port, sends a request without the access token and
// reports whether the local API refused it (403) within the limit: what the
// engine's HTTP listener does while its loop runs.
// The host program built beside the tests, or empty when there is none.
inline std::string hostBinary() {
    if (const char* path = std::getenv("TALVORN_HOST_BINARY"))
        return path;
#ifdef VELMO_TALVORN_HOST
    return VELMO_TALVORN_HOST;
#else
    return std::string();
#endif
}

inline bool refusesRequestWithoutToken(uint16_t port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr = loopback(port);
    if (fd.get() < 0 || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
        return false;
    const std::string request = "GET /status HTTP/1.1\r\n\r\n";
    if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return false;
    const std::string expected = "HTTP/1.1 403 Forbidden\r\n";
    std::string received;
    while (received.size() < expected.size()) {
        pollfd pfd{fd.get(), POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(WAIT_LIMIT.count())) != 1)
            return false;
        char buffer[256];
        ssize_t n = ::recv(fd.get(), buffer, sizeof(buffer), 0);
        if (n <= 0)
            return false;
        received.append(buffer, static_cast<size_t>(n));
    }
    return received.compare(0, expected.size(), expected) == 0;
}

inline bool isDecimalWithoutLeadingZero(const std::string& text) {
    if (text.empty() || text.size() > 20 || (text[0] == '0' && text.size() > 1))
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// Runs exec on a thread of its own. The destructor quits an engine that is
// still running and waits for exec, so a failed assertion leaves no thread.
class EngineRunner {
public:
    explicit EngineRunner(const std::vector<std::string>& args) : arguments(args) {
        arguments.insert(arguments.begin(), "talvorn");
        std::vector<const char*> argv;
        for (const std::string& a : arguments)
            argv.push_back(a.c_str());
        engine = std::make_unique<Talvorn>(static_cast<int>(argv.size()), argv.data());
    }

    ~EngineRunner() {
        if (execResult.valid()) {
            engine->quit();
            execResult.wait();
        }
    }

    EngineRunner(const EngineRunner&) = delete;
    EngineRunner& operator=(const EngineRunner&) = delete;

    Talvorn& get() { return *engine; }

    void startExec() {
        execResult = std::async(std::launch::async, [this] { return engine->exec(); });
    }

    // What a host reads once it has seen the engine run.
    struct Published {
        bool running = false;
        uint16_t port = 0;
        std::string token;
    };

    Published waitRunning() {
        Published seen;
        seen.running = waitUntil([this] { return engine->started(); });
        seen.port = engine->getPort();
        seen.token = engine->getAuthToken();
        return seen;
    }

    // exec's result, or -2 when it did not return within the limit.
    int waitExecReturned() {
        if (execResult.wait_for(WAIT_LIMIT) != std::future_status::ready)
            return -2;
        return execResult.get();
    }

private:
    std::vector<std::string> arguments;
    std::unique_ptr<Talvorn> engine;
    std::future<int> execResult;
};

// Every test gets its own HOME (so its own configuration folder) and a
// fresh Settings made for it: Settings keeps its defaults, its values and
// its file name for the life of the process otherwise.
class EngineTest : public ::testing::Test {
protected:
    EngineTest()
        : home(homeDir.path().substr(0, homeDir.path().size() - 1)), homeEnv("HOME", home) {}

    void SetUp() override { Singleton<Settings>::deleteInstance(); }
    void TearDown() override { Singleton<Settings>::deleteInstance(); }

    std::string configPath() const { return home + "/.config/talvorn/"; }
    std::string file(const std::string& name) const { return homeDir.path() + name; }

    TempDir homeDir;
    std::string home;
    ScopedEnv homeEnv;
};

} // namespace engine_test
