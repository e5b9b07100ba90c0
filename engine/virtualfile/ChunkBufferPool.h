#pragma once

#include <cstdint>
#include <memory>

// Buffers of chunks whose bytes went to the data file, kept for the next
// chunks. A fresh buffer of a few MiB costs a page fault, and the kernel's
// zeroing, for every page on its first fill; at the speed of a loopback
// download that is a large share of the engine's time. Buffers are handed
// out in whole grains, so that pieces of similar size reuse each other's.
//
// Threads: any. A buffer comes back when its last holder lets it go, which
// may be a write job on the write thread.
class ChunkBufferPool {
public:
    // Sizes from one grain on are rounded up to whole grains.
    static constexpr uint64_t GRAIN = 1024 * 1024;
    // Most bytes kept while no chunk uses them.
    static constexpr uint64_t KEPT_LIMIT = 32 * 1024 * 1024;

    // A buffer of at least aSize bytes, contents undefined. Throws
    // std::bad_alloc when memory runs out.
    static std::shared_ptr<uint8_t[]> take(uint64_t aSize);
    // Bytes kept now, for tests.
    static uint64_t keptBytes();

private:
    static void giveBack(uint8_t* aBuffer, uint64_t aCapacity);
};
