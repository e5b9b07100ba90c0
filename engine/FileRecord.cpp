/*
 * Reads, compares and writes File::Stamp records. The readers take a status through fstat, lstat
 * or stat, flatten it with fill, then add the file system's lasting identity from
 * FileSystemIdentity with take. tell decides whether a found stamp is the recorded file: the
 * record must name an inode, the found file must be regular, fileSystem must place both on one
 * file system, and inode numbers must last. Then size and times are compared as the Match asks.
 * fields and fromFields write and read the same named values.
 */
#include "FileRecord.h"

#include <cerrno>
#include <charconv>

#include <sys/stat.h>

#include "FileSystemIdentity.h"

namespace {

// Written for a volume read as empty, so a reader can tell "read, and none there" from an older
// record with no volume field at all.
const char* const NO_VOLUME = "none";

// Starts from a default Stamp so no volume or flag from an earlier read survives. Times become
// nanoseconds since the epoch: tv_sec 2 with tv_nsec 5 gives 2000000005.
void fill(const struct stat& aStatus, File::Stamp& aRecord) {
    aRecord = File::Stamp();
    aRecord.device = static_cast<uint64_t>(aStatus.st_dev);
    aRecord.inode = static_cast<uint64_t>(aStatus.st_ino);
    aRecord.size = static_cast<uint64_t>(aStatus.st_size);
    aRecord.modifiedNanoseconds =
        static_cast<int64_t>(aStatus.st_mtim.tv_sec) * 1000000000 + aStatus.st_mtim.tv_nsec;
    aRecord.changedNanoseconds =
        static_cast<int64_t>(aStatus.st_ctim.tv_sec) * 1000000000 + aStatus.st_ctim.tv_nsec;
    aRecord.mode = static_cast<uint32_t>(aStatus.st_mode);
    aRecord.links = static_cast<uint64_t>(aStatus.st_nlink);
}

// Sets volumeRead even for an empty volume: the file system was asked and had no identity, which
// fileSystem treats apart from never asked.
void take(const FileSystemIdentity::Found& aFound, File::Stamp& aRecord) {
    aRecord.volumeRead = true;
    aRecord.volume = aFound.volume;
    aRecord.inodesLast = aFound.inodesLast;
}

// The folder part of a path: "/a/b" gives "/a", "/b" gives "/", and a bare "b" gives ".".
std::string folderOf(const std::string& aPath) {
    const std::string::size_type slash = aPath.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : aPath.substr(0, slash);
}

// True only when the whole text is one number that fits the type: "12x" stops at x and fails, and
// an out-of-range value fails with result_out_of_range.
template <typename Number> bool parse(const std::string& aText, Number& aValue) {
    const char* end = aText.data() + aText.size();
    const auto result = std::from_chars(aText.data(), end, aValue);
    return !aText.empty() && result.ec == std::errc() && result.ptr == end;
}

// Size and modification time only; the change time is left out because a rename moves it.
bool contentKept(const File::Stamp& aRecorded, const File::Stamp& aFound) {
    return aFound.size == aRecorded.size &&
           aFound.modifiedNanoseconds == aRecorded.modifiedNanoseconds;
}

} // namespace

FileRecord::FileSystem FileRecord::fileSystem(const File::Stamp& aRecorded,
                                              const File::Stamp& aFound, bool aHeldOpen) {
    // Held open, the file keeps its file system mounted, and with it the
    // device number.
    if (aHeldOpen && aRecorded.device == aFound.device)
        return SAME_FILE_SYSTEM;
    // Trace: recorded "ab12" on device 5 and found "ab12" on device 9 gives SAME_FILE_SYSTEM;
    // found "cd34" on device 5 gives OTHER_FILE_SYSTEM despite the equal device number.
    if (aRecorded.volumeRead && aFound.volumeRead) {
        if (!aRecorded.volume.empty() && !aFound.volume.empty())
            return aRecorded.volume == aFound.volume ? SAME_FILE_SYSTEM : OTHER_FILE_SYSTEM;
        // The same disk tells the same identity at each mount: a file system
        // with one is not a file system without (an empty mount point on a
        // system disk that has none).
        if (aRecorded.volume.empty() != aFound.volume.empty())
            return OTHER_FILE_SYSTEM;
    }
    // Reached when at least one side was not read, or both read none. A record with neither a
    // device nor a volume cannot be placed.
    if (!namesFileSystem(aRecorded))
        return UNKNOWN_FILE_SYSTEM;
    // Different device numbers could be the same disk mounted again, so nothing is claimed.
    return aRecorded.device == aFound.device ? SAME_FILE_SYSTEM : UNKNOWN_FILE_SYSTEM;
}

