#include "support/FailingSyscalls.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <mutex>

#include <dlfcn.h>
#include <sys/types.h>
#include <unistd.h>

namespace failing_syscalls {
namespace {

std::mutex mutex;
std::atomic<bool> armed{false};
Call armedCall = PWRITE;
std::string marker;
int left = 0;
int failure = 0;
std::atomic<bool> hasFired{false};

std::string pathOf(int aFd) {
    char link[64];
    std::snprintf(link, sizeof(link), "/proc/self/fd/%d", aFd);
    char target[PATH_MAX];
    const ssize_t length = ::readlink(link, target, sizeof(target) - 1);
    return length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string();
}

// errno to fail with, 0 to go on to the C library.
int shouldFail(Call aCall, const std::string& aPath) {
    if (!armed.load())
        return 0;
    std::lock_guard<std::mutex> lock(mutex);
    if (!armed.load() || aCall != armedCall || aPath.find(marker) == std::string::npos)
        return 0;
    if (--left > 0)
        return 0;
    armed = false;
    hasFired = true;
    return failure;
}

template <typename F>
F real(const char* aName) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, aName));
}

} // namespace

void arm(Call aCall, const std::string& aMarker, int aNth, int aErrno) {
    std::lock_guard<std::mutex> lock(mutex);
    armedCall = aCall;
    marker = aMarker;
    left = aNth;
    failure = aErrno;
    hasFired = false;
    armed = true;
}

void disarm() {
    std::lock_guard<std::mutex> lock(mutex);
    armed = false;
}

bool fired() {
    return hasFired.load();
}

} // namespace failing_syscalls

using failing_syscalls::shouldFail;

extern "C" ssize_t pwrite(int aFd, const void* aData, size_t aCount, off_t aOffset) {
    if (const int error = failing_syscalls::armed.load()
                              ? shouldFail(failing_syscalls::PWRITE, failing_syscalls::pathOf(aFd))
                              : 0) {
        errno = error;
        return -1;
    }
    static auto next = failing_syscalls::real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    return next(aFd, aData, aCount, aOffset);
}

extern "C" ssize_t pwrite64(int aFd, const void* aData, size_t aCount, off_t aOffset) {
    return pwrite(aFd, aData, aCount, aOffset);
}

extern "C" int fdatasync(int aFd) {
    if (const int error = failing_syscalls::armed.load()
                              ? shouldFail(failing_syscalls::FDATASYNC, failing_syscalls::pathOf(aFd))
                              : 0) {
        errno = error;
        return -1;
    }
    static auto next = failing_syscalls::real<int (*)(int)>("fdatasync");
    return next(aFd);
}

extern "C" int rename(const char* aFrom, const char* aTo) {
    if (const int error = shouldFail(failing_syscalls::RENAME, aTo)) {
        errno = error;
        return -1;
    }
    static auto next = failing_syscalls::real<int (*)(const char*, const char*)>("rename");
    return next(aFrom, aTo);
}

// A finished download's final name is given with renameat2 (it refuses to
// replace); it fails as the RENAME kind.
extern "C" int renameat2(int aFromDir, const char* aFrom, int aToDir, const char* aTo,
                         unsigned int aFlags) {
    if (const int error = shouldFail(failing_syscalls::RENAME, aTo)) {
        errno = error;
        return -1;
    }
    static auto next =
        failing_syscalls::real<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
    return next(aFromDir, aFrom, aToDir, aTo, aFlags);
}
