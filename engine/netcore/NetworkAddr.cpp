/*
 * Converts between dotted IPv4 text and the host-order int kept in NetworkAddr, using inet_addr
 * and inet_ntop.
 */
#include "netcore/NetworkAddr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "netcore/str.h"

NetworkAddr::NetworkAddr() : ip(0), port(0) {}

NetworkAddr::NetworkAddr(const std::string& dotted, unsigned short aPort) : port(aPort) {
    in_addr_t addr = ::inet_addr(dotted.c_str());
    // inet_addr returns INADDR_NONE both on failure and for 255.255.255.255. Either is stored as
    // -1.
    ip = (addr == INADDR_NONE) ? -1 : static_cast<int>(ntohl(addr));
}

std::string NetworkAddr::toStr(bool withPort) const {
    in_addr addr;
    addr.s_addr = htonl(static_cast<uint32_t>(ip));
    char buf[INET_ADDRSTRLEN] = {0};
    ::inet_ntop(AF_INET, &addr, buf, sizeof(buf));
    std::string text(buf);
    if (withPort)
        text += ":" + str::toStr(port);
    return text;
}
