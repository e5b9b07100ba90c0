#pragma once

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>

// The gateway calls UPnP makes, in the shape of miniupnpc 2.2 (API 17):
// discovery, gateway selection, port mapping and the releases of what the
// first two hand out. Discovery sends SSDP multicast on the local network
// and the others talk HTTP to the gateway; each blocks the calling thread.
//
// The engine uses standard(), miniupnpc itself unless a host program
// installs another before the engine starts; test programs install one that
// sends nothing.
class UPnPLibrary {
public:
    virtual ~UPnPLibrary() = default;

    // upnpDiscover: null when nothing answered within delayMs.
    virtual UPNPDev* discover(int delayMs, int* error) = 0;
    // UPNP_GetValidIGD: 1 for a valid connected gateway.
    virtual int getValidIGD(UPNPDev* devices, UPNPUrls* urls, IGDdatas* data, char* lanAddr, int lanAddrLength) = 0;
    // UPNP_AddPortMapping: 0 when the gateway accepted the mapping.
    virtual int addPortMapping(const char* controlUrl, const char* serviceType, const char* externalPort,
                               const char* internalPort, const char* internalClient, const char* description,
                               const char* proto, const char* remoteHost, const char* leaseDuration) = 0;
    virtual void freeUrls(UPNPUrls* urls) = 0;
    virtual void freeDevices(UPNPDev* devices) = 0;

    static UPnPLibrary& standard();
    // Null restores miniupnpc. Not owned; call before the engine starts.
    static void setStandard(UPnPLibrary* library);
};
