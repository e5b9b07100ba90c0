#pragma once

// What the hub client asks of the gateway's port mapping (UPnP): forward a
// port of this machine, the same number outside as inside. This base maps
// nothing and sends nothing on the network, so an engine (or a test) that
// is given no real mapper stays off the gateway. The engine hands the hub
// client its mapper before the hub connection is made; loop thread only.
class PortMapper {
public:
    enum Proto { UDP = 0, TCP = 1 };

    virtual ~PortMapper() = default;

    // leaseSeconds 0: no expiry. True when the gateway took the mapping.
    virtual bool AddRedirect(int port, Proto proto, const char* description, int leaseSeconds) {
        (void)port;
        (void)proto;
        (void)description;
        (void)leaseSeconds;
        return false;
    }
};
