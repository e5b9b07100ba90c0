#pragma once

// A user of the test hub that shares one file, for tests that run the whole
// road of a download: it answers the engine's TTH search with a $SR (through
// the hub for a passive searcher, by UDP for an active one), answers a
// $RevConnectToMe with a $ConnectToMe to a listener of its own on 127.0.0.1,
// connects out for a $ConnectToMe, and serves $ADCGET from the bytes it
// holds. Every $ADCGET is recorded; answers can be held back.
//
// Threads: one reads the hub, one accepts, one per client-to-client
// connection; all block on their sockets and end when stop() shuts them
// down. The recorded state is guarded by one mutex.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "DCProtokol.h"

namespace download_test {

// One $ADCGET as the source read it.
struct SourceRequest {
    long long start = -1;
    long long bytes = 0;
};

class HubSourcePeer {
public:
    // Answers no request beyond this count until release().
    static const size_t NO_LIMIT = static_cast<size_t>(-1);

    HubSourcePeer(uint16_t aHubPort, std::string aNick, std::string aContent, std::string aTTHText)
        : hubPort(aHubPort), nick(std::move(aNick)), content(std::move(aContent)), tthText(std::move(aTTHText)) {}

    ~HubSourcePeer() { stop(); }

    HubSourcePeer(const HubSourcePeer&) = delete;
    HubSourcePeer& operator=(const HubSourcePeer&) = delete;

    // Logs into the hub and starts answering. False when the hub or the
    // listener could not be reached.
    bool start() {
        listenFd = listenOnLoopback(listenPort);
        hubFd = connectTo(hubPort);
        if (listenFd < 0 || hubFd < 0 || !login())
            return false;
        threads.emplace_back([this] { readHub(); });
        threads.emplace_back([this] { acceptConnections(); });
        return true;
    }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stopping)
                return;
            stopping = true;
            for (int fd : openFds)
                ::shutdown(fd, SHUT_RDWR);
        }
        answerable.notify_all();
        if (hubFd >= 0)
            ::shutdown(hubFd, SHUT_RDWR);
        if (listenFd >= 0)
            ::shutdown(listenFd, SHUT_RDWR);
        for (std::thread& thread : threads)
            thread.join();
        threads.clear();
        std::vector<std::thread> servers;
        {
            std::lock_guard<std::mutex> lock(mutex);
            servers.swap(serving);
        }
        for (std::thread& thread : servers)
            thread.join();
        for (int* fd : {&hubFd, &listenFd})
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
    }

    // Requests past the first `count` (counted over the peer's life) wait
    // until release().
    void answerOnly(size_t count) {
        std::lock_guard<std::mutex> lock(mutex);
        answerLimit = count;
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            answerLimit = NO_LIMIT;
        }
        answerable.notify_all();
    }

    // Each answer waits this long first: a slow source.
    void setPace(std::chrono::milliseconds aPace) {
        std::lock_guard<std::mutex> lock(mutex);
        pace = aPace;
    }

    std::vector<SourceRequest> requests() const {
        std::lock_guard<std::mutex> lock(mutex);
        return received;
    }
    size_t requestCount() const {
        std::lock_guard<std::mutex> lock(mutex);
        return received.size();
    }
    // Payload bytes sent in answers so far.
    uint64_t servedBytes() const { return served.load(); }
    size_t searchesAnswered() const { return searches.load(); }
    // The engine's nick as its search named it (passive), else empty.
    std::string searcher() const {
        std::lock_guard<std::mutex> lock(mutex);
        return engineNick;
    }
    // Requests that were malformed or outside the file.
    size_t badRequests() const { return bad.load(); }
    const std::string& getNick() const { return nick; }

