#pragma once

// A resolver that never answers: every host-name look-up blocks until the
// test calls release() (or the stand-in is installed anew), the way a name
// server that drops every query holds up the system's resolver. Look-ups
// after release() find nothing at once. Counts and records its look-ups
// (any thread).
//
// One process-wide object, so that a look-up thread still blocked in it
// when its engine has gone never touches a destroyed stand-in.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "netcore/HostNameService.h"

namespace offline_test {

class HangingNameService : public HostNameService {
public:
    static HangingNameService& instance();

    // Makes look-ups block again and installs this as the standard service.
    void install();
    // Unblocks every look-up and restores the offline stand-in.
    void release();

    bool lookupIpv4(const std::string& name, uint32_t& ip) override;

    // Look-ups started so far, and how many are blocked now.
    int started() const { return startedCount.load(); }
    int blocked() const;
    std::vector<std::string> names() const;

private:
    HangingNameService() = default;

    mutable std::mutex mutex;
    std::condition_variable released;
    bool hanging = false;          // guarded by mutex
    int waiting = 0;               // guarded by mutex
    std::vector<std::string> seen; // guarded by mutex
    std::atomic<int> startedCount{0};
};

} // namespace offline_test
