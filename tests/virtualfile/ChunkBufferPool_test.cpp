// Chunk buffers that went to disk serve the next chunks of similar size,
// and no more than the limit is kept unused.

#include "virtualfile/ChunkBufferPool.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

const uint64_t MiB = 1024 * 1024;

} // namespace

TEST(ChunkBufferPoolTest, ABufferComesBackForTheNextChunkOfTheSameGrain) {
    const uint64_t before = ChunkBufferPool::keptBytes();
    uint8_t* first;
    {
        auto buffer = ChunkBufferPool::take(3 * MiB + 5);
        first = buffer.get();
        buffer[3 * MiB + 4] = 1; // the whole size is usable
    }
    EXPECT_EQ(ChunkBufferPool::keptBytes(), before + 4 * MiB);
    // Another size within the same grain gets it; a larger one does not.
    auto again = ChunkBufferPool::take(4 * MiB);
    EXPECT_EQ(again.get(), first);
    auto larger = ChunkBufferPool::take(4 * MiB + 1);
    EXPECT_NE(larger.get(), first);
    // Small buffers are not kept.
    { auto small = ChunkBufferPool::take(64 * 1024); }
    EXPECT_EQ(ChunkBufferPool::keptBytes(), before);
}

TEST(ChunkBufferPoolTest, NoMoreThanTheLimitIsKept) {
    {
        std::vector<std::shared_ptr<uint8_t[]>> held;
        for (uint64_t taken = 0; taken < 2 * ChunkBufferPool::KEPT_LIMIT; taken += 5 * MiB)
            held.push_back(ChunkBufferPool::take(5 * MiB));
    }
    EXPECT_LE(ChunkBufferPool::keptBytes(), ChunkBufferPool::KEPT_LIMIT);
    EXPECT_GT(ChunkBufferPool::keptBytes(), ChunkBufferPool::KEPT_LIMIT - 5 * MiB);
}
