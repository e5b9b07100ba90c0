/*
 * Holds the write, sync and hash executors, switching between inline and threaded ones only after
 * a drain, and hands out one tickets object per TTH through weak references.
 */
#include "virtualfile/DiskJobs.h"

#include <iterator>

#include "virtualfile/DiskJobPool.h"
#include "virtualfile/DiskJobThread.h"
#include "virtualfile/StateFileTickets.h"

DiskJobs::~DiskJobs() {
    stopThreads();
}

void DiskJobs::startThreads(Poller& aLoop) {
    // Starting again drains and drops the old threads first.
    stopThreads();
    useExecutors(std::make_unique<DiskJobThread>(aLoop), std::make_unique<DiskJobThread>(aLoop),
                 std::make_unique<DiskJobPool>(aLoop, DiskJobPool::machineSize()));
}

void DiskJobs::useExecutors(std::unique_ptr<DiskExecutor> aWrites,
                            std::unique_ptr<DiskExecutor> aSyncs,
                            std::unique_ptr<DiskExecutor> aHashes) {
    writeExecutor = std::move(aWrites);
    syncExecutor = std::move(aSyncs);
    hashExecutor = std::move(aHashes);
}

void DiskJobs::drain() {
    // A write's done may queue a sync, and a sync's done a write (a file
    // reopened), or a hash: until none has anything left.
    while (pending() > 0) {
        if (writeExecutor)
            writeExecutor->drain();
        if (hashExecutor)
            hashExecutor->drain();
        if (syncExecutor)
            syncExecutor->drain();
    }
}

void DiskJobs::stopThreads() {
    drain();
    // Reset only after the drain, so the destructors find nothing pending; writes(), syncs() and
    // hashes() then fall back to the inline executor.
    writeExecutor.reset();
    hashExecutor.reset();
    syncExecutor.reset();
}

size_t DiskJobs::pending() const {
    return (writeExecutor ? writeExecutor->pending() : 0) +
           (syncExecutor ? syncExecutor->pending() : 0) +
           (hashExecutor ? hashExecutor->pending() : 0);
}

std::shared_ptr<StateFileTickets> DiskJobs::ticketsFor(const TTHValue& aTTH) {
    // Entries whose tickets nobody holds are pruned on each lookup, so the map keeps only TTHs
    // still in use.
    for (auto it = tickets.begin(); it != tickets.end();)
        it = it->second.expired() ? tickets.erase(it) : std::next(it);
    // For a new TTH, operator[] adds an empty weak entry; lock gives null for it as for an expired
    // one, so a fresh object is made and stored.
    std::shared_ptr<StateFileTickets> found = tickets[aTTH].lock();
    if (!found) {
        found = std::make_shared<StateFileTickets>();
        tickets[aTTH] = found;
    }
    return found;
}
