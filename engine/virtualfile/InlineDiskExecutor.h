#pragma once

#include "virtualfile/DiskExecutor.h"

// Runs each job's work and then its done at once, on the caller's thread:
// the same outcomes as the disk threads give, without the threads.
class InlineDiskExecutor : public DiskExecutor {
public:
    void post(Work aWork, Done aDone, uint64_t aBytes = 0) override;
    uint64_t queuedBytes() const override { return 0; }
    size_t pending() const override { return 0; }
    void drain() override {}
};
