#include "support/FailingSyscalls.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <utility>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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
std::atomic<bool> renamesWatched{false};
std::string stepMarker;
int stepLeft = 0;
std::function<void()> step;
std::atomic<bool> opensWatched{false};
std::string openStepMarker;
int openStepLeft = 0;
std::function<void()> openStep;
std::string refusingMarker;
// Whether a plain rename onto refusingMarker refuses to replace.
bool plainRenameRefuses = true;

// The step due before this rename onto aTo, taken out so it runs once.
std::function<void()> stepBefore(const char* aTo) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!step || std::string(aTo).find(stepMarker) == std::string::npos || --stepLeft > 0)
        return nullptr;
    return std::move(step);
}

// The step due before this open of aPath, taken out so it runs once.
void runStepBeforeOpen(const char* aPath) {
    if (!opensWatched.load() || !aPath)
        return;
    std::function<void()> due;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!openStep || std::string(aPath).find(openStepMarker) == std::string::npos ||
            --openStepLeft > 0)
            return;
        due = std::move(openStep);
        openStep = nullptr;
    }
    due();
}

// errno a file system that knows no renameat2 flags gives (and, when
// plainRenameRefuses, whose rename refuses every replace), 0 to go on.
int refusal(const char* aTo, bool aWithFlags) {
    std::lock_guard<std::mutex> lock(mutex);
    if (refusingMarker.empty() || std::string(aTo).find(refusingMarker) == std::string::npos)
        return 0;
    if (aWithFlags)
        return EINVAL;
    if (!plainRenameRefuses)
        return 0;
    struct stat info;
    return ::lstat(aTo, &info) == 0 ? EEXIST : 0;
}

// Both hooks of a rename onto aTo: the step runs first; errno to fail
// with, 0 to go on.
int watchRename(const char* aTo, bool aWithFlags) {
    if (!renamesWatched.load())
        return 0;
    if (std::function<void()> due = stepBefore(aTo))
        due();
    return refusal(aTo, aWithFlags);
}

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
    // A folder's path is matched by its end (fsync hands it over with a
    // NUL after it): its files' paths begin with it too.
    if (aCall == FOLDER_FSYNC) {
        while (marker.size() > 1 && marker.back() == '/')
            marker.pop_back();
        marker += '\0';
    }
    left = aNth;
    failure = aErrno;
    hasFired = false;
    armed = true;
}

void disarm() {
    std::lock_guard<std::mutex> lock(mutex);
    armed = false;
    renamesWatched = false;
    step = nullptr;
    opensWatched = false;
    openStep = nullptr;
    refusingMarker.clear();
}

void beforeOpen(const std::string& aMarker, int aNth, std::function<void()> aStep) {
    std::lock_guard<std::mutex> lock(mutex);
    openStepMarker = aMarker;
    openStepLeft = aNth;
    openStep = std::move(aStep);
    opensWatched = true;
}

void beforeRename(const std::string& aMarker, int aNth, std::function<void()> aStep) {
    std::lock_guard<std::mutex> lock(mutex);
    stepMarker = aMarker;
    stepLeft = aNth;
    step = std::move(aStep);
    renamesWatched = true;
}

void refuseReplacing(const std::string& aMarker) {
    std::lock_guard<std::mutex> lock(mutex);
    refusingMarker = aMarker;
    plainRenameRefuses = true;
    renamesWatched = true;
}

