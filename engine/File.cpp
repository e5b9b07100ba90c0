#include "File.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "AutoArray.h"
#include "FileRecord.h"
#include "Util.h"

namespace {

const size_t COPY_BUFFER_SIZE = 65536;

FileException systemError(int err) {
    return FileException(Util::translateError(err), err);
}

int openFlags(File::access_t access, int mode) {
    int flags = O_CLOEXEC | O_NOCTTY;
    switch (access) {
    case File::READ:
        flags |= O_RDONLY;
        break;
    case File::WRITE:
        flags |= O_WRONLY;
        break;
    default:
        flags |= O_RDWR;
        break;
    }
    if (mode & File::CREATE)
        flags |= O_CREAT;
    if (mode & File::TRUNCATE)
        flags |= O_TRUNC;
    if (mode & File::EXCLUSIVE)
        flags |= O_EXCL;
    if (mode & File::NO_FOLLOW)
        flags |= O_NOFOLLOW;
    return flags;
}

// Kernels before 5.6 have no openat2: the final component is not followed,
// and the folders on the way must not have been links either, which the
// path the kernel gives the open descriptor shows. With O_PATH a final link
// is not refused but opened itself: its type refuses it (openRegular).
int openWithoutLinksBeforeOpenat2(const std::string& aPath, int aFlags) {
    const int fd = ::open(aPath.c_str(), aFlags | O_NOFOLLOW);
    if (fd < 0)
        return -1;
    char opened[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = ::readlink(link.c_str(), opened, sizeof(opened));
    if (length <= 0 ||
        aPath.compare(0, std::string::npos, opened, static_cast<size_t>(length)) != 0) {
        ::close(fd);
        errno = ELOOP;
        return -1;
    }
    return fd;
}

// A sandbox's filter that does not know openat2 refuses it with ENOSYS or
// EPERM (which opening for reading never gives otherwise): the older way
// then decides, as it refuses links too.
int openWithoutLinks(const std::string& aPath, int aFlags) {
    open_how how{};
    how.flags = static_cast<uint64_t>(aFlags);
    how.resolve = RESOLVE_NO_SYMLINKS;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, aPath.c_str(), &how, sizeof(how));
    if (fd < 0 && (errno == ENOSYS || errno == EPERM))
        return openWithoutLinksBeforeOpenat2(aPath, aFlags);
    return static_cast<int>(fd);
}

// How the name an O_PATH descriptor was taken from is opened again where
// /proc is not mounted (a chroot, a sandbox without it): aPath with the
// same refusal of links as the O_PATH open had.
struct PathOpen {
    enum Links { FOLLOW_FINAL, NO_FINAL, NONE };
    const std::string& path;
    Links links;
};

// Without /proc the inode cannot be opened through its descriptor, so its
// name is opened again: with O_NONBLOCK (a FIFO put there meanwhile is not
// waited on, a lease is refused at once), without O_TRUNC, and kept only
// when fstat shows the very regular file the O_PATH descriptor was checked
// as; the truncation comes after. Unlike the reopen through /proc, a device
// put at the name in the instant between the two opens does get its
// driver's open run, before it is refused here.
int reopenByName(const PathOpen& aName, const struct stat& aChecked, int aFlags) {
    const int flags = (aFlags & ~O_TRUNC) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    int fd;
    if (aName.links == PathOpen::NONE)
        fd = openWithoutLinks(aName.path, flags);
    else
        fd = ::open(aName.path.c_str(), flags | (aName.links == PathOpen::NO_FINAL ? O_NOFOLLOW : 0));
    if (fd < 0)
        throw systemError(errno);
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        throw systemError(err);
    }
    if (!S_ISREG(st.st_mode) || st.st_dev != aChecked.st_dev || st.st_ino != aChecked.st_ino) {
        ::close(fd);
        throw FileException(S_ISREG(st.st_mode) ? "The file was replaced while it was opened"
                                                : "Invalid file type");
    }
    if ((aFlags & O_TRUNC) != 0 && ::ftruncate(fd, 0) != 0) {
        const int err = errno;
        ::close(fd);
        throw systemError(err);
    }
    return fd;
}

