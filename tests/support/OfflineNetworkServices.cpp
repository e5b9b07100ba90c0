// Every engine in this test program finds its hub, its port-check service
// and its internet gateway through stand-ins that answer nothing and send nothing:
// no name look-up and no gateway discovery ever leaves the process, not
// even in tests that run the whole engine. Tests that exercise these paths
// give their objects fakes of their own.
//
// Installed before main, like LoopbackOnlyNetwork.
#include "support/OfflineNetworkServices.h"

#include "UPnPLibrary.h"
#include "clients/portchecker/PortCheckerNameService.h"

namespace {

struct Installer {
    Installer() {
        PortCheckerNameService::setStandard(&offline_test::offlineNameService());
        HostNameService::setStandard(&offline_test::offlineHostNameService());
        UPnPLibrary::setStandard(&offline_test::offlineUPnPLibrary());
    }
};

const Installer installer;

} // namespace

namespace offline_test {

std::string OfflineNameService::lookupHost(const std::string&) {
    ++calls;
    return std::string();
}

std::string OfflineNameService::reverseName(const std::string&) {
    ++calls;
    return std::string();
}

bool OfflineNameService::querySrv(const std::string&, std::string&) {
    ++calls;
    return false;
}

bool OfflineHostNameService::lookupIpv4(const std::string&, uint32_t&) {
    ++calls;
    return false;
}

UPNPDev* OfflineUPnPLibrary::discover(int, int* error) {
    ++calls;
    if (error)
        *error = 0;
    return nullptr;
}

int OfflineUPnPLibrary::getValidIGD(UPNPDev*, UPNPUrls*, IGDdatas*, char*, int) {
    ++calls;
    return 0;
}

int OfflineUPnPLibrary::addPortMapping(const char*, const char*, const char*, const char*, const char*,
                                       const char*, const char*, const char*, const char*) {
    ++calls;
    return -1;
}

void OfflineUPnPLibrary::freeUrls(UPNPUrls*) {}

void OfflineUPnPLibrary::freeDevices(UPNPDev*) {}

OfflineNameService& offlineNameService() {
    static OfflineNameService service;
    return service;
}

OfflineHostNameService& offlineHostNameService() {
    static OfflineHostNameService service;
    return service;
}

OfflineUPnPLibrary& offlineUPnPLibrary() {
    static OfflineUPnPLibrary library;
    return library;
}

} // namespace offline_test
