#pragma once

#include <functional>
#include <string>

#include "netcore/LookupThread.h"

class Poller;

// Syncs data files (fdatasync) one after another on a thread of its own and
// hands each outcome back to the loop, so that a disk that takes long to
// sync holds up only the chunk state save waiting for it, never the loop.
//
// Threads: sync and the destructor are called on the loop's thread; the
// sync itself runs on the sync thread, its done afterwards on the loop's
// thread, unless this object was destroyed first. A sync works on a
// duplicate of the descriptor it is given, so the file it belongs to may be
// closed, renamed or deleted meanwhile.
class DataSyncThread {
public:
    // The outcome: an empty text when the data reached the disk, else why not.
    typedef std::function<void(const std::string& aError)> Done;

    explicit DataSyncThread(Poller& aLoop);

    DataSyncThread(const DataSyncThread&) = delete;
    DataSyncThread& operator=(const DataSyncThread&) = delete;

    // False (aDone never runs) when the sync could not be queued.
    bool sync(int aDescriptor, Done aDone);
    // Syncs queued or running whose done has not run yet.
    size_t pending() const { return worker.pending(); }

    // For tests: runs on the sync thread before each sync (to hold it, or to
    // note when it happens). Set and cleared while no sync is queued.
    static void setBeforeSyncHook(std::function<void()> aHook);

private:
    LookupThread worker;
};