// Opens the file an O_PATH descriptor (or -1 and errno, from the open that
// made it) stands for, with aFlags (an access mode, O_TRUNC; never O_CREAT),
// and closes that descriptor. Only a regular file is opened: a FIFO, a
// device, a socket or a folder is refused on its type, which the O_PATH
// descriptor gives without opening it (no driver's open runs, no FIFO's
// writer is let through, inotify sees no open). The reopen through
// /proc/self/fd is of that very inode, never of whatever the path names by
// then; where /proc/self/fd is not there, the name is opened again
// (reopenByName).
int openRegular(int aPathFd, const PathOpen& aName, int aFlags = O_RDONLY) {
    if (aPathFd < 0)
        throw systemError(errno);
    struct stat st;
    if (::fstat(aPathFd, &st) != 0) {
        const int err = errno;
        ::close(aPathFd);
        throw systemError(err);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(aPathFd);
        if (S_ISLNK(st.st_mode))
            throw systemError(ELOOP);
        throw FileException("Invalid file type");
    }
    // O_NONBLOCK: a file another program holds a lease on (a file server's
    // oplock) is refused at once (EWOULDBLOCK) rather than waited for until
    // the lease is given up; cleared again for the reads and writes.
    const std::string self = "/proc/self/fd/" + std::to_string(aPathFd);
    int fd = ::open(self.c_str(), aFlags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    const int err = errno;
    ::close(aPathFd);
    // The descriptor is open, so its entry is missing only with /proc.
    if (fd < 0 && err == ENOENT)
        fd = reopenByName(aName, st, aFlags);
    else if (fd < 0)
        throw systemError(err);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags != -1)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

// How many times a file is looked for and made again when another program
// makes and removes one at its name in between.
const int CREATE_TRIES = 3;

// Opens for writing only a regular file: one there is looked at through an
// O_PATH descriptor first (NO_FOLLOW: a final link is refused with ELOOP,
// never followed), as for reading. One that is not there is made with
// O_EXCL, so that nothing another program put at the name meanwhile is
// opened instead; with EXCLUSIVE that is the only way. A final link to
// nothing is never followed to make its target (EEXIST).
int openRegularForWriting(const std::string& aFileName, File::access_t access, int mode) {
    const int flags = openFlags(access, mode) & ~(O_CREAT | O_EXCL | O_NOFOLLOW);
    const bool create = (mode & File::CREATE) != 0;
    const bool exclusive = create && (mode & File::EXCLUSIVE) != 0;
    const bool noFollow = (mode & File::NO_FOLLOW) != 0;
    const int pathFlags = O_PATH | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0);
    const PathOpen name{aFileName, noFollow ? PathOpen::NO_FINAL : PathOpen::FOLLOW_FINAL};
    for (int tries = 1;; ++tries) {
        if (!exclusive) {
            const int pathFd = ::open(aFileName.c_str(), pathFlags);
            if (pathFd >= 0 || errno != ENOENT || !create)
                return openRegular(pathFd, name, flags);
        }
        const int fd = ::open(aFileName.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
        if (fd >= 0 || errno != EEXIST || exclusive || tries == CREATE_TRIES) {
            if (fd < 0)
                throw systemError(errno);
            return fd;
        }
    }
}

// File systems whose files are interfaces to the kernel rather than stored
// bytes. Some are missing from older <linux/magic.h>; their values are fixed.
const unsigned long CONFIGFS_MAGIC_NUMBER = 0x62656570;
const unsigned long FUSECTL_MAGIC_NUMBER = 0x65735543;
const unsigned long MQUEUE_MAGIC_NUMBER = 0x19800202;

bool isPseudoFileSystemType(unsigned long type) {
    switch (type) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case SELINUX_MAGIC:
    case SMACK_MAGIC:
    case AAFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case RDTGROUP_SUPER_MAGIC:
    case DEVPTS_SUPER_MAGIC:
    case CONFIGFS_MAGIC_NUMBER:
    case BPF_FS_MAGIC:
    case PSTOREFS_MAGIC:
    case EFIVARFS_MAGIC:
    case FUSECTL_MAGIC_NUMBER:
    case MQUEUE_MAGIC_NUMBER:
    case BINFMTFS_MAGIC:
    case BINDERFS_SUPER_MAGIC:
    case NSFS_MAGIC:
    case OPENPROM_SUPER_MAGIC:
    case USBDEVICE_SUPER_MAGIC:
    case XENFS_SUPER_MAGIC:
        return true;
    default:
        return false;
    }
}