private:
    static sockaddr_in loopback(uint16_t port) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        return addr;
    }

    static int listenOnLoopback(uint16_t& port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = loopback(0);
        socklen_t len = sizeof(addr);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            ::listen(fd, 8) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            if (fd >= 0)
                ::close(fd);
            return -1;
        }
        port = ntohs(addr.sin_port);
        return fd;
    }

    static int connectTo(uint16_t port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = loopback(port);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            if (fd >= 0)
                ::close(fd);
            return -1;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        return fd;
    }

    static bool sendAll(int fd, const std::string& data) {
        size_t done = 0;
        while (done < data.size()) {
            const ssize_t sent = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (sent <= 0)
                return false;
            done += static_cast<size_t>(sent);
        }
        return true;
    }

    // The next command through its "|"; empty once the socket ends. The
    // login waits at most 20 s for each command.
    static std::string nextCommand(int fd, std::string& pending, int limitMs = -1) {
        for (;;) {
            const size_t bar = pending.find('|');
            if (bar != std::string::npos) {
                std::string text = pending.substr(0, bar + 1);
                pending.erase(0, bar + 1);
                return text;
            }
            pollfd pfd{fd, POLLIN, 0};
            if (::poll(&pfd, 1, limitMs) != 1)
                return std::string();
            char buffer[65536];
            const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
            if (got <= 0)
                return std::string();
            pending.append(buffer, static_cast<size_t>(got));
        }
    }

    static bool startsWith(const std::string& text, const std::string& prefix) {
        return text.compare(0, prefix.size(), prefix) == 0;
    }

    bool login() {
        const int limit = 20000;
        std::string lock;
        while (!startsWith(lock, "$Lock "))
            if ((lock = nextCommand(hubFd, hubPending, limit)).empty())
                return false;
        const std::string body = lock.substr(6, lock.size() - 7);
        const std::string key = DCProtokol::Key(body.substr(0, body.find(" Pk=")));
        if (!sendAll(hubFd, key + "$ValidateNick " + nick + "|"))
            return false;
        for (std::string command; command != "$Hello " + nick + "|";)
            if ((command = nextCommand(hubFd, hubPending, limit)).empty())
                return false;
        return sendAll(hubFd, "$MyINFO $ALL " + nick + " <raw V:1,M:A,H:1/0/0,S:3>$ $100\x01$$" +
                                  std::to_string(content.size()) + "$|");
    }

    void readHub() {
        for (;;) {
            const std::string command = nextCommand(hubFd, hubPending);
            if (command.empty())
                return;
            if (startsWith(command, "$Search "))
                answerSearch(command);
            else if (startsWith(command, "$RevConnectToMe "))
                answerRevConnect(command);
            else if (startsWith(command, "$ConnectToMe " + nick + " "))
                connectOut(command);
        }
    }

    std::string result() const {
        return "$SR " + nick + " shared\\" + nick + ".bin\x05" + std::to_string(content.size()) +
               " 3/3\x05TTH:" + tthText + " (127.0.0.1:" + std::to_string(hubPort) + ")";
    }

    // "$Search Hub:<nick> <pattern>|" or "$Search <ip>:<udp port> <pattern>|"
    void answerSearch(const std::string& command) {
        if (command.find("TTH:" + tthText) == std::string::npos)
            return;
        const size_t space = command.find(' ', 8);
        const std::string who = command.substr(8, space - 8);
        if (startsWith(who, "Hub:")) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                engineNick = who.substr(4);
            }
            sendAll(hubFd, result() + "\x05" + who.substr(4) + "|");
        } else {
            const size_t colon = who.find(':');
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            if (colon == std::string::npos || ::inet_pton(AF_INET, who.substr(0, colon).c_str(), &addr.sin_addr) != 1)
                return;
            addr.sin_port = htons(static_cast<uint16_t>(std::stoi(who.substr(colon + 1))));
            const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            const std::string datagram = result() + "|";
            ::sendto(udp, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
            ::close(udp);
        }
        ++searches;
    }

    // "$RevConnectToMe <engine> <us>|"
    void answerRevConnect(const std::string& command) {
        const size_t space = command.find(' ', 16);
        if (space == std::string::npos)
            return;
        const std::string asker = command.substr(16, space - 16);
        sendAll(hubFd, "$ConnectToMe " + asker + " 127.0.0.1:" + std::to_string(listenPort) + "|");
    }

    // "$ConnectToMe <us> <ip>:<port>|"
    void connectOut(const std::string& command) {
        const size_t colon = command.rfind(':');
        if (colon == std::string::npos)
            return;
        const int fd = connectTo(static_cast<uint16_t>(std::stoi(command.substr(colon + 1))));
        if (fd >= 0)
            serve(fd);
    }

    void acceptConnections() {
        for (;;) {
            const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            serve(fd);
        }
    }

    void serve(int fd) {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping) {
            ::close(fd);
            return;
        }
        openFds.push_back(fd);
        serving.emplace_back([this, fd] {
            runConnection(fd);
            std::lock_guard<std::mutex> guard(mutex);
            for (auto it = openFds.begin(); it != openFds.end(); ++it)
                if (*it == fd) {
                    openFds.erase(it);
                    break;
                }
            ::close(fd);
        });
    }

    // The whole opening at once: the engine takes the commands in order.
    void runConnection(int fd) {
        if (!sendAll(fd, "$MyNick " + nick + "|$Lock EXTENDEDPROTOCOLABCABCABCABCABCABC Pk=src|"
                         "$Supports ADCGet TTHF |$Direction Upload 1|$Key src|"))
            return;
        std::string pending;
        for (;;) {
            const std::string command = nextCommand(fd, pending);
            if (command.empty())
                return;
            if (!startsWith(command, "$ADCGET "))
                continue;
            SourceRequest request;
            char tth[64] = {0};
            if (std::sscanf(command.c_str(), "$ADCGET file TTH/%39s %lld %lld|", tth, &request.start,
                            &request.bytes) != 3 ||
                tthText != tth || request.start < 0 || request.bytes <= 0 ||
                static_cast<unsigned long long>(request.start + request.bytes) > content.size()) {
                ++bad;
                return;
            }
            if (!waitAnswerable(request))
                return;
            const std::string answer =
                "$ADCSND file TTH/" + tthText + " " + std::to_string(request.start) + " " +
                std::to_string(request.bytes) + "|" +
                content.substr(static_cast<size_t>(request.start), static_cast<size_t>(request.bytes));
            if (!sendAll(fd, answer))
                return;
            served += static_cast<uint64_t>(request.bytes);
        }
    }

    // Records the request; false when the peer stops before it may answer.
    bool waitAnswerable(const SourceRequest& request) {
        std::unique_lock<std::mutex> lock(mutex);
        received.push_back(request);
        const size_t number = received.size();
        answerable.wait(lock, [&] { return stopping || answerLimit == NO_LIMIT || number <= answerLimit; });
        if (pace.count() > 0)
            answerable.wait_for(lock, pace, [&] { return stopping; });
        return !stopping;
    }

    const uint16_t hubPort;
    const std::string nick;
    const std::string content;
    const std::string tthText;

    int hubFd = -1;
    int listenFd = -1;
    uint16_t listenPort = 0;
    std::string hubPending; // hub thread only (login before it starts)
    std::vector<std::thread> threads;

    mutable std::mutex mutex;
    std::condition_variable answerable;
    bool stopping = false;
    size_t answerLimit = NO_LIMIT;
    std::chrono::milliseconds pace{0};
    std::vector<int> openFds;
    std::vector<std::thread> serving;
    std::vector<SourceRequest> received;
    std::string engineNick;

    std::atomic<uint64_t> served{0};
    std::atomic<size_t> searches{0};
    std::atomic<size_t> bad{0};
};

} // namespace download_test
