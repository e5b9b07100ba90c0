#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "FileException.h"
#include "Path.h"

// An open file descriptor plus the engine's static file-system helpers.
// Paths are UTF-8 byte strings handed to the system unchanged. A File belongs
// to one thread at a time (the loop thread or the share thread); the static
// helpers keep no state. Every failure is a FileException.
class File {
public:
    enum access_t { READ = 1, WRITE = 2, RW = READ | WRITE };
    // EXCLUSIVE: with CREATE, only a file that is not there yet (O_EXCL);
    // NO_FOLLOW: a symbolic link at the path is refused (ELOOP), never
    // followed.
    enum { OPEN = 1, CREATE = 2, TRUNCATE = 4, EXCLUSIVE = 8, NO_FOLLOW = 16 };

    // What tells one state of a file from another without reading it: which
    // file it is (device and inode: a rename keeps them, a copy does not),
    // its size and the last change of its content, in nanoseconds. Every
    // write changes the time, but only as finely as the file system's clock
    // goes (a few milliseconds for most).
    //
    // Also the record of a file the engine made or placed, kept in the
    // chunk state file, "unverified.xml" and a final name's record
    // (FileRecord writes and reads it, and is the one place that tells
    // whether a file found is the one recorded): then with its file
    // system's lasting identity (FileSystemIdentity), which outlives the
    // device number.
    struct Stamp {
        uint64_t device = 0;
        uint64_t inode = 0;
        uint64_t size = 0;
        int64_t modifiedNanoseconds = 0;
        // The inode's change time: a write whose modification time was put
        // back afterwards (touch -m, a copy keeping times) still moves it.
        int64_t changedNanoseconds = 0;
        // The file system's lasting identity: read (volumeRead) or not (a
        // stamp of the running engine's own checks, a record of an older
        // version); empty when read and the file system has none.
        bool volumeRead = false;
        std::string volume;
        // Not recorded: as read from the file system now.
        bool inodesLast = true;
        uint32_t mode = 0;
        uint64_t links = 0;

        // The same state of the same file, within a run: the content has
        // not changed since (a write by anybody moves the times).
        bool operator==(const Stamp& aOther) const {
            return device == aOther.device && inode == aOther.inode && size == aOther.size &&
                   modifiedNanoseconds == aOther.modifiedNanoseconds &&
                   changedNanoseconds == aOther.changedNanoseconds;
        }
        bool operator!=(const Stamp& aOther) const { return !(*this == aOther); }
    };

    // Opening for reading without CREATE or TRUNCATE opens only a regular
    // file (a final symbolic link is followed): anything else is refused
    // ("Invalid file type") without being opened, so a FIFO's waiting
    // writer is not let through and no device's open runs. Opening for
    // writing does the same for a file that is there (NO_FOLLOW: a final
    // link is refused with ELOOP); one that is not is made with O_EXCL. A
    // file under another program's lease is refused at once (EWOULDBLOCK).
    File(const std::string& aFileName, access_t access, int mode = OPEN);
    virtual ~File();

    File(const File&) = delete;
    File& operator=(const File&) = delete;

    void close();
    bool isOpen() const { return fd != -1; }
    // The open descriptor (-1 when closed), for handing byte ranges of the
    // file to the kernel (sendfile); it stays the File's to close.
    int descriptor() const { return fd; }

    // -1 when the status cannot be read.
    int64_t getSize() const;
    // Seconds since 1970 modulo 2^32; 0 when the status cannot be read.
    uint64_t getLastModified() const;

    void setPos(int64_t pos);

    // len becomes the number of bytes read, 0 at the end of the file.
    int64_t read(void* buf, size_t& len);
    std::string read(size_t len);
    // The whole file from its start; empty when its size cannot be had.
    std::string read();

    // Writes everything or throws: a short write means the disk is full.
    int64_t write(const void* buf, size_t len);
    int64_t write(const std::string& s) { return write(s.data(), s.size()); }
    // The same at a given offset (pwrite), leaving the file position alone.
    void writeAt(int64_t offset, const void* buf, size_t len);

    void flush();
    // The file's data and size only (fdatasync): enough for a file whose
    // bytes a crash must not lose, cheaper than flush.
    void flushData();
    // Asks the system to start writing [offset, offset + length) to the disk
    // now, without waiting for it; a hint, failures are ignored. A file
    // filled in large steps then never piles up dirty pages that a later
    // sync, or the system's dirty-page throttling, must wait for at once.
    void startWriteback(int64_t offset, int64_t length);

