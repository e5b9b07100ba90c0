/*
 * Spreads jobs over several job threads by bytes queued and acts as one executor, summing their
 * counts and draining them all together.
 */
#include "virtualfile/DiskJobPool.h"

#include <algorithm>
#include <thread>

#include "virtualfile/DiskJobThread.h"

DiskJobPool::DiskJobPool(Poller& aLoop, size_t aThreads) {
    // An aThreads of 0 still gives one thread, so post always has a thread to index.
    const size_t count = std::max<size_t>(aThreads, 1);
    for (size_t i = 0; i < count; ++i)
        threads.push_back(std::make_unique<DiskJobThread>(aLoop));
}

DiskJobPool::~DiskJobPool() {
    drain();
}

void DiskJobPool::post(Work aWork, Done aDone, uint64_t aBytes) {
    // Starting after the last one chosen spreads equal loads in turn.
    size_t chosen = next;
    uint64_t least = threads[chosen]->queuedBytes();
    // Stops early once a thread with nothing queued is found. Example: next 1, queued {0:5, 1:8,
    // 2:3}: it starts at 8, takes 3 at thread 2, keeps it over 5 at thread 0, and next becomes 0.
    for (size_t step = 1; step < threads.size() && least > 0; ++step) {
        const size_t i = (next + step) % threads.size();
        const uint64_t queued = threads[i]->queuedBytes();
        if (queued < least) {
            least = queued;
            chosen = i;
        }
    }
    next = (chosen + 1) % threads.size();
    threads[chosen]->post(std::move(aWork), std::move(aDone), aBytes);
}

uint64_t DiskJobPool::queuedBytes() const {
    uint64_t bytes = 0;
    for (const auto& thread : threads)
        bytes += thread->queuedBytes();
    return bytes;
}

size_t DiskJobPool::pending() const {
    size_t count = 0;
    for (const auto& thread : threads)
        count += thread->pending();
    return count;
}

void DiskJobPool::drain() {
    // A done run while draining one thread may post to another.
    while (pending() > 0)
        for (const auto& thread : threads)
            thread->drain();
}

size_t DiskJobPool::machineSize() {
    // hardware_concurrency may return 0 when unknown, which still gives 1; 16 processors give 4.
    const size_t processors = std::thread::hardware_concurrency();
    return std::min<size_t>(4, std::max<size_t>(1, processors / 2));
}
