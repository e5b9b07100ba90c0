#pragma once

// The name services and gateway library every engine of the test program
// uses unless a test gives its own: nothing resolves, no gateway answers,
// and nothing is sent. They count their calls (any thread).

#include <atomic>
#include <string>

#include "UPnPLibrary.h"
#include "clients/portchecker/PortCheckerNameService.h"
#include "netcore/HostNameService.h"

namespace offline_test {

class OfflineNameService : public PortCheckerNameService {
public:
    std::string lookupHost(const std::string& name) override;
    std::string reverseName(const std::string& ip) override;
    bool querySrv(const std::string& name, std::string& response) override;

    std::atomic<int> calls{0};
};

class OfflineHostNameService : public HostNameService {
public:
    bool lookupIpv4(const std::string& name, uint32_t& ip) override;

    std::atomic<int> calls{0};
};

class OfflineUPnPLibrary : public UPnPLibrary {
public:
    UPNPDev* discover(int delayMs, int* error) override;
    int getValidIGD(UPNPDev* devices, UPNPUrls* urls, IGDdatas* data, char* lanAddr, int lanAddrLength) override;
    int addPortMapping(const char* controlUrl, const char* serviceType, const char* externalPort,
                       const char* internalPort, const char* internalClient, const char* description,
                       const char* proto, const char* remoteHost, const char* leaseDuration) override;
    void freeUrls(UPNPUrls* urls) override;
    void freeDevices(UPNPDev* devices) override;

    std::atomic<int> calls{0};
};

OfflineNameService& offlineNameService();
OfflineHostNameService& offlineHostNameService();
OfflineUPnPLibrary& offlineUPnPLibrary();

} // namespace offline_test
