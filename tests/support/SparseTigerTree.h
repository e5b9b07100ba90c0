#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The Tiger tree of a file that is mostly holes, in the time its data takes
// to hash rather than its size: a run of whole 1 KiB leaves that lies in a
// hole reads as zeros, so its subtree is the all-zero subtree of that
// height, computed once. A file system that reports no holes makes the file
// be read in full, with the same result.
class SparseTigerTree {
public:
    static const int64_t LEAF_SIZE = 1024;
    static const size_t HASH_BYTES = 24;

    // Opens the file; ok() tells whether it could.
    explicit SparseTigerTree(const std::string& path);
    ~SparseTigerTree();

    SparseTigerTree(const SparseTigerTree&) = delete;
    SparseTigerTree& operator=(const SparseTigerTree&) = delete;

    bool ok() const { return fd >= 0; }
    int64_t fileSize() const { return size; }

    // The root as 39 base32 characters; empty when the file cannot be read.
    std::string rootBase32();

    // The hashes of the file's blocks of `blockSize` bytes (a power of two
    // times LEAF_SIZE), HASH_BYTES each in file order, the last block
    // possibly short; empty when the file cannot be read.
    std::string blockHashes(int64_t blockSize);

    // One hash in the base32 text of TTHs.
    static std::string base32(const std::string& hash);

private:
    int64_t leafCount() const;
    bool subtree(int64_t first, int64_t count, std::string& hash);
    bool isHole(int64_t begin, int64_t end) const;
    bool readLeaf(int64_t offset, int64_t length, std::string& hash) const;
    const std::string& zeroSubtree(size_t height);

    int fd;
    int64_t size = 0;
    // zeros[h]: the subtree over 2^h leaves of zeros.
    std::vector<std::string> zeros;
};

// Gives the file `size` bytes (holes where nothing was written) and writes
// `bytes` at `offset`. Creates the file when missing; false on any failure.
bool writeIntoSparseFile(const std::string& path, int64_t size, int64_t offset,
                         const std::string& bytes);
