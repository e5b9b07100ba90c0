#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "File.h"

// The record of a file the engine made or placed (a download's ".part", a
// finished file at its final name, a final name's reservation) and the one
// place that tells whether a file found at a name is that file: the
// reopening of a ".part", the finish's rename, the move back of a bad file,
// the removal of a deleted download's file, the take-over of a
// reservation, and a start's look at a file "unverified.xml" lists.
//
// The record is a File::Stamp read with its file system's lasting identity
// (FileSystemIdentity). It is written the same way (the same names, the
// same values) as attributes of the chunk state file's File element and of
// an "unverified.xml" entry, and on a final name's record's "reserved"
// line: volume (hexadecimal, or "none"), device, inode, mtime_ns, ctime_ns.
// Records of older versions (no volume, or the state file's folderDevice)
// still load, telling their file system by its device number alone.
//
// Static, no state. The readers touch the disk (job threads); tell() does
// not.
class FileRecord {
public:
    enum Answer {
        // Provably the file recorded (and, as asked, unchanged since).
        OWN,
        // Provably not: another file, or the file changed since, or not a
        // regular file, or a file on another file system.
        ANOTHERS,
        // Neither can be shown: the file system came back under another
        // device number and has no lasting identity, or its inode numbers do
        // not last across mounts, or nothing was recorded.
        CANNOT_TELL
    };
    enum Match {
        // Which file only (a ".part" the engine goes on writing).
        SAME_FILE,
        // The same file with the same size and content times: a rename
        // moves nothing but the inode's change time.
        RENAMED,
        // The same file exactly as recorded: not written, linked, chmod-ed
        // since (the change time moves for each).
        UNCHANGED,
        // The same file, and empty (a reservation swapped out, whose change
        // time the swap moved).
        EMPTY
    };
    enum FileSystem { SAME_FILE_SYSTEM, OTHER_FILE_SYSTEM, UNKNOWN_FILE_SYSTEM };

    // What aFound (read by the readers below) is to aRecorded. aHeldOpen:
    // aRecorded is a descriptor held open now, whose device number no other
    // file system can have meanwhile, nor its inode number another file.
    static Answer tell(const File::Stamp& aRecorded, const File::Stamp& aFound, Match aMatch,
                       bool aHeldOpen = false);
    // Whether aFound lies on the file system aRecorded was on. Both lasting
    // identities known: they alone decide (device numbers are reused); one
    // file system with an identity and one without are two; neither with
    // one: the same device number is the same file system, another cannot
    // be told.
    static FileSystem fileSystem(const File::Stamp& aRecorded, const File::Stamp& aFound,
                                 bool aHeldOpen = false);
    // Whether the record names a file (an inode), or at least a file
    // system.
    static bool namesFile(const File::Stamp& aRecord) { return aRecord.inode != 0; }
    static bool namesFileSystem(const File::Stamp& aRecord) {
        return aRecord.volumeRead || aRecord.device != 0;
    }

    // An open file, with its file system's identity. False when its status
    // cannot be read.
    static bool ofOpen(int aFd, File::Stamp& aRecord);
    // What the name itself holds (a link is not followed), with the
    // identity of the file system its folder is on. False (errno set) when
    // nothing can be read there.
    static bool atName(const std::string& aPath, File::Stamp& aRecord);
    // A folder (a final link followed), with its file system's identity.
    static bool ofFolder(const std::string& aFolder, File::Stamp& aRecord);

    // The record as named values, in the order they are written.
    typedef std::vector<std::pair<std::string, std::string>> Fields;
    static Fields fields(const File::Stamp& aRecord);
    // Read back from named values (aValue gives "" for a name not there);
    // aSize is the file's size as its list keeps it. Without device and
    // inode and both times, nothing (inode 0); without a volume, an older
    // record.
    typedef std::function<std::string(const char* aName)> Value;
    static File::Stamp fromFields(const Value& aValue, uint64_t aSize);
};
