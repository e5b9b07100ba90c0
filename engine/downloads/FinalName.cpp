#include "downloads/FinalName.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Path.h"
#include "Util.h"
#include "downloads/Download.h"
#include "virtualfile/SafeFileWriter.h"

namespace {

enum class Placed { DONE, TAKEN, UNSUPPORTED, FAILED };

bool exists(const std::string& aPath) {
    struct stat info;
    return ::lstat(aPath.c_str(), &info) == 0;
}

bool isEmptyRegularFile(const std::string& aPath) {
    struct stat info;
    return ::lstat(aPath.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size == 0;
}

Placed renameWithoutReplacing(const std::string& aFrom, const std::string& aTo) {
    if (::renameat2(AT_FDCWD, aFrom.c_str(), AT_FDCWD, aTo.c_str(), RENAME_NOREPLACE) == 0)
        return Placed::DONE;
    if (errno == EEXIST)
        return Placed::TAKEN;
    if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP)
        return Placed::UNSUPPORTED;
    return Placed::FAILED;
}

// For a file system without RENAME_NOREPLACE: the name is made ours by an
// empty file first, which the rename then replaces.
Placed reserveAndRename(const std::string& aFrom, const std::string& aTo) {
    const int fd = ::open(aTo.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno == EEXIST ? Placed::TAKEN : Placed::FAILED;
    ::close(fd);
    if (::rename(aFrom.c_str(), aTo.c_str()) == 0)
        return Placed::DONE;
    const int err = errno;
    ::unlink(aTo.c_str());
    errno = err;
    return Placed::FAILED;
}

} // namespace

std::string FinalName::numbered(const std::string& aName, uint64_t aNumber) {
    if (aNumber == 0)
        return aName;
    const Path asFile(aName, Path::TYPE_FILE);
    std::string name = asFile.baseName(false) + "(" + std::to_string(aNumber) + ")";
    const std::string ext = asFile.Ext();
    if (!ext.empty())
        name += "." + ext;
    return name;
}

std::string FinalName::place(const std::string& aPartPath, const std::string& aWanted,
                             const std::set<std::string>& aTakenParts, std::string& aError) {
    const std::string::size_type slash = aPartPath.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : aPartPath.substr(0, slash + 1);
    for (uint64_t n = 0;; ++n) {
        const std::string target = folder + numbered(aWanted, n);
        const std::string part = target + Download::PART_SUFFIX;
        if (part != aPartPath && (aTakenParts.count(part) || exists(part)))
            continue;
        Placed placed = renameWithoutReplacing(aPartPath, target);
        if (placed == Placed::UNSUPPORTED)
            placed = reserveAndRename(aPartPath, target);
        if (placed == Placed::TAKEN && isEmptyRegularFile(target))
            placed = ::rename(aPartPath.c_str(), target.c_str()) == 0 ? Placed::DONE : Placed::FAILED;
        if (placed == Placed::TAKEN)
            continue;
        if (placed == Placed::FAILED) {
            aError = target + ": " + Util::translateError(errno);
            return std::string();
        }
        SafeFileWriter::syncFolderOf(target);
        return target;
    }
}
