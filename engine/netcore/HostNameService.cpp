#include "netcore/HostNameService.h"

#include <atomic>
#include <cstring>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

// The system's resolver (getaddrinfo), IPv4 only: the engine connects over
// IPv4.
class SystemHostNameService : public HostNameService {
public:
    bool lookupIpv4(const std::string& name, uint32_t& ip) override {
        addrinfo hints;
        std::memset(&hints, 0, sizeof(hints));
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || !found)
            return false;
        ip = ntohl(reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
        freeaddrinfo(found);
        return true;
    }
};

// Constant-initialised, so a host program may install its service from a
// static initialiser of its own.
std::atomic<HostNameService*> installed{nullptr};

} // namespace

HostNameService& HostNameService::standard() {
    if (HostNameService* service = installed.load())
        return *service;
    static SystemHostNameService system;
    return system;
}

void HostNameService::setStandard(HostNameService* service) {
    installed.store(service);
}
