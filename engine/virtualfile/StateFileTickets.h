#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

// Orders what is done to one virtual file's chunk state file when rewrites
// and the removal run on different threads: the loop writes it when a file
// is closed or the engine stops, the sync thread after each spaced-out sync
// and when a finished file's data is synced. Each action gets a ticket when
// the loop decides on it; an action whose ticket is older than one already
// carried out is skipped, so an older listing never replaces a newer one and
// never brings back a removed file. Once the file is closed (retired), only
// a removal is still carried out: a rewrite could otherwise land after the
// download was deleted, or after another file took the name.
//
// Threads: issue and retire on the loop's thread; runIfNewest on any.
class StateFileTickets {
public:
    enum Action { REWRITE, REMOVE };

    uint64_t issue() { return ++issued; }
    // Never waits: an action under way may take as long as the disk does.
    void retire() { retired = true; }
    // Runs aWork (under this object's lock, so that two actions never
    // overlap) unless it is out of date; false when skipped.
    bool runIfNewest(uint64_t aTicket, Action aAction, const std::function<void()>& aWork) {
        std::lock_guard<std::mutex> lock(mutex);
        if (aTicket <= carriedOut || (aAction == REWRITE && retired))
            return false;
        carriedOut = aTicket;
        aWork();
        return true;
    }

private:
    uint64_t issued = 0; // loop thread only
    std::mutex mutex;
    uint64_t carriedOut = 0; // guarded by mutex
    std::atomic<bool> retired{false};
};
