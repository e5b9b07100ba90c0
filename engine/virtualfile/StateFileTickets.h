#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

// Orders what is done to one TTH's chunk state file when its loads, rewrites
// and removal are decided on the loop and carried out later, on the sync
// thread. Each action gets a ticket when the loop decides on it; an action
// whose ticket is older than one already carried out is skipped, so an older
// listing never replaces a newer one, never brings back a removed file, and
// never lands after a newer file of the TTH has loaded the state file (that
// file owns it from then on). Every file of one TTH, also one still closing
// beside a new one, shares one object (DiskJobs::ticketsFor).
//
// Threads: issue on the loop's thread; runIfNewest on any.
class StateFileTickets {
public:
    uint64_t issue() { return ++issued; }
    // Runs aWork (under this object's lock, so that two actions never
    // overlap) unless it is out of date; false when skipped.
    bool runIfNewest(uint64_t aTicket, const std::function<void()>& aWork) {
        std::lock_guard<std::mutex> lock(mutex);
        if (aTicket <= carriedOut)
            return false;
        carriedOut = aTicket;
        aWork();
        return true;
    }

private:
    uint64_t issued = 0; // loop thread only
    std::mutex mutex;
    uint64_t carriedOut = 0; // guarded by mutex
};
