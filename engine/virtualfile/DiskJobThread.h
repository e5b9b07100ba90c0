#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class Poller;

// Runs disk jobs (writes of piece data, syncs, state file rewrites) one after
// another on a thread of its own and hands each job's done back to the loop,
// so that a disk that is slow to take data holds up only the jobs queued
// behind it, never the loop.
//
// Threads: post, waitIdle, pending and the destructor are called on the
// loop's thread. A job's work runs on the job thread; its done runs
// afterwards on the loop's thread (as a posted task), unless this object was
// destroyed first. Work must not capture the owner; done may, since it never
// runs after destruction.
//
// Queued work is never dropped: the destructor waits for every job to have
// run (their dones are then dropped). post blocks the loop while more than
// the byte limit is queued, so that data arriving faster than the disk takes
// it waits in the sockets rather than piling up in memory.
class DiskJobThread {
public:
    // aByteLimit: most bytes queued before post waits; 0 never waits.
    DiskJobThread(Poller& aLoop, uint64_t aByteLimit);
    ~DiskJobThread();

    DiskJobThread(const DiskJobThread&) = delete;
    DiskJobThread& operator=(const DiskJobThread&) = delete;

    // Queues a job that carries aBytes of data; aDone may be empty. False
    // (the job dropped, done never runs) when no thread could be started.
    bool post(std::function<void()> aWork, std::function<void()> aDone, uint64_t aBytes = 0);
    // Returns once every job posted so far has run its work; their dones
    // may still be on their way to the loop.
    void waitIdle();
    // Returns once aCondition holds; it is checked now and after each job.
    void waitUntil(const std::function<bool()>& aCondition);
    // Jobs posted whose done has not run yet.
    size_t pending() const;
    // Bytes of the jobs not yet run.
    uint64_t queuedBytes() const;

    // A duplicate of the descriptor for jobs to use: it stays valid, on the
    // same file, whatever the file's owner does meanwhile (close, rename),
    // and is closed when the last job holding it is done. Null when the
    // descriptor cannot be duplicated.
    static std::shared_ptr<const int> shareDescriptor(int aDescriptor);

private:
    struct Shared;
    class Delivery;

    static void serve(std::shared_ptr<Shared> aShared);
    bool startThread();

    std::shared_ptr<Shared> shared;
    std::thread thread;
};
