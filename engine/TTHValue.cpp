#include "TTHValue.h"

#include <fcntl.h>
#include <rhash.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "Path.h"
#include "TTHValueException.h"

namespace {

// Large enough that read() calls are rare next to the hashing work; fixed, so
// memory stays flat whatever the file size.
const size_t READ_BLOCK_SIZE = 256 * 1024;

const size_t TTH_ROOT_BYTES = 24;

class FileDescriptor {
public:
    explicit FileDescriptor(int aFd) : fd(aFd) {}
    ~FileDescriptor() {
        if (fd >= 0)
            ::close(fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd; }
    bool isOpen() const { return fd >= 0; }
    int release() {
        int released = fd;
        fd = -1;
        return released;
    }

private:
    int fd;
};

struct RhashFree {
    void operator()(rhash_context* aContext) const { rhash_free(aContext); }
};
using RhashContext = std::unique_ptr<rhash_context, RhashFree>;

void initializeRhashOnce() {
    static std::once_flag initialized;
    std::call_once(initialized, [] { rhash_library_init(); });
}

// The file is opened without blocking so that a FIFO or a device that names
// no regular file is refused at once instead of stalling the share thread;
// blocking reads are switched back on only for a regular file.
// Returns the open descriptor, or -1.
int openRegularFile(const std::string& aNativePath) {
    FileDescriptor file(::open(aNativePath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!file.isOpen())
        return -1;
    struct stat info;
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return -1;
    int flags = ::fcntl(file.get(), F_GETFL);
    if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return -1;
    ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    return file.release();
}

ssize_t readRetryingInterrupts(int aFd, unsigned char* aBuffer, size_t aSize) {
    ssize_t got;
    do {
        got = ::read(aFd, aBuffer, aSize);
    } while (got < 0 && errno == EINTR);
    return got;
}

bool hashStream(int aFd, rhash_context* aContext) {
    std::vector<unsigned char> buffer(READ_BLOCK_SIZE);
    for (;;) {
        ssize_t got = readRetryingInterrupts(aFd, buffer.data(), buffer.size());
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        if (rhash_update(aContext, buffer.data(), static_cast<size_t>(got)) != 0)
            return false;
    }
}

bool computeRoot(const std::string& aNativePath, std::string& aBase32) {
    FileDescriptor file(openRegularFile(aNativePath));
    if (!file.isOpen())
        return false;

    initializeRhashOnce();
    RhashContext context(rhash_init(RHASH_TTH));
    if (!context || !hashStream(file.get(), context.get()))
        return false;

    unsigned char root[TTH_ROOT_BYTES];
    if (rhash_final(context.get(), root) != 0)
        return false;
    char text[TTHValue::TEXT_LENGTH + 1] = {};
    size_t length =
        rhash_print_bytes(text, root, sizeof(root), RHPR_BASE32 | RHPR_UPPERCASE);
    if (length != TTHValue::TEXT_LENGTH)
        return false;
    aBase32.assign(text, length);
    return true;
}

}  // namespace

TTHValue::TTHValue() : text(TEXT_LENGTH, 'A'), valid(false) {}

TTHValue::TTHValue(const std::string& aBase32) : text(TEXT_LENGTH, 'A'), valid(false) {
    bool isPlaceholder = aBase32.find_first_not_of('A') == std::string::npos;
    if (aBase32.size() == TEXT_LENGTH && !isPlaceholder) {
        text = aBase32;
        valid = true;
    }
}

TTHValue::~TTHValue() {}

TTHValue TTHValue::calculate(const Path& aPath) {
    std::string root;
    bool computed = false;
    try {
        computed = computeRoot(aPath.nativePath(), root);
    } catch (const std::bad_alloc&) {
        computed = false;
    }
    if (!computed) {
        std::fputs("Error: TTH calculate failed.\n", stderr);
        throw TTHValueException("TTH calculate failed");
    }
    return TTHValue(root);
}
