// Peers that open many idle connections to the engine's client-to-client
// port must not take the descriptors the local API needs. The host program
// runs under a low descriptor limit (prlimit), so the flood that would
// exhaust it stays small and quick.

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "clients/http/HTTPTestSupport.h"
#include "engine/EngineTestSupport.h"
#include "support/ChildProcess.h"

namespace engine_test {
namespace {

const char* const PRLIMIT = "/usr/bin/prlimit";
const int DESCRIPTOR_LIMIT = 160;
const int SOURCES = 100;       // peers from 127.0.0.1 to 127.0.0.100
const int PER_SOURCE = 3;      // idle connections from each
const int API_REQUESTS = 10;
const std::chrono::seconds API_WAIT{10};

// A non-blocking connect from a loopback source address; the socket, or -1.
int connectFrom(uint32_t source, uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in from = loopback(0);
    from.sin_addr.s_addr = htonl(source);
    sockaddr_in to = loopback(port);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0 ||
        (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0 && errno != EINPROGRESS)) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

// The first bytes that arrive on fd within the wait; empty when none.
std::string firstBytes(int fd, std::chrono::milliseconds wait) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(wait.count())) != 1)
        return std::string();
    char buffer[512];
    const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
    return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : std::string();
}

// Whether the engine greets a connection on that port ("$MyNick").
bool greets(uint16_t port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in to = loopback(port);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0)
        return false;
    return firstBytes(fd.get(), WAIT_LIMIT).rfind("$MyNick", 0) == 0;
}

// The status line the API answers a request with, within the wait.
std::string statusLineWithin(uint16_t port, const std::string& request, std::chrono::milliseconds wait) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in to = loopback(port);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0 ||
        ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return "no connection";
    const std::string answer = firstBytes(fd.get(), wait);
    return answer.substr(0, answer.find("\r\n"));
}

TEST(TalvornHostPeerFloodTest, ManyIdlePeerConnectionsLeaveTheApiAnswering) {
    const std::string binary = hostBinary();
    if (binary.empty())
        GTEST_SKIP() << "talvorn_host not built: set TALVORN_HOST_BINARY";
    if (::access(PRLIMIT, X_OK) != 0)
        GTEST_SKIP() << PRLIMIT << " is not installed";
    TempDir home;
    const std::string homeDir = home.path().substr(0, home.path().size() - 1);
    const uint16_t peerPort = freePort();
    const uint16_t deadHub = freePort();
    ASSERT_NE(peerPort, 0);
    writeSettingsFile(home.path() + "host.xml",
                      loopbackPeerSettings(home.path() + "incoming/", peerPort, deadHub));
    const std::string limit = "--nofile=" + std::to_string(DESCRIPTOR_LIMIT) + ":" + std::to_string(DESCRIPTOR_LIMIT);
    ChildProcess host({PRLIMIT, limit, binary, "-c", home.path() + "host.xml"},
                      ChildProcess::environmentWith("HOME", homeDir));
    ASSERT_TRUE(host.running());
    const auto deadline = ChildProcess::Clock::now() + WAIT_LIMIT;
    std::string addressLine, tokenLine;
    ASSERT_TRUE(host.readLine(addressLine, deadline));
    ASSERT_TRUE(host.readLine(tokenLine, deadline));
    const uint16_t apiPort = static_cast<uint16_t>(
        std::stoul(addressLine.substr(std::string("address http://127.0.0.1:").size())));
    const std::string token = tokenLine.substr(std::string("auth_token ").size());
    if (!greets(peerPort))
        GTEST_SKIP() << "port " << peerPort << " was taken before the engine bound it";

    // More idle connections than the engine has descriptors, from many
    // addresses so that the limit per address does not stop them first.
    std::vector<std::unique_ptr<Fd>> idle;
    for (int source = 1; source <= SOURCES; ++source)
        for (int i = 0; i < PER_SOURCE; ++i) {
            const int fd = connectFrom(0x7f000000u | static_cast<uint32_t>(source), peerPort);
            ASSERT_GE(fd, 0) << "source " << source;
            idle.push_back(std::make_unique<Fd>(fd));
        }

    // Idle peer connections stay open until the engine's silent time-out
    // (3 s); the API must answer meanwhile.
    for (int i = 0; i < API_REQUESTS; ++i)
        EXPECT_EQ(statusLineWithin(apiPort, http_test::getRequest("/version?auth_token=" + token), API_WAIT),
                  "HTTP/1.1 200 OK")
            << "request " << i;

    host.signal(SIGTERM);
    const int status = host.waitForExit(ChildProcess::Clock::now() + WAIT_LIMIT);
    ASSERT_TRUE(status != -1 && WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the engine ended by itself";
}

} // namespace
} // namespace engine_test
