#pragma once

class NetworkAddr;

// What the hub connection needs of the client-to-client side (the client
// registered as "DCClient") to follow a $ConnectToMe: start a connection to
// the peer's address. The peer side decides whether it may (its caps and
// the rate it follows such requests at); a refused or failed connect is
// dropped silently. Loop thread only.
class PeerConnector {
public:
    virtual ~PeerConnector() = default;
    // True when a connect was started.
    virtual bool connectToPeer(const NetworkAddr& peer) = 0;
};
