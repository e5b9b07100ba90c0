#pragma once

#include <cstdint>

// What the hub client needs of the client-to-client listener (the client
// registered as "DCClient"): the TCP port it is bound to, which active mode
// announces in $ConnectToMe and maps on the gateway. 0 while no listener
// exists. Loop thread only.
class TCPPortSource {
public:
    virtual ~TCPPortSource() = default;
    virtual uint16_t getTCPPort() const = 0;
};
