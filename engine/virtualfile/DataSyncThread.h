#pragma once

#include <functional>
#include <memory>
#include <string>

#include "virtualfile/DiskJobThread.h"

class Poller;

// Syncs data files (fdatasync) one after another on a thread of its own,
// each followed by what depends on the data being on disk (a chunk state
// file's rewrite or removal), and hands each outcome back to the loop, so
// that a disk that takes long to sync never holds up the loop.
//
// Threads: sync, waitIdle and the destructor are called on the loop's
// thread; the sync and its follow-up run on the sync thread, its done
// afterwards on the loop's thread, unless this object was destroyed first.
// The destructor waits for every queued sync.
class DataSyncThread {
public:
    // The outcome: an empty text when the data reached the disk (and the
    // follow-up succeeded), else why not.
    typedef std::function<void(const std::string& aError)> Done;
    // Runs on the sync thread after a sync that succeeded; returns an error
    // text, empty on success.
    typedef std::function<std::string()> AfterSync;

    explicit DataSyncThread(Poller& aLoop);

    DataSyncThread(const DataSyncThread&) = delete;
    DataSyncThread& operator=(const DataSyncThread&) = delete;

    // aDescriptor comes from DiskJobThread::shareDescriptor. False (aDone
    // never runs) when the sync could not be queued.
    bool sync(std::shared_ptr<const int> aDescriptor, AfterSync aThen, Done aDone);
    // Runs aWork on the sync thread after everything queued before it; its
    // text (an error, empty on success) reaches aDone on the loop thread.
    bool run(AfterSync aWork, Done aDone);
    // Returns once every queued sync and its follow-up have run.
    void waitIdle() { worker.waitIdle(); }
    // Syncs queued or running whose done has not run yet.
    size_t pending() const { return worker.pending(); }

    // For tests: runs on the sync thread before each sync (to hold it, or to
    // note when it happens). Set and cleared while no sync is queued.
    static void setBeforeSyncHook(std::function<void()> aHook);

private:
    DiskJobThread worker;
};