// f_type is a signed word on some architectures; the magic numbers are 32-bit.
unsigned long magicOf(const struct statfs& fs) {
    return static_cast<unsigned long>(fs.f_type) & 0xffffffffUL;
}

} // namespace

// Reading an existing file follows a final link, as it always has, but
// opens nothing that is not a regular file (openRegular); so does writing
// (openRegularForWriting).
File::File(const std::string& aFileName, access_t access, int mode) : fd(-1) {
    if (access == READ && (mode & (CREATE | TRUNCATE)) == 0) {
        fd = openRegular(::open(aFileName.c_str(), O_PATH | O_CLOEXEC),
                         PathOpen{aFileName, PathOpen::FOLLOW_FINAL});
        return;
    }
    fd = openRegularForWriting(aFileName, access, mode);
}

File::~File() {
    close();
}

std::string File::realPath(const std::string& aPath) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(aPath.c_str(), nullptr),
                                                         &std::free);
    return resolved ? std::string(resolved.get()) : std::string();
}

std::unique_ptr<File> File::openResolved(const std::string& aResolvedPath) {
    const int pathFd = openWithoutLinks(aResolvedPath, O_PATH | O_CLOEXEC);
    return std::unique_ptr<File>(new File(openRegular(pathFd, PathOpen{aResolvedPath, PathOpen::NONE})));
}

void File::close() {
    if (fd != -1) {
        ::close(fd);
        fd = -1;
    }
}

int64_t File::getSize() const {
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return -1;
    return static_cast<int64_t>(st.st_size);
}

uint64_t File::getLastModified() const {
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return 0;
    return static_cast<uint32_t>(st.st_mtime);
}

namespace {

void fillStamp(const struct stat& aStatus, File::Stamp& aStamp) {
    aStamp.device = static_cast<uint64_t>(aStatus.st_dev);
    aStamp.inode = static_cast<uint64_t>(aStatus.st_ino);
    aStamp.size = static_cast<uint64_t>(aStatus.st_size);
    aStamp.modifiedNanoseconds =
        static_cast<int64_t>(aStatus.st_mtim.tv_sec) * 1000000000 + aStatus.st_mtim.tv_nsec;
    aStamp.changedNanoseconds =
        static_cast<int64_t>(aStatus.st_ctim.tv_sec) * 1000000000 + aStatus.st_ctim.tv_nsec;
    aStamp.mode = static_cast<uint32_t>(aStatus.st_mode);
    aStamp.links = static_cast<uint64_t>(aStatus.st_nlink);
}

} // namespace

bool File::stampOf(int fd, Stamp& aStamp) {
    struct stat status;
    if (::fstat(fd, &status) != 0)
        return false;
    fillStamp(status, aStamp);
    return true;
}

bool File::stampOf(const std::string& aFileName, Stamp& aStamp) {
    struct stat status;
    if (::stat(aFileName.c_str(), &status) != 0)
        return false;
    fillStamp(status, aStamp);
    return true;
}

bool File::isOnPseudoFileSystem() const {
    return isOnPseudoFileSystem(fd);
}

bool File::isOnPseudoFileSystem(int fd) {
    struct statfs fs;
    return fd != -1 && ::fstatfs(fd, &fs) == 0 && isPseudoFileSystemType(magicOf(fs));
}

bool File::isOnPseudoFileSystem(const std::string& aFileName) {
    struct statfs fs;
    return ::statfs(aFileName.c_str(), &fs) == 0 && isPseudoFileSystemType(magicOf(fs));
}

