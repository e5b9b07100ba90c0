#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "virtualfile/DiskExecutor.h"

class Poller;

// A DiskExecutor with a thread of its own: jobs' work runs there one after
// another in the order posted; finished jobs' dones go back to the loop in
// that order, several per wake-up of the loop.
//
// Threads: the members are called on the loop's thread; work runs on the
// job thread. Work must not capture the owner; done may: it runs only on
// the loop thread, and never after this object is gone (the destructor
// drains). Nothing posted is ever dropped.
class DiskJobThread : public DiskExecutor {
public:
    // Starts the job thread; throws std::system_error when it cannot.
    explicit DiskJobThread(Poller& aLoop);
    ~DiskJobThread() override;

    DiskJobThread(const DiskJobThread&) = delete;
    DiskJobThread& operator=(const DiskJobThread&) = delete;

    void post(Work aWork, Done aDone, uint64_t aBytes = 0) override;
    uint64_t queuedBytes() const override;
    size_t pending() const override;
    void drain() override;

    // A duplicate of the descriptor for jobs to use: it stays valid, on the
    // same file, whatever the file's owner does meanwhile (close, rename),
    // and is closed when the last job holding it is done. Null when the
    // descriptor cannot be duplicated.
    static std::shared_ptr<const int> shareDescriptor(int aDescriptor);

private:
    struct Shared;
    class Delivery;

    static void serve(std::shared_ptr<Shared> aShared);
    // Runs the dones of jobs that have finished, here; false when there were none.
    static bool deliver(const std::shared_ptr<Shared>& aShared);

    std::shared_ptr<Shared> shared;
    std::thread thread;
};
