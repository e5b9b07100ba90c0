#pragma once

// A listener of the test's own on a loopback address (127.0.0.x), standing
// for a peer the engine connects to. It takes without blocking what the
// engine connected and keeps it open until it goes.

#include <cstdint>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace dc_test {

class PeerListener {
public:
    // ip in host byte order.
    explicit PeerListener(uint32_t anIp) : ip(anIp) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(ip);
        socklen_t len = sizeof(addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && ::listen(fd, 128) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            port = ntohs(addr.sin_port);
    }
    ~PeerListener() {
        for (int accepted : taken)
            ::close(accepted);
        ::close(fd);
    }
    PeerListener(const PeerListener&) = delete;
    PeerListener& operator=(const PeerListener&) = delete;

    // Takes every connection waiting now; how many it has taken so far.
    size_t drain() {
        int accepted;
        while ((accepted = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0)
            taken.push_back(accepted);
        return taken.size();
    }

    int fd;
    uint32_t ip;
    uint16_t port = 0; // 0 when it could not listen
    std::vector<int> taken;
};

} // namespace dc_test