void File::setPos(int64_t pos) {
    // Going on at the wrong offset would corrupt whatever is written next.
    if (::lseek(fd, static_cast<off_t>(pos), SEEK_SET) == static_cast<off_t>(-1))
        throw systemError(errno);
}

int64_t File::read(void* buf, size_t& len) {
    ssize_t got;
    do {
        got = ::read(fd, buf, len);
    } while (got == -1 && errno == EINTR);
    if (got == -1)
        throw FileException("Read error");
    len = static_cast<size_t>(got);
    return got;
}

std::string File::read(size_t len) {
    std::string s(len, '\0');
    size_t got = len;
    read(&s[0], got);
    s.resize(got);
    return s;
}

std::string File::read() {
    setPos(0);
    int64_t size = getSize();
    if (size <= 0)
        return std::string();
    // Keep reading until the size is reached: one read may return less.
    std::string s(static_cast<size_t>(size), '\0');
    size_t done = 0;
    while (done < s.size()) {
        size_t len = s.size() - done;
        read(&s[done], len);
        if (len == 0)
            break;
        done += len;
    }
    s.resize(done);
    return s;
}

int64_t File::write(const void* buf, size_t len) {
    ssize_t written;
    do {
        written = ::write(fd, buf, len);
    } while (written == -1 && errno == EINTR);
    if (written == -1)
        throw FileException("Write error");
    if (static_cast<size_t>(written) != len)
        throw FileException("Disk full(?)");
    return written;
}

void File::writeAt(int64_t offset, const void* buf, size_t len) {
    ssize_t written;
    do {
        written = ::pwrite(fd, buf, len, static_cast<off_t>(offset));
    } while (written == -1 && errno == EINTR);
    if (written == -1)
        throw FileException("Write error");
    if (static_cast<size_t>(written) != len)
        throw FileException("Disk full(?)");
}

void File::flush() {
    if (isOpen() && ::fsync(fd) != 0)
        throw systemError(errno);
}

void File::flushData() {
    if (isOpen() && ::fdatasync(fd) != 0)
        throw systemError(errno);
}

void File::startWriteback(int64_t offset, int64_t length) {
    if (isOpen() && offset >= 0 && length > 0)
        ::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE);
}

int64_t File::getSize(const std::string& aFileName) {
    struct stat st;
    if (::stat(aFileName.c_str(), &st) != 0)
        return -1;
    return static_cast<int64_t>(st.st_size);
}

File::Ranges File::dataWithin(int fd, uint64_t aFrom, uint64_t aTo) {
    Ranges ranges;
    uint64_t position = aFrom;
    while (position < aTo) {
        // ENXIO: no data at or after the position (past the end, or a hole to it).
        const off_t data = ::lseek(fd, static_cast<off_t>(position), SEEK_DATA);
        if (data < 0 || static_cast<uint64_t>(data) >= aTo)
            break;
        const off_t hole = ::lseek(fd, data, SEEK_HOLE);
        if (hole <= data)
            break;
        const uint64_t end = std::min(static_cast<uint64_t>(hole), aTo);
        ranges.emplace_back(static_cast<uint64_t>(data), end - static_cast<uint64_t>(data));
        position = end;
    }
    return ranges;
}

bool File::exists(const std::string& aFileName) {
    struct stat st;
    return ::stat(aFileName.c_str(), &st) == 0;
}

