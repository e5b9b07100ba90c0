/*
 * Implements UPnPLibrary over the linked miniupnpc library. Each override is one direct call to
 * the miniupnpc function of the same purpose, and the object has no members of its own.
 */
#pragma once

#include "UPnPLibrary.h"

// The gateway calls through miniupnpc 2.2.4 (API 17). Stateless.
class MiniUPnPcLibrary : public UPnPLibrary {
public:
    UPNPDev* discover(int delayMs, int* error) override;
    int getValidIGD(UPNPDev* devices, UPNPUrls* urls, IGDdatas* data, char* lanAddr, int lanAddrLength) override;
    int addPortMapping(const char* controlUrl, const char* serviceType, const char* externalPort,
                       const char* internalPort, const char* internalClient, const char* description,
                       const char* proto, const char* remoteHost, const char* leaseDuration) override;
    void freeUrls(UPNPUrls* urls) override;
    void freeDevices(UPNPDev* devices) override;
};
