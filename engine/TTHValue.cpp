/*
 * Computes the Tiger tree hash root of a file with the rhash library and wraps it as a TTHValue.
 * Each calculate overload passes a lambda to calculateStoppable, which turns the HashOutcome of
 * computeRoot (open by path) or computeRootOfOpen (check and rewind an open file) into a value or
 * a TTHValueException. computeRootOf hashes exactly the size fstat reported, through hashStream,
 * and prints the root as base32.
 */
#include "TTHValue.h"

#include <fcntl.h>
#include <rhash.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "File.h"
#include "Path.h"
#include "TTHValueException.h"

namespace {

// Large enough that read() calls are rare next to the hashing work; fixed, so
// memory stays flat whatever the file size.
const size_t READ_BLOCK_SIZE = 256 * 1024;

// A Tiger root is 192 bits; at 5 bits per base32 character that is 38.4, rounded up to the 39
// characters of TEXT_LENGTH.
const size_t TTH_ROOT_BYTES = 24;

struct RhashFree {
    void operator()(rhash_context* aContext) const { rhash_free(aContext); }
};
using RhashContext = std::unique_ptr<rhash_context, RhashFree>;

// A regular file off the pseudo file systems; its size then.
bool isHashable(int aFd, uint64_t& aSize) {
    struct stat info;
    if (::fstat(aFd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0)
        return false;
    if (File::isOnPseudoFileSystem(aFd))
        return false;
    aSize = static_cast<uint64_t>(info.st_size);
    ::posix_fadvise(aFd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return true;
}

ssize_t readRetryingInterrupts(int aFd, unsigned char* aBuffer, size_t aSize) {
    // Retries only reads cut short by a signal; an error or end of file goes back to the caller as
    // it is.
    ssize_t got;
    do {
        got = ::read(aFd, aBuffer, aSize);
    } while (got < 0 && errno == EINTR);
    return got;
}

enum HashOutcome { HASHED, FAILED, STOPPED };

// Exactly aSize bytes: the end of the file before them is a failure (the
// file shrank while it was read), bytes after them are not read.
HashOutcome hashStream(int aFd, uint64_t aSize, rhash_context* aContext,
                       const std::atomic<bool>* aStop) {
    std::vector<unsigned char> buffer(READ_BLOCK_SIZE);
    uint64_t left = aSize;
    while (left > 0) {
        // Looked at before each block, so a stop takes effect within one 256 KiB read; a file of
        // size 0 hashes without the flag being read.
        if (aStop && aStop->load(std::memory_order_relaxed))
            return STOPPED;
        // A 600 KiB file is read as 256, 256 and 88 KiB when each read is full; a short read just
        // makes another pass.
        const size_t want = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
        ssize_t got = readRetryingInterrupts(aFd, buffer.data(), want);
        if (got <= 0)
            return FAILED;
        if (rhash_update(aContext, buffer.data(), static_cast<size_t>(got)) != 0)
            return FAILED;
        left -= static_cast<uint64_t>(got);
    }
    return HASHED;
}

HashOutcome computeRootOf(int aFd, uint64_t aSize, const std::atomic<bool>* aStop,
                          std::string& aBase32) {
    TTHValue::initializeHashLibrary();
    RhashContext context(rhash_init(RHASH_TTH));
    if (!context)
        return FAILED;
    const HashOutcome outcome = hashStream(aFd, aSize, context.get(), aStop);
    if (outcome != HASHED)
        return outcome;

    unsigned char root[TTH_ROOT_BYTES];
    if (rhash_final(context.get(), root) != 0)
        return FAILED;
    char text[TTHValue::TEXT_LENGTH + 1] = {};
    size_t length =
        rhash_print_bytes(text, root, sizeof(root), RHPR_BASE32 | RHPR_UPPERCASE);
    if (length != TTHValue::TEXT_LENGTH)
        return FAILED;
    aBase32.assign(text, length);
    return HASHED;
}

HashOutcome computeRootOfOpen(const File& aFile, const std::atomic<bool>* aStop,
                              std::string& aBase32) {
    uint64_t size = 0;
    // The size is taken now and the descriptor rewound, since the caller may already have read
    // from it.
    if (!aFile.isOpen() || !isHashable(aFile.descriptor(), size) ||
        ::lseek(aFile.descriptor(), 0, SEEK_SET) != 0)
        return FAILED;
    return computeRootOf(aFile.descriptor(), size, aStop, aBase32);
}

// Only a regular file is opened (File): a FIFO or a device at the path is
// refused without being opened.
HashOutcome computeRoot(const std::string& aNativePath, const std::atomic<bool>* aStop,
                        std::string& aBase32) {
    try {
        const File file(aNativePath, File::READ, File::OPEN);
        return computeRootOfOpen(file, aStop, aBase32);
    } catch (const FileException&) {
        return FAILED;
    }
}

template <class Compute>
TTHValue calculateStoppable(Compute aCompute) {
    std::string root;
    HashOutcome outcome = FAILED;
    try {
        outcome = aCompute(root);
    } catch (const std::bad_alloc&) {
        outcome = FAILED;
    }
    // A stop is thrown before the stderr line, so a stop leaves nothing on stderr.
    if (outcome == STOPPED)
        throw TTHValueException("TTH calculate stopped");
    if (outcome != HASHED) {
        std::fputs("Error: TTH calculate failed.\n", stderr);
        throw TTHValueException("TTH calculate failed");
    }
    return TTHValue(root);
}

}  // namespace

void TTHValue::initializeHashLibrary() {
    static std::once_flag initialized;
    // call_once makes the setup run once even when threads hash concurrently; later calls only
    // check the flag.
    std::call_once(initialized, [] { rhash_library_init(); });
}

TTHValue::TTHValue() : text(TEXT_LENGTH, 'A'), valid(false) {}

TTHValue::TTHValue(const std::string& aBase32) : text(TEXT_LENGTH, 'A'), valid(false) {
    // A 39-character text of nothing but 'A' equals the placeholder and so stays invalid.
    bool isPlaceholder = aBase32.find_first_not_of('A') == std::string::npos;
    if (aBase32.size() == TEXT_LENGTH && !isPlaceholder) {
        text = aBase32;
        valid = true;
    }
}

TTHValue::~TTHValue() {}

TTHValue TTHValue::calculate(const Path& aPath) {
    return calculateStoppable(
        [&](std::string& aRoot) { return computeRoot(aPath.nativePath(), nullptr, aRoot); });
}

TTHValue TTHValue::calculate(const Path& aPath, const std::atomic<bool>& aStop) {
    return calculateStoppable(
        [&](std::string& aRoot) { return computeRoot(aPath.nativePath(), &aStop, aRoot); });
}

TTHValue TTHValue::calculate(const File& aFile, const std::atomic<bool>& aStop) {
    return calculateStoppable(
        [&](std::string& aRoot) { return computeRootOfOpen(aFile, &aStop, aRoot); });
}
