#include "virtualfile/ChunkBufferPool.h"

#include <map>
#include <mutex>

namespace {

struct Kept {
    std::mutex mutex;
    // Kept buffers by capacity; guarded by mutex.
    std::multimap<uint64_t, uint8_t*> buffers;
    uint64_t total = 0;
};

// Never destroyed: a buffer may come back while other static objects go at
// exit; the kept ones stay reachable from here until the process ends.
Kept& kept() {
    static Kept* const instance = new Kept;
    return *instance;
}

} // namespace

std::shared_ptr<uint8_t[]> ChunkBufferPool::take(uint64_t aSize) {
    if (aSize < GRAIN)
        return std::shared_ptr<uint8_t[]>(new uint8_t[aSize]);
    const uint64_t capacity = (aSize + GRAIN - 1) / GRAIN * GRAIN;
    uint8_t* buffer = nullptr;
    {
        Kept& pool = kept();
        std::lock_guard<std::mutex> lock(pool.mutex);
        auto found = pool.buffers.find(capacity);
        if (found != pool.buffers.end()) {
            buffer = found->second;
            pool.buffers.erase(found);
            pool.total -= capacity;
        }
    }
    if (!buffer)
        buffer = new uint8_t[capacity];
    return std::shared_ptr<uint8_t[]>(buffer,
                                      [capacity](uint8_t* aBuffer) { giveBack(aBuffer, capacity); });
}

void ChunkBufferPool::giveBack(uint8_t* aBuffer, uint64_t aCapacity) {
    {
        Kept& pool = kept();
        std::lock_guard<std::mutex> lock(pool.mutex);
        // The smallest make room: pieces grow with a source's speed, so
        // the largest sizes are the likely next ones.
        while (pool.total + aCapacity > KEPT_LIMIT && !pool.buffers.empty()) {
            auto smallest = pool.buffers.begin();
            pool.total -= smallest->first;
            delete[] smallest->second;
            pool.buffers.erase(smallest);
        }
        if (pool.total + aCapacity <= KEPT_LIMIT) {
            pool.buffers.emplace(aCapacity, aBuffer);
            pool.total += aCapacity;
            return;
        }
    }
    delete[] aBuffer;
}

uint64_t ChunkBufferPool::keptBytes() {
    Kept& pool = kept();
    std::lock_guard<std::mutex> lock(pool.mutex);
    return pool.total;
}
