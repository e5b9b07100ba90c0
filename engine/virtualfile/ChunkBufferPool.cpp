#include "virtualfile/ChunkBufferPool.h"

std::mutex ChunkBufferPool::mutex;
std::multimap<uint64_t, uint8_t*> ChunkBufferPool::kept;
uint64_t ChunkBufferPool::keptTotal = 0;

std::shared_ptr<uint8_t[]> ChunkBufferPool::take(uint64_t aSize) {
    if (aSize < GRAIN)
        return std::shared_ptr<uint8_t[]>(new uint8_t[aSize]);
    const uint64_t capacity = (aSize + GRAIN - 1) / GRAIN * GRAIN;
    uint8_t* buffer = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto found = kept.find(capacity);
        if (found != kept.end()) {
            buffer = found->second;
            kept.erase(found);
            keptTotal -= capacity;
        }
    }
    if (!buffer)
        buffer = new uint8_t[capacity];
    return std::shared_ptr<uint8_t[]>(buffer,
                                      [capacity](uint8_t* aBuffer) { giveBack(aBuffer, capacity); });
}

void ChunkBufferPool::giveBack(uint8_t* aBuffer, uint64_t aCapacity) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The smallest make room: pieces grow with a source's speed, so
        // the largest sizes are the likely next ones.
        while (keptTotal + aCapacity > KEPT_LIMIT && !kept.empty()) {
            auto smallest = kept.begin();
            keptTotal -= smallest->first;
            delete[] smallest->second;
            kept.erase(smallest);
        }
        if (keptTotal + aCapacity <= KEPT_LIMIT) {
            kept.emplace(aCapacity, aBuffer);
            keptTotal += aCapacity;
            return;
        }
    }
    delete[] aBuffer;
}

uint64_t ChunkBufferPool::keptBytes() {
    std::lock_guard<std::mutex> lock(mutex);
    return keptTotal;
}
