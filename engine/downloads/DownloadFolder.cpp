#include "downloads/DownloadFolder.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <vector>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "File.h"
#include "Util.h"

namespace {

std::string withFinalSlash(const std::string& folder) {
    return !folder.empty() && folder.back() == '/' ? folder : folder + "/";
}

// Whether the folder, or a folder on the way to it, lies on the kernel's
// pseudo file systems (proc, sysfs). Nothing can be made in their own
// folders, but their links lead out of them: "/proc/self/cwd" is the
// working folder of whichever process looks, "/proc/self/root/..." a folder
// named elsewhere, so a stored path through them names no one folder (the
// host's working folder is why relative paths are refused too). Checked
// before any folder is made, so a refused path leaves nothing behind.
bool throughPseudoFileSystem(const std::string& folder) {
    std::string::size_type start = 1;
    while (start < folder.size()) {
        std::string::size_type end = folder.find('/', start);
        if (end == std::string::npos)
            end = folder.size();
        if (end > start) {
            struct statfs info;
            // Missing from here on: what is made lies on the file system
            // of the last folder that exists, checked already.
            if (::statfs(folder.substr(0, end).c_str(), &info) != 0)
                return false;
            if (info.f_type == PROC_SUPER_MAGIC || info.f_type == SYSFS_MAGIC)
                return true;
        }
        start = end + 1;
    }
    return false;
}

// A file in the folder that nobody else can see: unnamed where the file
// system offers that, else named and removed at once. -1 and errno when
// none can be made.
int openProbe(const std::string& folder) {
    const int unnamed = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (unnamed >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
        return unnamed;
    std::string name = withFinalSlash(folder) + ".talvorn-probe-XXXXXX";
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back('\0');
    const int named = ::mkostemp(buffer.data(), O_CLOEXEC);
    if (named >= 0)
        ::unlink(buffer.data());
    return named;
}

// The file system's whole size; 0 when it does not tell (pseudo file
// systems report no blocks).
uint64_t capacityOf(const struct statvfs& info) {
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(static_cast<uint64_t>(info.f_blocks),
                               static_cast<uint64_t>(info.f_frsize), &bytes))
        return std::numeric_limits<uint64_t>::max();
    return bytes;
}

// Whether the path can name a folder of the host's at all; else why not.
bool canNameOne(const std::string& folder, std::string& why) {
    if (folder.empty() || folder[0] != '/') {
        why = "not an absolute path";
        return false;
    }
    if (throughPseudoFileSystem(folder)) {
        why = "on a pseudo file system";
        return false;
    }
    return true;
}

// An existing folder in which a file can be made; else why not.
bool takesFiles(const std::string& folder, std::string& why) {
    struct stat info;
    if (::stat(folder.c_str(), &info) != 0) {
        const int error = errno;
        why = Util::translateError(error);
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        why = "not a folder";
        return false;
    }
    const int probe = openProbe(folder);
    if (probe < 0) {
        const int error = errno;
        why = "no file can be made in it: " + Util::translateError(error);
        return false;
    }
    ::close(probe);
    return true;
}

} // namespace

bool DownloadFolder::makeUsable(const std::string& folder, std::string& why) {
    if (!canNameOne(folder, why))
        return false;
    File::ensureDirectory(withFinalSlash(folder));
    return takesFiles(folder, why);
}

bool DownloadFolder::usableAtStart(const std::string& folder, std::string& why) {
    if (!canNameOne(folder, why))
        return false;
    struct stat info;
    if (::stat(folder.c_str(), &info) != 0 && errno == ENOENT)
        return true;
    return takesFiles(folder, why);
}

DownloadFolder::Fit DownloadFolder::fits(const std::string& folder, uint64_t size) {
    if (size > static_cast<uint64_t>(std::numeric_limits<off_t>::max()))
        return Fit::TOO_LARGE;
    struct statvfs info;
    if (::statvfs(folder.c_str(), &info) != 0)
        return Fit::UNKNOWN;
    const uint64_t capacity = capacityOf(info);
    return capacity != 0 && size > capacity ? Fit::TOO_LARGE : Fit::FITS;
}
