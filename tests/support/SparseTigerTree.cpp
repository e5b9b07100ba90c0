/*
 * Computes a file's Tiger tree hash with rhash: leaves of LEAF_SIZE bytes are hashed after a 0
 * byte, and inner nodes over their two children's hashes after a 1 byte. A power-of-two run of
 * leaves that SEEK_DATA shows as all hole takes a cached all-zero subtree hash, so a large sparse
 * file needs few reads. rootBase32 gives the root in base32, and blockHashes the raw roots of
 * fixed-size blocks joined together.
 */
#include "support/SparseTigerTree.h"

#include <fcntl.h>
#include <rhash.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

namespace {

std::string tiger(char prefix, const std::string& data) {
    static std::once_flag initialized;
    // call_once runs the library setup exactly once, even when several threads hash.
    std::call_once(initialized, [] { rhash_library_init(); });
    const std::string message = prefix + data;
    unsigned char digest[SparseTigerTree::HASH_BYTES];
    rhash_msg(RHASH_TIGER, message.data(), message.size(), digest);
    return std::string(reinterpret_cast<const char*>(digest), sizeof(digest));
}

std::string leafHash(const std::string& bytes) {
    return tiger('\0', bytes);
}
std::string nodeHash(const std::string& left, const std::string& right) {
    return tiger('\1', left + right);
}

bool isPowerOfTwo(int64_t count) {
    return count > 0 && (count & (count - 1)) == 0;
}

// The smallest h with 2^h ≥ count: 1 gives 0, 4 gives 2, 5 gives 3.
size_t heightOf(int64_t count) {
    size_t height = 0;
    while ((int64_t(1) << height) < count)
        ++height;
    return height;
}

} // namespace

std::string SparseTigerTree::base32(const std::string& hash) {
    // Any input that is not exactly HASH_BYTES long gives an empty string.
    if (hash.size() != HASH_BYTES)
        return std::string();
    // 24 bytes make 39 characters, and the terminator.
    char text[40] = {};
    rhash_print_bytes(text, reinterpret_cast<const unsigned char*>(hash.data()), hash.size(),
                      RHPR_BASE32 | RHPR_UPPERCASE);
    return text;
}

SparseTigerTree::SparseTigerTree(const std::string& path)
    : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    struct stat info;
    // On an open or fstat failure the descriptor is closed and fd set to -1, with size left
    // untouched.
    if (fd >= 0 && ::fstat(fd, &info) == 0) {
        size = info.st_size;
        return;
    }
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

SparseTigerTree::~SparseTigerTree() {
    if (fd >= 0)
        ::close(fd);
}

// An empty file has one empty leaf.
int64_t SparseTigerTree::leafCount() const {
    // Rounds up: a size of 2*LEAF_SIZE+1 gives 3 leaves.
    return size == 0 ? 1 : (size + LEAF_SIZE - 1) / LEAF_SIZE;
}

std::string SparseTigerTree::rootBase32() {
    std::string root;
    return ok() && subtree(0, leafCount(), root) ? base32(root) : std::string();
}

std::string SparseTigerTree::blockHashes(int64_t blockSize) {
    // blockSize must be a power-of-two multiple of LEAF_SIZE. With 4 leaves per block and 10
    // leaves, the blocks hold 4, 4 and 2 leaves, and each adds HASH_BYTES.
    const int64_t leavesPerBlock = blockSize / LEAF_SIZE;
    if (!ok() || !isPowerOfTwo(leavesPerBlock) || leavesPerBlock * LEAF_SIZE != blockSize)
        return std::string();
    const int64_t leaves = leafCount();
    std::string hashes;
    for (int64_t first = 0; first < leaves; first += leavesPerBlock) {
        std::string hash;
        if (!subtree(first, std::min(leavesPerBlock, leaves - first), hash))
            return std::string();
        hashes += hash;
    }
    return hashes;
}

// The hash over `count` leaves from `first`, split as the tree pairs them:
// the left part is the largest power of two below `count`.
bool SparseTigerTree::subtree(int64_t first, int64_t count, std::string& hash) {
    const int64_t begin = first * LEAF_SIZE;
    const int64_t end = (first + count) * LEAF_SIZE;
    // The shortcut takes only power-of-two runs lying fully inside the file, because a run that
    // reaches past size holds the short last leaf, whose hash is not a zero leaf's.
    if (end <= size && isPowerOfTwo(count) && isHole(begin, end)) {
        hash = zeroSubtree(heightOf(count));
        return true;
    }
    // The last leaf is cut at size; an empty file reads 0 bytes and hashes the empty leaf.
    if (count == 1)
        return readLeaf(begin, std::min(end, size) - begin, hash);
    // The largest power of two below count: 5 gives 4, 3 gives 2, 2 gives 1.
    int64_t left = 1;
    while (left * 2 < count)
        left *= 2;
    std::string leftHash, rightHash;
    if (!subtree(first, left, leftHash) || !subtree(first + left, count - left, rightHash))
        return false;
    hash = nodeHash(leftHash, rightHash);
    return true;
}

// True when no data lies in [begin, end).
bool SparseTigerTree::isHole(int64_t begin, int64_t end) const {
    // ENXIO means no data at or after begin, so the rest is a hole; any other error answers false,
    // and the bytes are read instead.
    const off_t data = ::lseek(fd, static_cast<off_t>(begin), SEEK_DATA);
    if (data < 0)
        return errno == ENXIO;
    return data >= end;
}

bool SparseTigerTree::readLeaf(int64_t offset, int64_t length, std::string& hash) const {
    std::string bytes(static_cast<size_t>(length), '\0');
    size_t done = 0;
    // Retries on EINTR and continues after short reads; a read of 0 (end of file) fails.
    while (done < bytes.size()) {
        const ssize_t got =
            ::pread(fd, &bytes[done], bytes.size() - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += static_cast<size_t>(got);
    }
    hash = leafHash(bytes);
    return true;
}

// zeros[h] is the hash of an all-zero subtree of height h, each level built by pairing the one
// below with itself; the list grows on demand and is kept for later calls.
const std::string& SparseTigerTree::zeroSubtree(size_t height) {
    if (zeros.empty())
        zeros.push_back(leafHash(std::string(LEAF_SIZE, '\0')));
    while (zeros.size() <= height)
        zeros.push_back(nodeHash(zeros.back(), zeros.back()));
    return zeros[height];
}

bool writeIntoSparseFile(const std::string& path, int64_t size, int64_t offset,
                         const std::string& bytes) {
    // No O_TRUNC: existing data stays, and ftruncate then sets the length, growing the file with a
    // hole or cutting it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool written = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    size_t done = 0;
    while (written && done < bytes.size()) {
        const ssize_t put = ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                                     static_cast<off_t>(offset + done));
        if (put < 0 && errno == EINTR)
            continue;
        // A pwrite of 0 bytes, like an error, ends the loop as a failure.
        written = put > 0;
        if (written)
            done += static_cast<size_t>(put);
    }
    return ::close(fd) == 0 && written;
}
