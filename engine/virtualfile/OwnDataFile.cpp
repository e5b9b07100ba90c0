#include "virtualfile/OwnDataFile.h"

#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "File.h"
#include "FileException.h"
#include "FileRecord.h"
#include "Util.h"

const char* const OwnDataFile::FOLDER_NOT_AVAILABLE = "The download folder is not available: ";
const char* const OwnDataFile::DATA_FILE_LOST = "The data file was deleted or replaced: ";

namespace {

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
    FileRecord::ofOpen(aOpened.file->descriptor(), aOpened.found);
}

// The name only: a symbolic link goes, never its target; a file with
// another name keeps its bytes under that one.
void dropName(const std::string& aPath) {
    if (::unlink(aPath.c_str()) != 0 && errno != ENOENT)
        throw systemError(aPath, errno);
}

// Whether the regular file aNamed at the name is written into: the file
// recorded, or one of one name that cannot be shown to be another's
// (aPlaced: at a final name, only the engine's own, or after a start, with
// nothing recorded, one of one name).
bool writable(const File::Stamp& aNamed, FileRecord::Answer aAnswer, bool aPlaced,
              bool aRecorded) {
    if (aAnswer == FileRecord::OWN)
        return true;
    if (aNamed.links != 1)
        return false;
    return !aPlaced || !aRecorded;
}

} // namespace

std::string OwnDataFile::folderOf(const std::string& aPath) {
    const std::string::size_type slash = aPath.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : aPath.substr(0, slash);
}

bool OwnDataFile::folderThere(const std::string& aPath, const File::Stamp& aRecorded) {
    File::Stamp folder;
    return FileRecord::ofFolder(folderOf(aPath), folder) &&
           FileRecord::fileSystem(aRecorded, folder) != FileRecord::OTHER_FILE_SYSTEM;
}

OwnDataFile::Opened OwnDataFile::open(const std::string& aPath, const File::Stamp& aKnown,
                                      bool aListed, bool aPlaced) {
    const std::string folder = folderOf(aPath);
    File::Stamp folderNow;
    if (!FileRecord::ofFolder(folder, folderNow)) {
        const int error = errno;
        if (!namesNothing(error))
            throw systemError(folder, error);
        // Bytes listed are in a file there, once the folder is back.
        if (aListed)
            throw folderNotAvailable(folder);
        File::ensureDirectory(aPath);
        if (!FileRecord::ofFolder(folder, folderNow))
            throw systemError(folder, errno);
    }
    // Another file system at the folder (an empty mount point, another disk
    // at the same device number) holds none of the listed bytes, and
    // nothing is made on it.
    if (aListed && FileRecord::fileSystem(aKnown, folderNow) == FileRecord::OTHER_FILE_SYSTEM)
        throw folderNotAvailable(folder);
    Opened opened;
    File::Stamp named;
    if (!FileRecord::atName(aPath, named)) {
        const int error = errno;
        if (!namesNothing(error))
            throw systemError(aPath, error);
        // Deleted, where its folder is.
        if (aPlaced)
            throw dataFileLost(aPath);
        createNew(aPath, opened);
        return opened;
    }
    if (!S_ISREG(named.mode) && !S_ISLNK(named.mode))
        throw FileException("Invalid file type");
    const FileRecord::Answer answer = FileRecord::tell(aKnown, named, FileRecord::SAME_FILE);
    if (S_ISREG(named.mode) &&
        writable(named, answer, aPlaced, FileRecord::namesFile(aKnown))) {
        opened.file = std::make_unique<File>(aPath, File::RW, File::OPEN | File::NO_FOLLOW);
        // Still the file looked at: not swapped, no second name since.
        if (FileRecord::ofOpen(opened.file->descriptor(), opened.found) &&
            opened.found.device == named.device && opened.found.inode == named.inode &&
            (answer == FileRecord::OWN || opened.found.links == 1)) {
            opened.own = answer == FileRecord::OWN;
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
    File::Stamp open;
    File::Stamp named;
    if (!File::stampOf(aFd, open)) {
        aError = Util::translateError(errno);
        return CANNOT_TELL;
    }
    struct stat status;
    if (::lstat(aPath.c_str(), &status) != 0) {
        const int error = errno;
        if (namesNothing(error))
            return NAMES_NOTHING;
        aError = Util::translateError(error);
        return CANNOT_TELL;
    }
    // Read often (each state save): the open file's device number is its
    // file system's while it is held, so no identity need be read.
    named.device = static_cast<uint64_t>(status.st_dev);
    named.inode = static_cast<uint64_t>(status.st_ino);
    named.mode = static_cast<uint32_t>(status.st_mode);
    named.links = static_cast<uint64_t>(status.st_nlink);
    if (FileRecord::tell(open, named, FileRecord::SAME_FILE, true) == FileRecord::OWN)
        return NAMES_IT;
    return S_ISREG(named.mode) && named.links == 1 ? NAMES_UNPROVEN : NAMES_ANOTHER;
}
