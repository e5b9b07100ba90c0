#pragma once

#include <string>

// An IPv4 address and port. The address is kept in host byte order; -1 marks
// an address that could not be parsed (which makes 255.255.255.255 unusable
// here, as it is in the system's own parser).
class NetworkAddr {
public:
    NetworkAddr();
    NetworkAddr(const std::string& dotted, unsigned short port);

    int Ip() const { return ip; }
    void Ip(int aIp) { ip = aIp; }
    unsigned short Port() const { return port; }
    void Port(unsigned short aPort) { port = aPort; }

    std::string toStr(bool withPort) const;

private:
    int ip;
    unsigned short port;
};
