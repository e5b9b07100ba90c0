#include "virtualfile/OwnDataFile.h"

#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "File.h"
#include "FileException.h"
#include "Util.h"

const char* const OwnDataFile::FOLDER_NOT_AVAILABLE = "The download folder is not available: ";
const char* const OwnDataFile::DATA_FILE_LOST = "The data file was deleted or replaced: ";

namespace {

uint64_t fileSystemOf(const struct statfs& aStatus) {
    uint64_t id = 0;
    static_assert(sizeof(aStatus.f_fsid) <= sizeof(id), "f_fsid fits 64 bits");
    std::memcpy(&id, &aStatus.f_fsid, sizeof(aStatus.f_fsid));
    return id;
}

OwnDataFile::Identity identityOf(const struct stat& aStatus, uint64_t aFileSystem) {
    OwnDataFile::Identity identity;
    identity.known = true;
    identity.device = static_cast<uint64_t>(aStatus.st_dev);
    identity.fileSystem = aFileSystem;
    identity.inode = static_cast<uint64_t>(aStatus.st_ino);
    return identity;
}

// A folder that cannot be looked at has no file system identity to compare
// by: its device alone tells then.
OwnDataFile::Identity identityOfPath(const std::string& aPath, const struct stat& aStatus) {
    struct statfs fs;
    return identityOf(aStatus, ::statfs(aPath.c_str(), &fs) == 0 ? fileSystemOf(fs) : 0);
}

OwnDataFile::Identity identityOfOpen(int aFd, const struct stat& aStatus) {
    struct statfs fs;
    return identityOf(aStatus, ::fstatfs(aFd, &fs) == 0 ? fileSystemOf(fs) : 0);
}

bool isFolder(const std::string& aFolder, struct stat& aStatus) {
    if (::stat(aFolder.c_str(), &aStatus) != 0)
        return false;
    if (S_ISDIR(aStatus.st_mode))
        return true;
    errno = ENOTDIR;
    return false;
}

bool namesNothing(int aError) {
    return aError == ENOENT || aError == ENOTDIR;
}

FileException folderNotAvailable(const std::string& aFolder) {
    return FileException(OwnDataFile::FOLDER_NOT_AVAILABLE + aFolder, ENOENT);
}

FileException dataFileLost(const std::string& aPath) {
    return FileException(OwnDataFile::DATA_FILE_LOST + aPath, ENOENT);
}

FileException systemError(const std::string& aPath, int aError) {
    return FileException(aPath + ": " + Util::translateError(aError), aError);
}

// A file that is not there yet, made here: nothing else can be at the name
// once the call succeeded (O_EXCL, never through a link).
void createNew(const std::string& aPath, OwnDataFile::Opened& aOpened) {
    aOpened.file =
        std::make_unique<File>(aPath, File::RW, File::CREATE | File::EXCLUSIVE | File::NO_FOLLOW);
    aOpened.created = true;
    struct stat status;
    if (::fstat(aOpened.file->descriptor(), &status) == 0)
        aOpened.found.file = identityOfOpen(aOpened.file->descriptor(), status);
}

// The name only: a symbolic link goes, never its target; a file with
// another name keeps its bytes under that one.
void dropName(const std::string& aPath) {
    if (::unlink(aPath.c_str()) != 0 && errno != ENOENT)
        throw systemError(aPath, errno);
}

bool isOwn(const struct stat& aStatus, const OwnDataFile::Identity& aIdentity,
           const OwnDataFile::Known& aKnown) {
    return S_ISREG(aStatus.st_mode) && aStatus.st_nlink == 1 &&
           (!aKnown.file.known || aKnown.file.sameFile(aIdentity));
}

} // namespace

bool OwnDataFile::Identity::sameFileSystem(const Identity& aOther) const {
    return device == aOther.device || (fileSystem != 0 && fileSystem == aOther.fileSystem);
}

std::string OwnDataFile::folderOf(const std::string& aPath) {
    const std::string::size_type slash = aPath.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : aPath.substr(0, slash);
}

bool OwnDataFile::folderThere(const std::string& aPath, const Identity& aFolder) {
    const std::string folder = folderOf(aPath);
    struct stat status;
    if (!isFolder(folder, status))
        return false;
    return !aFolder.known || aFolder.sameFileSystem(identityOfPath(folder, status));
}

OwnDataFile::Opened OwnDataFile::open(const std::string& aPath, const Known& aKnown, bool aListed,
                                      bool aPlaced) {
    const std::string folder = folderOf(aPath);
    struct stat status;
    if (!isFolder(folder, status)) {
        const int error = errno;
        if (!namesNothing(error))
            throw systemError(folder, error);
        // Bytes listed are in a file there, once the folder is back.
        if (aListed)
            throw folderNotAvailable(folder);
        File::ensureDirectory(aPath);
        if (!isFolder(folder, status))
            throw systemError(folder, errno);
    }
    Opened opened;
    opened.found.folder = identityOfPath(folder, status);
    if (::lstat(aPath.c_str(), &status) != 0) {
        const int error = errno;
        if (!namesNothing(error))
            throw systemError(aPath, error);
        // Deleted, where its folder is; an empty mount point is not there.
        if (aListed && aKnown.folder.known && !aKnown.folder.sameFileSystem(opened.found.folder))
            throw folderNotAvailable(folder);
        if (aPlaced)
            throw dataFileLost(aPath);
        createNew(aPath, opened);
        return opened;
    }
    if (!S_ISREG(status.st_mode) && !S_ISLNK(status.st_mode))
        throw FileException("Invalid file type");
    // On its folder's file system (a file is no mount point of its own).
    const Identity named = identityOf(status, opened.found.folder.fileSystem);
    if (isOwn(status, named, aKnown)) {
        opened.file = std::make_unique<File>(aPath, File::RW, File::OPEN | File::NO_FOLLOW);
        struct stat open;
        const int fd = opened.file->descriptor();
        // Still the file looked at: not swapped, no second name since.
        if (::fstat(fd, &open) == 0 && open.st_dev == status.st_dev &&
            open.st_ino == status.st_ino && open.st_nlink == 1) {
            opened.found.file = identityOfOpen(fd, open);
            return opened;
        }
        opened.file.reset();
    }
    if (aPlaced)
        throw dataFileLost(aPath);
    dropName(aPath);
    createNew(aPath, opened);
    return opened;
}

OwnDataFile::Naming OwnDataFile::lookUp(int aFd, const std::string& aPath, std::string& aError) {
    struct stat open;
    struct stat named;
    if (::fstat(aFd, &open) != 0) {
        aError = Util::translateError(errno);
        return CANNOT_TELL;
    }
    if (::lstat(aPath.c_str(), &named) != 0) {
        const int error = errno;
        if (namesNothing(error))
            return NAMES_NOTHING;
        aError = Util::translateError(error);
        return CANNOT_TELL;
    }
    if (S_ISREG(named.st_mode) && named.st_nlink == 1 && named.st_dev == open.st_dev &&
        named.st_ino == open.st_ino)
        return NAMES_IT;
    return NAMES_ANOTHER;
}
