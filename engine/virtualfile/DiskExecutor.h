#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

// Runs disk jobs (writes of piece data, syncs, state and list file rewrites)
// and reports each one back exactly once, failed or not: every job's work
// runs, then its done runs on the loop thread. Work reports its outcome only
// through what it captured, never by throwing; done is where the loop acts
// on it.
//
// Two executors stand behind this one interface: InlineDiskExecutor runs
// work and done at once, inside post (tests, memory-only use, the engine
// while its loop is not running), and DiskJobThread runs work on a thread of
// its own and hands done back to the loop, so that a disk that is slow, or
// hangs, holds up only the jobs queued behind it.
//
// Threads: every member is called on the loop's thread.
class DiskExecutor {
public:
    typedef std::function<void()> Work;
    typedef std::function<void()> Done;

    virtual ~DiskExecutor() = default;

    // Queues a job that carries aBytes of data; aDone may be empty. Never
    // waits for the disk.
    virtual void post(Work aWork, Done aDone, uint64_t aBytes = 0) = 0;
    // Bytes of the jobs whose work has not run yet.
    virtual uint64_t queuedBytes() const = 0;
    // Jobs posted whose done has not run yet.
    virtual size_t pending() const = 0;
    // Waits until every job posted, and every job their dones post, has run
    // its work, and runs their dones here. For the engine's stop only: it
    // waits as long as the disk does.
    virtual void drain() = 0;
};
