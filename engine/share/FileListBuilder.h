#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "Thread.h"

// The thread that builds the share's file lists, so that neither the engine
// loop nor the share thread's scans ever wait for a list's XML text or its
// compression. Woken after every change of the share, it runs its build
// (ShareTree::buildFileLists, then the hand-over to the loop) at once when
// it has been idle; changes made after a build's snapshot are taken by the
// next one. When the share changed during a build (a first scan shares
// file after file), it rests as long as that build took before it starts
// the next one, so that it takes about half a core at most.
//
// Threads: begin and end on the owner's thread (the engine loop); wake from
// any thread, with any lock held: it takes only the builder's own mutex,
// and the build runs without it. Runs at the share thread's lowered
// priority.
class FileListBuilder : public Thread {
public:
    // Runs on the builder's thread; gives up early once `stop` is set.
    typedef std::function<void(const std::atomic<bool>& stop)> Build;

    explicit FileListBuilder(Build aBuild);
    ~FileListBuilder() override;

    // Starts the thread, with a build due at once (the share as loaded).
    // Nothing when it runs already.
    void begin();
    // Makes a build due.
    void wake();
    // Called by the build right after its snapshot, with the share's lock
    // held: every change made before is in this build, so none is due
    // until the next change.
    void snapshotTaken();
    // Stops a build under way within a block of its compression and joins
    // the thread. Nothing when it does not run.
    void end();

protected:
    void run() override;

private:
    // With the mutex held: waits until a build is due or the end is asked;
    // false on the end.
    bool waitForWork(std::unique_lock<std::mutex>& lock);
    void buildOnce();

    Build build;
    std::mutex mutex;
    std::condition_variable wakeUp;
    // Guarded by mutex.
    bool due = false;
    bool running = false;
    std::atomic<bool> stopping{false};
};
