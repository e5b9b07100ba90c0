/*
 * Overrides the stat family, statx and ioctl: each calls the next definition found through dlsym
 * and rewrites the answer when the path, or the one a descriptor names under /proc/self/fd, lies
 * under the armed folder. The armed disk is one Disk guarded by a mutex; each override works on a
 * copy from current(), which skips the lock while the atomic flag says nothing is armed. arm()
 * starts the disk at mount 1 with no inode shift, and remount() moves those on.
 */
#include "support/MovedDisk.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <mutex>

#include <dlfcn.h>
#include <linux/types.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace moved_disk {
namespace {

// The buffer the UUID request fills: a length, then the bytes; parseVolume always sets the length
// to 16.
struct KernelUuid {
    __u8 length;
    __u8 bytes[16];
};
const unsigned long GET_FILE_SYSTEM_UUID = _IOR(0x15, 0, KernelUuid);
const unsigned FAKE_MAJOR = 240;
const uint64_t INODE_SHIFT = 1000003;

struct Disk {
    bool armed = false;
    std::string folder;
    std::string volume;
    unsigned mount = 1;
    // Grows by INODE_SHIFT at each remount with new inodes: after two, inode 7 reads as 2000013.
    uint64_t inodeShift = 0;
};

std::mutex mutex;
Disk disk;
// Read first by every call of the program, armed or not.
std::atomic<bool> anyArmed{false};

// A copy, so one call sees a single consistent disk even while another thread remounts.
Disk current() {
    if (!anyArmed.load())
        return Disk();
    std::lock_guard<std::mutex> lock(mutex);
    return disk;
}

// The folder itself, or anything in it (not a folder beside whose name
// begins with its name).
bool under(const Disk& aDisk, const std::string& aPath) {
    // For folder /d, both /d and /d/x match but /d2 does not: the byte after the prefix must be
    // '/' or the end.
    return aDisk.armed && aPath.compare(0, aDisk.folder.size(), aDisk.folder) == 0 &&
           (aPath.size() == aDisk.folder.size() || aPath[aDisk.folder.size()] == '/');
}

std::string pathOf(int aFd) {
    char link[64];
    std::snprintf(link, sizeof(link), "/proc/self/fd/%d", aFd);
    char target[PATH_MAX];
    const ssize_t length = ::readlink(link, target, sizeof(target) - 1);
    // readlink does not end the string with a null, hence the explicit length; a failed read gives
    // an empty path.
    return length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string();
}

// The disk's view of a status the C library gave, when it is the disk's.
void moved(const Disk& aDisk, struct stat& aStatus) {
    aStatus.st_dev = makedev(FAKE_MAJOR, aDisk.mount);
    aStatus.st_ino += aDisk.inodeShift;
}

void moved(const Disk& aDisk, struct statfs& aStatus) {
    const dev_t device = makedev(FAKE_MAJOR, aDisk.mount);
    // f_fsid is cleared, then filled with the fake device number's bytes, never more than it
    // holds.
    std::memset(&aStatus.f_fsid, 0, sizeof(aStatus.f_fsid));
    std::memcpy(&aStatus.f_fsid, &device, std::min(sizeof(device), sizeof(aStatus.f_fsid)));
}

template <typename F> F real(const char* aName) {
    // RTLD_NEXT finds the definition after this one, so the overrides reach the C library's
    // instead of calling themselves.
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, aName));
}

bool parseVolume(const std::string& aVolume, KernelUuid& aUuid) {
    // Any other length means no identity; each pair of hex digits becomes one byte, so "0a" gives
    // 10.
    if (aVolume.size() != 32)
        return false;
    aUuid.length = 16;
    for (size_t i = 0; i < 16; ++i)
        aUuid.bytes[i] = static_cast<__u8>(std::stoul(aVolume.substr(2 * i, 2), nullptr, 16));
    return true;
}

} // namespace

void arm(const std::string& aFolder, const std::string& aVolume) {
    std::lock_guard<std::mutex> lock(mutex);
    disk = Disk();
    disk.armed = true;
    disk.folder = aFolder;
    disk.volume = aVolume;
    anyArmed = true;
}

void remount(bool aNewDevice, bool aNewInodes, const std::string& aVolume) {
    std::lock_guard<std::mutex> lock(mutex);
    if (aNewDevice)
        ++disk.mount;
    if (aNewInodes)
        disk.inodeShift += INODE_SHIFT;
    disk.volume = aVolume;
}

