/*
 * A single process-wide resolver whose look-ups wait under one mutex: install() raises the hanging
 * flag and installs it, each lookupIpv4 records its name and sleeps on the condition variable, and
 * release() restores the offline service, lowers the flag and wakes all sleepers.
 */
#include "support/HangingNameService.h"

#include "support/OfflineNetworkServices.h"

namespace offline_test {

HangingNameService& HangingNameService::instance() {
    static HangingNameService service;
    return service;
}

void HangingNameService::install() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        hanging = true;
        seen.clear();
    }
    startedCount = 0;
    HostNameService::setStandard(this);
}

void HangingNameService::release() {
    HostNameService::setStandard(&offlineHostNameService());
    {
        std::lock_guard<std::mutex> lock(mutex);
        hanging = false;
    }
    released.notify_all();
}

bool HangingNameService::lookupIpv4(const std::string& name, uint32_t&) {
    std::unique_lock<std::mutex> lock(mutex);
    seen.push_back(name);
    ++startedCount;
    ++waiting;
    // The predicate rides out spurious wake-ups; a look-up returns false, finding nothing, only
    // once the flag is down.
    released.wait(lock, [this] { return !hanging; });
    --waiting;
    return false;
}

int HangingNameService::blocked() const {
    std::lock_guard<std::mutex> lock(mutex);
    return waiting;
}

std::vector<std::string> HangingNameService::names() const {
    std::lock_guard<std::mutex> lock(mutex);
    return seen;
}

} // namespace offline_test
