// The test support's Tiger tree of a file with holes must agree with the
// TTH the engine computes by reading every byte, wherever the holes and the
// data lie: for the root, and for each block hash (the root of that block's
// bytes alone).

#include "support/SparseTigerTree.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Path.h"
#include "TTHValue.h"
#include "support/TempDir.h"

namespace {

const int64_t MIB = 1024 * 1024;

// A run of data bytes written at offset. Every byte of the file outside the stretches is a hole.
struct Stretch {
    int64_t offset;
    size_t length;
};

struct SparseCase {
    const char* name;
    int64_t size;
    std::vector<Stretch> data;
};

// Sizes sit at and just past the 1024-byte leaf size and at odd MiB sizes. Data is placed at the
// start, across a 2 MiB boundary, in the last partial leaf and scattered.
const SparseCase CASES[] = {
    {"empty", 0, {}},
    {"one byte", 1, {{0, 1}}},
    {"one zero leaf", 1024, {}},
    {"a leaf and a byte of holes", 1025, {}},
    {"holes only, odd size", 3 * MIB + 17, {}},
    {"data in the first leaves", 2 * MIB + 5, {{0, 3000}}},
    {"data across a power-of-two boundary", 4 * MIB + 1000, {{2 * MIB - 700, 1500}}},
    {"data in the last partial leaf", 4 * MIB + 1000, {{4 * MIB + 10, 990}}},
    {"scattered data",
     5 * MIB + 333,
     {{100, 10}, {MIB + 1023, 2}, {3 * MIB, 4096}, {5 * MIB + 300, 33}}},
};

// A linear congruential generator whose unsigned arithmetic wraps modulo 2^32. Each byte is the
// top 8 bits of the new state, so the same size and seed always give the same bytes.
std::string pseudoRandom(size_t size, uint32_t seed) {
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        seed = seed * 1664525u + 1013904223u;
        byte = static_cast<char>(seed >> 24);
    }
    return bytes;
}

std::string tthOf(const std::string& path) {
    return TTHValue::calculate(Path(path, Path::TYPE_FILE)).toBase32();
}

// The first call creates the file at full size with holes only, then each stretch is written in.
// The seeds 1, 2, 3... give each stretch different bytes.
std::string makeFile(const std::string& path, const SparseCase& sparse) {
    EXPECT_TRUE(writeIntoSparseFile(path, sparse.size, 0, std::string())) << sparse.name;
    uint32_t seed = 0;
    for (const Stretch& stretch : sparse.data)
        EXPECT_TRUE(writeIntoSparseFile(path, sparse.size, stretch.offset,
                                        pseudoRandom(stretch.length, ++seed)))
            << sparse.name;
    return path;
}

// Any failure to open, seek or read the full length gives an empty string. A zero length reads
// nothing and still succeeds.
std::string readRange(const std::string& path, int64_t offset, int64_t length) {
    std::string bytes(static_cast<size_t>(length), '\0');
    FILE* in = std::fopen(path.c_str(), "rb");
    if (!in)
        return std::string();
    const bool read = std::fseek(in, static_cast<long>(offset), SEEK_SET) == 0 &&
                      std::fread(&bytes[0], 1, bytes.size(), in) == bytes.size();
    std::fclose(in);
    return read ? bytes : std::string();
}

TEST(SparseTigerTreeTest, TheRootIsTheTTHOfTheWholeFileRead) {
    TempDir dir;
    for (const SparseCase& sparse : CASES) {
        const std::string path = makeFile(dir.path() + "file", sparse);
        EXPECT_EQ(tthOf(path), SparseTigerTree(path).rootBase32()) << sparse.name;
        std::remove(path.c_str());
    }
}

TEST(SparseTigerTreeTest, EachBlockHashIsTheTTHOfThatBlockAlone) {
    const int64_t blockSizes[] = {1024, 64 * 1024, MIB};
    TempDir dir;
    for (const SparseCase& sparse : CASES) {
        const std::string path = makeFile(dir.path() + "file", sparse);
        SparseTigerTree tree(path);
        for (int64_t blockSize : blockSizes) {
            const std::string hashes = tree.blockHashes(blockSize);
            // Example: 5 MiB + 333 bytes in 1 MiB blocks gives 6 blocks. An empty file still has
            // one block, whose hash is that of empty input.
            const int64_t blocks = sparse.size == 0 ? 1 : (sparse.size + blockSize - 1) / blockSize;
            ASSERT_EQ(static_cast<size_t>(blocks) * SparseTigerTree::HASH_BYTES, hashes.size())
                << sparse.name;
            // A sample of blocks: the first, one in the middle, the last.
            for (int64_t block : {int64_t(0), blocks / 2, blocks - 1}) {
                const int64_t offset = block * blockSize;
                const std::string part = dir.path() + "block";
                // The part file is first emptied, then filled with the block's bytes. The last
                // block is shorter: 4 MiB + 1000 in 1 MiB blocks leaves 1000 bytes for block 4.
                ASSERT_TRUE(writeIntoSparseFile(part, 0, 0, std::string()));
                ASSERT_TRUE(writeIntoSparseFile(
                    part, std::min(blockSize, sparse.size - offset), 0,
                    readRange(path, offset, std::min(blockSize, sparse.size - offset))));
                EXPECT_EQ(tthOf(part), SparseTigerTree::base32(hashes.substr(
                                           static_cast<size_t>(block) * SparseTigerTree::HASH_BYTES,
                                           SparseTigerTree::HASH_BYTES)))
                    << sparse.name << " block " << block << " of " << blockSize;
                std::remove(part.c_str());
            }
        }
        std::remove(path.c_str());
    }
}

// A file that cannot be read yields ok() false and empty strings for both the root and the block
// hashes.
TEST(SparseTigerTreeTest, AnUnreadableFileHasNoTree) {
    TempDir dir;
    SparseTigerTree tree(dir.path() + "missing");
    EXPECT_FALSE(tree.ok());
    EXPECT_EQ("", tree.rootBase32());
    EXPECT_EQ("", tree.blockHashes(1024));
}

} // namespace