bool File::isDirectory(const std::string& aFileName) {
    struct stat st;
    return ::stat(aFileName.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void File::ensureDirectory(const std::string& aFile) {
    for (std::string::size_type pos = aFile.find('/'); pos != std::string::npos;
         pos = aFile.find('/', pos + 1)) {
        // "/" alone and already existing folders fail harmlessly.
        ::mkdir(aFile.substr(0, pos + 1).c_str(), 0777);
    }
}

void File::renameFile(const std::string& source, const std::string& target) {
    if (::rename(source.c_str(), target.c_str()) == 0)
        return;
    int err = errno;
    if (err != EXDEV)
        throw FileException(source + Util::translateError(err), err);
    copyFile(source, target);
    deleteFile(source);
}

namespace {

// Whether the name still holds the empty reservation made there (its
// change time moves with a swap).
bool holdsReservation(const std::string& aPath, const File::Stamp& aReservation) {
    File::Stamp now;
    return FileRecord::atName(aPath, now) &&
           FileRecord::tell(aReservation, now, FileRecord::EMPTY) == FileRecord::OWN;
}

// A reservation that is not needed any more goes, but only while the name
// still holds it: whatever another program put there stays.
void dropReservation(const std::string& aPath, const File::Stamp& aReservation) {
    if (holdsReservation(aPath, aReservation))
        ::unlink(aPath.c_str());
}

} // namespace

int File::renameWithoutReplacing(const std::string& aFrom, const std::string& aTo,
                                 const Reserved& aReserved) {
    if (::renameat2(AT_FDCWD, aFrom.c_str(), AT_FDCWD, aTo.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        return errno;
    const int reservation = ::open(aTo.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (reservation < 0)
        return errno;
    Stamp reserved;
    const bool stamped = FileRecord::ofOpen(reservation, reserved);
    ::close(reservation);
    if (!stamped) {
        ::unlink(aTo.c_str());
        return EIO;
    }
    if (aReserved) {
        if (const int refused = aReserved(reserved)) {
            dropReservation(aTo, reserved);
            return refused;
        }
    }
    if (::rename(aFrom.c_str(), aTo.c_str()) == 0)
        return 0;
    const int err = errno;
    dropReservation(aTo, reserved);
    return err;
}

int File::takeOverEmpty(const std::string& aFrom, const std::string& aTo,
                        const Stamp& aReservation) {
    if (!holdsReservation(aTo, aReservation))
        return EEXIST;
    if (::renameat2(AT_FDCWD, aFrom.c_str(), AT_FDCWD, aTo.c_str(), RENAME_EXCHANGE) != 0) {
        const int err = errno;
        return err == EINVAL || err == ENOSYS || err == ENOTSUP || err == ENOENT ? EEXIST : err;
    }
    // aFrom now names what was at aTo; nobody but us uses that name. The
    // swap moved the change times of both, so only which file it is counts.
    if (holdsReservation(aFrom, aReservation)) {
        ::unlink(aFrom.c_str());
        return 0;
    }
    if (::renameat2(AT_FDCWD, aFrom.c_str(), AT_FDCWD, aTo.c_str(), RENAME_EXCHANGE) != 0)
        return errno;
    return EEXIST;
}

void File::copyFile(const std::string& source, const std::string& target) {
    File in(source, READ, 0);
    File out(target, WRITE, CREATE | TRUNCATE);
    AutoArray<char> buf(COPY_BUFFER_SIZE);
    for (;;) {
        size_t len = buf.size();
        in.read(buf.get(), len);
        if (len == 0)
            break;
        out.write(buf.get(), len);
    }
}

void File::deleteFile(const std::string& aFileName) {
    if (::unlink(aFileName.c_str()) != 0)
        throw systemError(errno);
}

bool File::deletePlaced(const std::string& aFileName, const Stamp& aPlaced) {
    Stamp there;
    if (!FileRecord::atName(aFileName, there) ||
        FileRecord::tell(aPlaced, there, FileRecord::UNCHANGED) != FileRecord::OWN)
        return false;
    return ::unlink(aFileName.c_str()) == 0;
}

std::vector<Path> File::findFiles(const Path& folder, const std::string& pattern) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.nativePath().c_str()), ::closedir);
    if (!dir) {
        int err = errno;
        if (err == EACCES)
            throw FileException("Access denied");
        throw systemError(err);
    }
    std::vector<Path> result;
    while (const dirent* entry = ::readdir(dir.get())) {
        std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        if (::fnmatch(pattern.c_str(), name.c_str(), 0) != 0)
            continue;
        Path item(folder);
        if (isDirectory(folder.nativePath() + name))
            item.appendSubDir(name);
        else
            item.appendFileName(name);
        result.push_back(item);
    }
    return result;
}