FileRecord::Answer FileRecord::tell(const File::Stamp& aRecorded, const File::Stamp& aFound,
                                    Match aMatch, bool aHeldOpen) {
    if (!namesFile(aRecorded))
        return CANNOT_TELL;
    if (!S_ISREG(aFound.mode))
        return ANOTHERS;
    switch (fileSystem(aRecorded, aFound, aHeldOpen)) {
    case OTHER_FILE_SYSTEM:
        return ANOTHERS;
    case UNKNOWN_FILE_SYSTEM:
        return CANNOT_TELL;
    case SAME_FILE_SYSTEM:
        break;
    }
    // An inode number made up at the mount may now be another file's.
    if (!aHeldOpen && !aFound.inodesLast)
        return CANNOT_TELL;
    // Reached only on one file system whose inode numbers last or are held open, where a differing
    // inode proves another file.
    if (aFound.inode != aRecorded.inode)
        return ANOTHERS;
    // The cases widen what must match: SAME_FILE the inode only, RENAMED also size and mtime,
    // UNCHANGED also ctime, EMPTY the inode and a size of 0.
    switch (aMatch) {
    case SAME_FILE:
        return OWN;
    case RENAMED:
        return contentKept(aRecorded, aFound) ? OWN : ANOTHERS;
    case UNCHANGED:
        return contentKept(aRecorded, aFound) &&
                       aFound.changedNanoseconds == aRecorded.changedNanoseconds
                   ? OWN
                   : ANOTHERS;
    case EMPTY:
        return aFound.size == 0 ? OWN : ANOTHERS;
    }
    return CANNOT_TELL;
}

bool FileRecord::ofOpen(int aFd, File::Stamp& aRecord) {
    struct stat status;
    if (::fstat(aFd, &status) != 0)
        return false;
    fill(status, aRecord);
    take(FileSystemIdentity::of(aFd, aRecord.device), aRecord);
    return true;
}

bool FileRecord::atName(const std::string& aPath, File::Stamp& aRecord) {
    struct stat status;
    if (::lstat(aPath.c_str(), &status) != 0)
        return false;
    fill(status, aRecord);
    // A file is no mount point of its own: its folder's file system is its.
    // Only a regular file or a folder is ever compared by its identity.
    if (S_ISREG(status.st_mode) || S_ISDIR(status.st_mode)) {
        // The identity lookup makes further system calls that may overwrite errno; it is put back
        // so the caller sees errno as it stood before the lookup.
        const int error = errno;
        take(FileSystemIdentity::ofFolder(S_ISDIR(status.st_mode) ? aPath : folderOf(aPath),
                                          aRecord.device),
             aRecord);
        errno = error;
    }
    return true;
}

bool FileRecord::ofFolder(const std::string& aFolder, File::Stamp& aRecord) {
    struct stat status;
    if (::stat(aFolder.c_str(), &status) != 0)
        return false;
    // stat follows links, so a link to a folder passes; anything else fails with ENOTDIR.
    if (!S_ISDIR(status.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    fill(status, aRecord);
    take(FileSystemIdentity::ofFolder(aFolder, aRecord.device), aRecord);
    return true;
}

// Size and mode are not written: fromFields takes the size from its caller and sets the mode
// itself.
FileRecord::Fields FileRecord::fields(const File::Stamp& aRecord) {
    Fields fields;
    if (aRecord.volumeRead)
        fields.emplace_back("volume", aRecord.volume.empty() ? NO_VOLUME : aRecord.volume);
    fields.emplace_back("device", std::to_string(aRecord.device));
    fields.emplace_back("inode", std::to_string(aRecord.inode));
    fields.emplace_back("mtime_ns", std::to_string(aRecord.modifiedNanoseconds));
    fields.emplace_back("ctime_ns", std::to_string(aRecord.changedNanoseconds));
    return fields;
}

File::Stamp FileRecord::fromFields(const Value& aValue, uint64_t aSize) {
    File::Stamp record;
    // Any missing or malformed number, or an inode of 0, gives an empty Stamp, which namesFile
    // rejects and tell answers with CANNOT_TELL.
    if (!parse(aValue("device"), record.device) || !parse(aValue("inode"), record.inode) ||
        !parse(aValue("mtime_ns"), record.modifiedNanoseconds) ||
        !parse(aValue("ctime_ns"), record.changedNanoseconds) || record.inode == 0) {
        return File::Stamp();
    }
    record.size = aSize;
    // Records read back this way are taken as a regular file's.
    record.mode = S_IFREG;
    const std::string volume = aValue("volume");
    // A missing volume leaves volumeRead false: an older record, compared by device number only.
    if (volume == NO_VOLUME) {
        record.volumeRead = true;
    } else if (!volume.empty()) {
        // At most 64 lower-case hexadecimal digits, as identities are written; "AB12" or "ab-12"
        // fails.
        bool hex = volume.size() <= 64;
        for (const char c : volume)
            hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
        // A garbled identity is none read: the device number decides.
        record.volumeRead = hex;
        record.volume = hex ? volume : std::string();
    }
    return record;
}
