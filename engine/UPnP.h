#pragma once

#include <miniupnpc/miniupnpc.h>

#include "UPnPLibrary.h"
#include "clients/hub/PortMapper.h"

// Asks the internet gateway of the local network to forward the engine's
// client-to-client TCP port and its UDP search port to this machine (same
// port outside and inside), over miniupnpc.
//
// Threads: Init runs on the engine's start-up thread and blocks it for the
// discovery time; AddRedirect runs on the loop thread and blocks it until
// the gateway answers. Used by the hub client only; no locks.
class UPnP : public PortMapper {
public:
    static constexpr int DISCOVERY_MSEC = 500;
    static constexpr int LAN_ADDRESS_SIZE = 64;

    explicit UPnP(UPnPLibrary& aLibrary = UPnPLibrary::standard());
    ~UPnP() override;

    UPnP(const UPnP&) = delete;
    UPnP& operator=(const UPnP&) = delete;

    // Finds a connected gateway; at once true when one was found before.
    bool Init();
    // False without a gateway (nothing is sent) or when it refuses.
    bool AddRedirect(int port, Proto proto, const char* description, int leaseSeconds) override;

    bool isReady() const { return ready; }
    const char* localAddress() const { return lanAddress; }

    // "TCP" for any non-zero value, else "UDP".
    static const char* Proto2Str(int proto);

private:
    UPnPLibrary& library;
    bool ready = false;
    UPNPDev* devices = nullptr;
    UPNPUrls urls{};
    char lanAddress[LAN_ADDRESS_SIZE] = {0};
    IGDdatas data{};
};
