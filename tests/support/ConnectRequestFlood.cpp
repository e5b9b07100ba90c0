#include "support/ConnectRequestFlood.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace nmdc_test {

namespace {

// A port nothing listens on: one the kernel hands out, released at once.
uint16_t closedLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(addr);
    uint16_t port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0)
        port = ntohs(addr.sin_port);
    if (fd >= 0)
        ::close(fd);
    return port;
}

} // namespace

ConnectRequestFlood::ConnectRequestFlood(uint16_t aHubPort, const Options& anOptions)
    : hubPort(aHubPort), options(anOptions) {}

ConnectRequestFlood::~ConnectRequestFlood() {
    stop();
}

bool ConnectRequestFlood::start() {
    closedPort = closedLoopbackPort();
    if (closedPort == 0)
        return false;
    for (int i = 0; i < options.users; ++i) {
        users.push_back(std::make_unique<RawUser>(hubPort, options.nickPrefix + std::to_string(i + 1)));
        if (!users.back()->login())
            return false;
    }
    sender = std::thread([this] { run(); });
    return true;
}

void ConnectRequestFlood::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    stopped.notify_all();
    if (sender.joinable())
        sender.join();
}

bool ConnectRequestFlood::waitSent(size_t count, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock<std::mutex> lock(mutex);
    while (sentCount.load() < count && !stopping) {
        if (stopped.wait_until(lock, deadline) == std::cv_status::timeout)
            return sentCount.load() >= count;
    }
    return sentCount.load() >= count;
}

// Requests go out on a schedule of their own: one every 1 / perSecond
// seconds from the start, so a late wake-up sends the ones it missed at
// once and the rate holds on a busy machine.
void ConnectRequestFlood::run() {
    const auto begin = std::chrono::steady_clock::now();
    const auto end = begin + options.longest;
    const std::chrono::duration<double> interval(1.0 / options.perSecond);
    std::unique_lock<std::mutex> lock(mutex);
    size_t next = 0;
    while (!stopping) {
        const auto due = begin + std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval * next);
        if (due >= end)
            break;
        if (stopped.wait_until(lock, due, [this] { return stopping; }))
            break;
        RawUser& user = *users[next % users.size()];
        const std::string address = "127.0.5." + std::to_string(next % users.size() + 1) + ":" +
                                    std::to_string(closedPort);
        lock.unlock();
        const bool ok = user.send("$ConnectToMe " + options.targetNick + " " + address + "|");
        lock.lock();
        if (!ok)
            break;
        ++next;
        sentCount.store(next);
        stopped.notify_all();
    }
}

} // namespace nmdc_test