    // Files are not made sparse here; kept for the callers that ask.
    bool setSparse() { return true; }

    // Whether the open file lies on one of the kernel's pseudo file systems
    // (proc, sysfs, debugfs, ...): its "files" are views of kernel state,
    // whose reads may wait for ever (/proc/kmsg) or change what they read,
    // never content to hash or share.
    bool isOnPseudoFileSystem() const;
    static bool isOnPseudoFileSystem(int fd);
    // The same for a path (a final symbolic link is followed); false when
    // the path cannot be reached.
    static bool isOnPseudoFileSystem(const std::string& aFileName);

    // The fully resolved path (no symbolic link, "." or ".." left), as the
    // system finds it now; empty when it cannot be resolved (dangling, a
    // loop, no access). Nothing on the way is opened.
    static std::string realPath(const std::string& aPath);
    // Opens for reading a regular file by its resolved path (as realPath
    // gives it) without following any symbolic link on the way: a link put
    // in place of the file or of one of its folders since the path was
    // resolved makes the open fail, so the file opened lies where the path
    // says. Only a regular file is opened, as by the constructor. Throws
    // FileException (ELOOP for a link).
    static std::unique_ptr<File> openResolved(const std::string& aResolvedPath);

    static int64_t getSize(const std::string& aFileName);
    // False when the status cannot be read (a path's final link is followed).
    static bool stampOf(int fd, Stamp& aStamp);
    static bool stampOf(const std::string& aFileName, Stamp& aStamp);
    // The parts of [aFrom, aTo) of an open file that hold data: inside its
    // size and outside its holes (SEEK_DATA, SEEK_HOLE), as offset and
    // length, in order. A file system that keeps no holes shows none; a
    // seek that fails ends the walk, so a failure only ever shows less.
    typedef std::vector<std::pair<uint64_t, uint64_t>> Ranges;
    static Ranges dataWithin(int fd, uint64_t aFrom, uint64_t aTo);
    static bool exists(const std::string& aFileName);
    static bool isDirectory(const std::string& aFileName);
    // Makes every folder named up to each "/" of the path; text after the
    // last "/" is not made. Never fails (failures are ignored).
    static void ensureDirectory(const std::string& aFile);
    // Falls back to copy and delete across file systems; replaces the target.
    static void renameFile(const std::string& source, const std::string& target);
    // Told the stamp of the reservation renameWithoutReplacing made, before
    // the rename replaces it: 0 goes on; an errno ends the rename with it
    // (the reservation goes).
    typedef std::function<int(const Stamp& aReservation)> Reserved;
    // Never replaces a file at aTo: 0 when renamed, EEXIST when aTo exists,
    // else the error. A file system that cannot refuse to replace
    // (RENAME_NOREPLACE) gets aTo made ours first by an empty file created
    // with O_EXCL (aReserved is told of it), which the rename then
    // replaces. Same file system only.
    static int renameWithoutReplacing(const std::string& aFrom, const std::string& aTo,
                                      const Reserved& aReserved = nullptr);
    // Gives aFrom the name aTo only when aTo holds the empty regular file
    // aReservation records (FileRecord: a reservation above that a crash
    // left), which then goes: the two are swapped at once
    // (RENAME_EXCHANGE), and what was swapped out is looked at only then,
    // so a file put or written at aTo meanwhile is swapped back, never
    // lost. 0 when taken over; EEXIST when aTo holds anything else, is
    // gone, or the file system cannot swap; else the error.
    static int takeOverEmpty(const std::string& aFrom, const std::string& aTo,
                             const Stamp& aReservation);
    static void copyFile(const std::string& source, const std::string& target);
    static void deleteFile(const std::string& aFileName);
    // Unlinks aFileName only while it names the regular file aPlaced
    // records, as it was placed there (FileRecord: placed by the engine and
    // not written since); anything else at the name, or what cannot be
    // told from it, stays. False when nothing was removed. Never throws.
    static bool deletePlaced(const std::string& aFileName, const Stamp& aPlaced);
    // Entries of a folder matching a shell wildcard, without "." and "..",
    // in the order the system lists them.
    static std::vector<Path> findFiles(const Path& folder, const std::string& pattern);

private:
    // Takes over an open descriptor.
    explicit File(int aDescriptor) : fd(aDescriptor) {}

    int fd;
};
