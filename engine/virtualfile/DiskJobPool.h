#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "virtualfile/DiskExecutor.h"

class DiskJobThread;
class Poller;

// A DiskExecutor over several job threads, for work that needs processors
// rather than the disk (hashing pieces as they arrive): each job goes to the
// thread with the fewest bytes queued, so jobs run side by side and their
// dones come back in no particular order between threads.
//
// Threads: as DiskJobThread; the members are called on the loop's thread.
class DiskJobPool : public DiskExecutor {
public:
    // Starts aThreads (at least one) job threads; throws std::system_error
    // when one cannot be started.
    DiskJobPool(Poller& aLoop, size_t aThreads);
    ~DiskJobPool() override;

    DiskJobPool(const DiskJobPool&) = delete;
    DiskJobPool& operator=(const DiskJobPool&) = delete;

    void post(Work aWork, Done aDone, uint64_t aBytes = 0) override;
    uint64_t queuedBytes() const override;
    size_t pending() const override;
    void drain() override;

    size_t threadCount() const { return threads.size(); }
    // Half the machine's processors, 1 to 4: the loop, the write thread and
    // the peers' connections keep the others busy while a download runs.
    static size_t machineSize();

private:
    std::vector<std::unique_ptr<DiskJobThread>> threads;
    size_t next = 0;
};
