#pragma once

#include <atomic>
#include <memory>
#include <utility>

#include "support/ThreadGate.h"
#include "virtualfile/DiskExecutor.h"

// Wraps an executor so that a test can hold its jobs: while a gate is set,
// each job's work first waits at it on the executor's thread. Loop thread
// for every member, as for any executor.
class HeldDiskExecutor : public DiskExecutor {
public:
    explicit HeldDiskExecutor(std::unique_ptr<DiskExecutor> aInner) : inner(std::move(aInner)) {}

    // Jobs posted from now on wait at aGate (null: they run freely).
    void holdAt(std::shared_ptr<ThreadGate> aGate) { gate = std::move(aGate); }

    void post(Work aWork, Done aDone, uint64_t aBytes = 0) override {
        std::shared_ptr<ThreadGate> held = gate;
        if (!held) {
            inner->post(std::move(aWork), std::move(aDone), aBytes);
            return;
        }
        inner->post(
            [held, work = std::move(aWork)] {
                held->pass();
                work();
            },
            std::move(aDone), aBytes);
    }
    uint64_t queuedBytes() const override { return inner->queuedBytes(); }
    size_t pending() const override { return inner->pending(); }
    void drain() override { inner->drain(); }

private:
    std::unique_ptr<DiskExecutor> inner;
    std::shared_ptr<ThreadGate> gate;
};
