#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

class Poller;

// Runs blocking look-ups (host names, reverse names, DNS queries) one after
// another on a thread of its own and hands each result back to a loop, so
// that a resolver that answers slowly, or never, holds up only the look-ups
// queued behind it and never the loop.
//
// Threads: post, cancel and the destructor are called on the loop's thread.
// A job's work runs on the look-up thread; its done runs afterwards on the
// loop's thread (as a posted task), unless the job was cancelled or this
// object destroyed first. Work and done share their result through what
// they capture; work must not capture the owner (it may outlive it), done
// may, since it never runs after cancel or destruction.
//
// The thread starts with the first job. The destructor waits a short while
// for a look-up in progress and joins the thread; a look-up still blocked
// after that (a resolver that does not answer) is left to finish on the
// detached thread, which then drops its result and ends without touching
// the loop or the owner.
class LookupThread {
public:
    using Id = uint64_t;

    // How long the destructor waits for a look-up in progress.
    static constexpr long JOIN_WAIT_MSEC = 200;

    explicit LookupThread(Poller& loop);
    ~LookupThread();

    LookupThread(const LookupThread&) = delete;
    LookupThread& operator=(const LookupThread&) = delete;

    // Queues a job; its id serves cancel. 0 when no thread could be started
    // (the job is dropped and done never runs).
    Id post(std::function<void()> work, std::function<void()> done);
    // done of that job will not run; work already running is not stopped.
    void cancel(Id id);
    // Jobs posted and neither delivered nor cancelled yet.
    size_t pending() const;

private:
    struct Shared;
    class Delivery;

    static void serve(std::shared_ptr<Shared> shared);
    bool startThread();

    std::shared_ptr<Shared> shared;
    std::thread thread;
};
