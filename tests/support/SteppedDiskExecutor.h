#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>

#include "virtualfile/DiskExecutor.h"

// An executor whose jobs wait until the test runs them, one at a time, on
// the thread that calls step (the loop's, as a job's done must run there):
// between two steps the test sees the disk exactly as one job left it, as
// a crash at that moment would.
class SteppedDiskExecutor : public DiskExecutor {
public:
    void post(Work aWork, Done aDone, uint64_t aBytes = 0) override {
        jobs.push_back(Job{std::move(aWork), std::move(aDone), aBytes});
    }
    uint64_t queuedBytes() const override {
        uint64_t bytes = 0;
        for (const Job& job : jobs)
            bytes += job.bytes;
        return bytes;
    }
    size_t pending() const override { return jobs.size(); }
    void drain() override {
        while (step()) {
        }
    }

    // Runs the oldest job's work, then its done; false when none waits.
    bool step() {
        if (jobs.empty())
            return false;
        Job job = std::move(jobs.front());
        jobs.pop_front();
        job.work();
        if (job.done)
            job.done();
        return true;
    }

private:
    struct Job {
        Work work;
        Done done;
        uint64_t bytes;
    };
    std::deque<Job> jobs;
};
