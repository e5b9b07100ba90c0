#include "clients/portchecker/PortCheckerNameService.h"

#include <atomic>

#include "clients/portchecker/SystemNameService.h"

namespace {

// Constant-initialised, so a host program may install its service from a
// static initialiser of its own.
std::atomic<PortCheckerNameService*> installed{nullptr};

} // namespace

PortCheckerNameService& PortCheckerNameService::standard() {
    if (PortCheckerNameService* service = installed.load())
        return *service;
    static SystemNameService system;
    return system;
}

void PortCheckerNameService::setStandard(PortCheckerNameService* service) {
    installed.store(service);
}
