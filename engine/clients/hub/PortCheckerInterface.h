#pragma once

#include <cstdint>
#include <string>

// The calls the hub client and the UDP socket make into the port checker,
// the client registered as "PortChecker" that decides between active and
// passive mode. They find it by that name and use it only when it offers
// this interface; loop thread only.
class PortCheckerInterface {
public:
    virtual ~PortCheckerInterface() = default;

    // The address the hub reported for this engine (dotted IPv4).
    virtual void setExternalIp(const std::string& ip) = 0;
    virtual void checkTcpPort(uint16_t port) = 0;
    virtual void checkUdpPort(uint16_t port) = 0;
    // The data of a $PC datagram; "empty" when it carried none.
    virtual void returnedUdpData(const std::string& data) = 0;
};
