/*
 * Test helpers that keep a plug-in scenario on loopback and bounded in time. writeEngineSettings
 * is meant to run first, so an engine started in that home finds its API and peers on 127.0.0.1.
 * httpGet and loopbackPort then reach the engine's API. waitUntil and threadsNamed observe the
 * plug-in's threads. runInChild isolates each scenario in a forked process and turns the child's
 * exit status into a gtest result.
 */
#include "PluginTestSupport.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace plugin_test {

namespace {

// A loopback port nothing listens on (a listener of our own, closed again).
uint16_t closedPort() {
    // Binding with sin_port left at 0 lets the kernel pick a free port, and getsockname reads it
    // back; once the socket is closed, nothing listens on that port.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    // Fallback when socket, bind or getsockname fails.
    uint16_t port = 9;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    if (fd >= 0)
        ::close(fd);
    return port;
}

int remainingMs(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Clamped at 0 because poll treats a negative timeout as waiting forever.
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

} // namespace

void writeEngineSettings(const std::string& home) {
    const std::string folder = home + "/.config/talvorn/";
    ::mkdir((home + "/.config").c_str(), 0700);
    ::mkdir(folder.c_str(), 0700);
    // Hub and port checker share the one closed port, so the engine's connections to either are
    // refused.
    const std::string hubPort = std::to_string(closedPort());
    std::ofstream out(folder + "conf.xml", std::ios::binary | std::ios::trunc);
    out << "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\r\n<Talvorn>\r\n\t<Settings>\r\n";
    const struct {
        const char* tag;
        const char* type;
        std::string value;
    } values[] = {
        {"HTTPPort", "int", "0"},           {"TCPPort", "int", "0"},
        {"UDPPort", "int", "0"},            {"BindAddress", "string", "127.0.0.1"},
        {"HubHost", "string", "127.0.0.1"}, {"HubPort", "int", hubPort},
        {"PortCheckerHost", "string", "127.0.0.1"}, {"PortCheckerPort", "int", hubPort},
        {"ConnectionMode", "string", "passive"},
    };
    // Each entry becomes one element with a type attribute and a CRLF line end, e.g. {"HubPort",
    // "int", "40123"} gives <HubPort type="int">40123</HubPort>.
    for (const auto& v : values)
        out << "\t\t<" << v.tag << " type=\"" << v.type << "\">" << v.value << "</" << v.tag << ">\r\n";
    out << "\t</Settings>\r\n</Talvorn>\r\n";
}

HttpAnswer httpGet(uint16_t port, const std::string& path) {
    HttpAnswer answer;
    // One deadline for all reads, so the whole exchange is bounded by WAIT_LIMIT rather than each
    // poll.
    const auto deadline = std::chrono::steady_clock::now() + WAIT_LIMIT;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        if (fd >= 0)
            ::close(fd);
        // Status stays 0 when the socket or the connection fails.
        return answer;
    }
    // Connection: close makes the server end the stream, which ends the loop when no
    // Content-Length is sent.
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    std::string received;
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE. A partial send
    // skips reading altogether.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        for (;;) {
            pollfd pfd{fd, POLLIN, 0};
            // poll gives 0 at the deadline and -1 on error; both stop reading.
            if (::poll(&pfd, 1, remainingMs(deadline)) != 1)
                break;
            char buffer[4096];
            const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0)
                break;
            received.append(buffer, static_cast<size_t>(n));
            // Enough once the head and the whole body are in.
            const size_t headEnd = received.find("\r\n\r\n");
            if (headEnd == std::string::npos)
                continue;
            // The header match is case-sensitive and must lie before the blank line, so body text
            // is never taken for it; 16 skips "Content-Length: ". With the head ending at 40 and
            // length 5, reading stops once 49 bytes are in.
            const size_t lengthAt = received.find("Content-Length: ");
            if (lengthAt != std::string::npos && lengthAt < headEnd) {
                const size_t length = std::strtoul(received.c_str() + lengthAt + 16, nullptr, 10);
                if (received.size() >= headEnd + 4 + length)
                    break;
            }
        }
    }
    ::close(fd);
    // Only an HTTP/1.1 status line is read: "HTTP/1.1 404 Not Found" gives 404, anything else
    // leaves 0.
    if (received.compare(0, 9, "HTTP/1.1 ") == 0)
        answer.status = std::atoi(received.c_str() + 9);
    const size_t headEnd = received.find("\r\n\r\n");
    if (headEnd != std::string::npos)
        answer.body = received.substr(headEnd + 4);
    return answer;
}

uint16_t loopbackPort(const std::string& address) {
    const std::string prefix = "http://127.0.0.1:";
    // At least one digit and the trailing slash must follow the prefix.
    if (address.size() < prefix.size() + 2 || address.compare(0, prefix.size(), prefix) != 0 ||
        address.back() != '/')
        return 0;
    const std::string digits = address.substr(prefix.size(), address.size() - prefix.size() - 1);
    // More than five digits is refused before stoul, so it can never overflow; "0" and "99999"
    // still fall outside 1..65535 and give 0.
    if (!isDecimal(digits) || digits.size() > 5)
        return 0;
    const unsigned long port = std::stoul(digits);
    return port > 0 && port < 65536 ? static_cast<uint16_t>(port) : 0;
}

bool isDecimal(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is checked before any sleep, so one that already holds returns at once; it is
    // checked about every 2 ms, and false comes only after a check made past the deadline.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

size_t threadsNamed(const std::string& name) {
    size_t count = 0;
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks)
        return 0;
    // Each entry is one thread of this process; "." and ".." are skipped.
    while (dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string line;
        // getline drops the trailing newline of comm. /proc shows at most 15 characters of a name,
        // so a longer name never matches.
        if (std::getline(comm, line) && line == name)
            ++count;
    }
    ::closedir(tasks);
    return count;
}

::testing::AssertionResult runInChild(const std::function<void()>& body, std::chrono::seconds limit) {
    // Flushing before fork keeps buffered output from being written twice, once by each process.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0)
        return ::testing::AssertionFailure() << "fork: " << std::strerror(errno);
    if (child == 0) {
        // An exception in body becomes a gtest failure, so it shows in the exit status instead of
        // aborting the child.
        try {
            body();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "exception: " << e.what();
        }
        std::fflush(nullptr);
        // Exit status 1 reports any failed assertion of the child to the parent.
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    // A pidfd becomes readable when the child ends, so poll can wait for it with a timeout. If
    // pidfd_open fails, ended stays false and the child is killed and reported as not ending.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    bool ended = false;
    if (pidfd >= 0) {
        pollfd pfd{pidfd, POLLIN, 0};
        ended = ::poll(&pfd, 1, static_cast<int>(std::chrono::milliseconds(limit).count())) == 1;
        ::close(pidfd);
    }
    // Killing before waitpid keeps the wait from hanging; waitpid always reaps the child, so none
    // is left behind.
    if (!ended)
        ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A timeout is reported first, since the kill itself makes the child end by signal.
    if (!ended)
        return ::testing::AssertionFailure() << "the child did not end within " << limit.count() << " s";
    if (!WIFEXITED(status))
        return ::testing::AssertionFailure() << "the child ended by signal " << WTERMSIG(status);
    if (WEXITSTATUS(status) != 0)
        return ::testing::AssertionFailure() << "the child failed (exit status " << WEXITSTATUS(status) << ")";
    return ::testing::AssertionSuccess();
}

} // namespace plugin_test