void disarm() {
    std::lock_guard<std::mutex> lock(mutex);
    disk = Disk();
    anyArmed = false;
}

} // namespace moved_disk

using moved_disk::current;
using moved_disk::Disk;

namespace {

template <typename Status, typename Call>
int statPath(const char* aPath, Status* aStatus, Call aCall) {
    const int result = aCall(aPath, aStatus);
    const Disk disk = current();
    // Only a successful call on a non-null path under the folder is rewritten.
    if (result == 0 && aPath && moved_disk::under(disk, aPath))
        moved_disk::moved(disk, *aStatus);
    return result;
}

template <typename Status, typename Call> int statOpen(int aFd, Status* aStatus, Call aCall) {
    const int result = aCall(aFd, aStatus);
    const Disk disk = current();
    if (result == 0 && disk.armed) {
        // pathOf's readlink may change errno, so it is kept and restored around the check of a
        // call that succeeded.
        const int error = errno;
        if (moved_disk::under(disk, moved_disk::pathOf(aFd)))
            moved_disk::moved(disk, *aStatus);
        errno = error;
    }
    return result;
}

} // namespace

extern "C" int stat(const char* aPath, struct stat* aStatus) noexcept {
    static const auto call = moved_disk::real<int (*)(const char*, struct stat*)>("stat");
    return statPath(aPath, aStatus, call);
}

extern "C" int lstat(const char* aPath, struct stat* aStatus) noexcept {
    static const auto call = moved_disk::real<int (*)(const char*, struct stat*)>("lstat");
    return statPath(aPath, aStatus, call);
}

extern "C" int fstat(int aFd, struct stat* aStatus) noexcept {
    static const auto call = moved_disk::real<int (*)(int, struct stat*)>("fstat");
    return statOpen(aFd, aStatus, call);
}

extern "C" int statfs(const char* aPath, struct statfs* aStatus) noexcept {
    static const auto call = moved_disk::real<int (*)(const char*, struct statfs*)>("statfs");
    return statPath(aPath, aStatus, call);
}

extern "C" int fstatfs(int aFd, struct statfs* aStatus) noexcept {
    static const auto call = moved_disk::real<int (*)(int, struct statfs*)>("fstatfs");
    return statOpen(aFd, aStatus, call);
}

extern "C" int ioctl(int aFd, unsigned long aRequest, ...) noexcept {
    static const auto call = moved_disk::real<int (*)(int, unsigned long, ...)>("ioctl");
    va_list arguments;
    va_start(arguments, aRequest);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    const Disk disk = current();
    if (aRequest == moved_disk::GET_FILE_SYSTEM_UUID && disk.armed &&
        moved_disk::under(disk, moved_disk::pathOf(aFd))) {
        moved_disk::KernelUuid uuid{};
        // A disk without a lasting identity answers ENOTTY, the error for a request the device
        // does not take.
        if (!moved_disk::parseVolume(disk.volume, uuid)) {
            errno = ENOTTY;
            return -1;
        }
        std::memcpy(argument, &uuid, sizeof(uuid));
        return 0;
    }
    return call(aFd, aRequest, argument);
}

// The disk's mount is none the mount table shows (as a lazily unmounted
// one): its identity is the kernel's answer above, or none.
extern "C" int statx(int aDir, const char* aPath, int aFlags, unsigned int aMask,
                     struct statx* aStatus) noexcept {
    static const auto call =
        moved_disk::real<int (*)(int, const char*, int, unsigned int, struct statx*)>("statx");
    const Disk disk = current();
    if (disk.armed) {
        // An absolute path is used as it is, a relative one becomes empty and matches no non-empty
        // folder, and an empty or null path means the descriptor aDir itself.
        const std::string path = aPath && aPath[0] == '/' ? std::string(aPath)
                                 : aPath && aPath[0]     ? std::string()
                                                         : moved_disk::pathOf(aDir);
        if (moved_disk::under(disk, path)) {
            // ENOSYS makes statx look unavailable for these paths, so no statx field, the mount
            // among them, describes the disk.
            errno = ENOSYS;
            return -1;
        }
    }
    return call(aDir, aPath, aFlags, aMask, aStatus);
}