void knowNoRenameFlags(const std::string& aMarker) {
    std::lock_guard<std::mutex> lock(mutex);
    refusingMarker = aMarker;
    plainRenameRefuses = false;
    renamesWatched = true;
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

extern "C" int fsync(int aFd) {
    if (failing_syscalls::armed.load()) {
        struct stat info;
        std::string path = failing_syscalls::pathOf(aFd);
        if (::fstat(aFd, &info) == 0 && S_ISDIR(info.st_mode)) {
            // Matched by its end: the marker is the folder's own path.
            path = path + '\0';
            if (const int error = shouldFail(failing_syscalls::FOLDER_FSYNC, path)) {
                errno = error;
                return -1;
            }
        }
    }
    static auto next = failing_syscalls::real<int (*)(int)>("fsync");
    return next(aFd);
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
    if (const int error = failing_syscalls::watchRename(aTo, false)) {
        errno = error;
        return -1;
    }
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
    if (const int error = failing_syscalls::watchRename(aTo, aFlags != 0)) {
        errno = error;
        return -1;
    }
    if (const int error = shouldFail(failing_syscalls::RENAME, aTo)) {
        errno = error;
        return -1;
    }
    static auto next =
        failing_syscalls::real<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
    return next(aFromDir, aFrom, aToDir, aTo, aFlags);
}

// Every way the C library opens a path by name; a mode is passed on as it
// came (read only when the flags ask for one).
namespace {

mode_t modeOf(int aFlags, va_list aArguments) {
    return (aFlags & O_CREAT) || (aFlags & O_TMPFILE) == O_TMPFILE
               ? static_cast<mode_t>(va_arg(aArguments, int))
               : 0;
}

int openAt(int aDir, const char* aPath, int aFlags, mode_t aMode) {
    failing_syscalls::runStepBeforeOpen(aPath);
    static auto next = failing_syscalls::real<int (*)(int, const char*, int, ...)>("openat");
    return next(aDir, aPath, aFlags, aMode);
}

} // namespace

extern "C" int open(const char* aPath, int aFlags, ...) {
    va_list arguments;
    va_start(arguments, aFlags);
    const mode_t mode = modeOf(aFlags, arguments);
    va_end(arguments);
    return openAt(AT_FDCWD, aPath, aFlags, mode);
}

extern "C" int open64(const char* aPath, int aFlags, ...) {
    va_list arguments;
    va_start(arguments, aFlags);
    const mode_t mode = modeOf(aFlags, arguments);
    va_end(arguments);
    return openAt(AT_FDCWD, aPath, aFlags, mode);
}

extern "C" int openat(int aDir, const char* aPath, int aFlags, ...) {
    va_list arguments;
    va_start(arguments, aFlags);
    const mode_t mode = modeOf(aFlags, arguments);
    va_end(arguments);
    return openAt(aDir, aPath, aFlags, mode);
}

extern "C" int openat64(int aDir, const char* aPath, int aFlags, ...) {
    va_list arguments;
    va_start(arguments, aFlags);
    const mode_t mode = modeOf(aFlags, arguments);
    va_end(arguments);
    return openAt(aDir, aPath, aFlags, mode);
}

// What a fortified build calls where the flags are not known when compiled.
extern "C" int __open_2(const char* aPath, int aFlags) {
    return openAt(AT_FDCWD, aPath, aFlags, 0);
}

extern "C" int __open64_2(const char* aPath, int aFlags) {
    return openAt(AT_FDCWD, aPath, aFlags, 0);
}

namespace {

typedef long (*SyscallFunction)(long, ...);

std::atomic<SyscallFunction> nextSyscall{nullptr};

// The C library's syscall, looked up without a guarded static. libstdc++
// waits on a static's guard, and on every futex of its own (a future's
// wait), through syscall(SYS_futex): with a guard here, a thread that calls
// in while another thread is still inside the look-up (dlsym waits for the
// loader's lock during any dlopen) would wait on that guard through this
// very function, again and again, until its stack runs out. Two threads
// that look it up at once both store the same address.
SyscallFunction realSyscall() {
    SyscallFunction next = nextSyscall.load(std::memory_order_acquire);
    if (!next) {
        next = failing_syscalls::real<SyscallFunction>("syscall");
        nextSyscall.store(next, std::memory_order_release);
    }
    return next;
}

} // namespace

// The engine calls openat2 through syscall (the C library has no wrapper):
// the arguments of any other call are passed on as they came.
extern "C" long syscall(long aNumber, ...) noexcept {
    va_list arguments;
    va_start(arguments, aNumber);
    long argument[6];
    for (long& each : argument)
        each = va_arg(arguments, long);
    va_end(arguments);
    if (aNumber == SYS_openat2 && failing_syscalls::armed.load()) {
        const char* path = reinterpret_cast<const char*>(argument[1]);
        if (const int error = shouldFail(failing_syscalls::OPENAT2, path ? path : "")) {
            errno = error;
            return -1;
        }
    }
    return realSyscall()(aNumber, argument[0], argument[1], argument[2], argument[3], argument[4],
                argument[5]);
}
