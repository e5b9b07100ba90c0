#pragma once

#include <cstdint>
#include <memory>
#include <string>

class File;

// A download's data file (its ".part") as the engine opens it for writing
// and looks it up again by its path. The engine writes only into a regular
// file whose one name is that path and that it made or had open itself:
// a symbolic link, a file with a second name (a hard link to somebody's
// file) or another file put at the name is never opened. Its name is
// dropped (the link, never what it points to) and a new file is made there
// with O_EXCL, for which nothing listed of the old one holds.
//
// A path that names nothing says nothing about the bytes: a folder renamed
// away for a moment, a disk unmounted. The file is made anew only where its
// folder is there, on the file system it was on (an empty mount point is
// another one), or where nothing of it is listed.
//
// Static, no state; the calls touch the disk, so they run on the job
// threads (open: the sync thread).
class OwnDataFile {
public:
    // Which file, on which file system. The file system is the same when
    // its device is, or its identity as statfs gives it (an ext4 disk
    // mounted again through another loop device keeps its UUID's).
    struct Identity {
        bool known = false;
        uint64_t device = 0;
        // f_fsid; 0 when the file system gives none.
        uint64_t fileSystem = 0;
        uint64_t inode = 0;

        bool sameFileSystem(const Identity& aOther) const;
        bool sameFile(const Identity& aOther) const {
            return sameFileSystem(aOther) && inode == aOther.inode;
        }
    };
    // What an earlier opening of the same download in this run found: the
    // data file it had open and the folder it was in. After a start only
    // the folder's file system is known, from the state file.
    struct Known {
        Identity file;
        Identity folder;
    };
    struct Opened {
        std::unique_ptr<File> file;
        // Made anew: nothing the state file lists holds for it.
        bool created = false;
        Known found;
    };

    static const char* const FOLDER_NOT_AVAILABLE;
    static const char* const DATA_FILE_LOST;

    // Opens the data file at aPath for reading and writing, found as the
    // engine's own or made anew. aListed: some of it is listed (in memory
    // or in its state file), so that a missing folder, or a missing file in
    // a folder on another file system than aKnown's, holds the download
    // ("The download folder is not available: <folder>"): nothing is made
    // then. aPlaced: aPath is the final name a finished file was given, not
    // a ".part": only the engine's own file there is opened; anything else
    // at the name, or nothing, is another program's business and is neither
    // dropped nor made ("The data file was deleted or replaced: <path>").
    // Throws FileException.
    static Opened open(const std::string& aPath, const Known& aKnown, bool aListed,
                       bool aPlaced = false);

    enum Naming {
        // The open file, under its one name.
        NAMES_IT,
        // Nothing (ENOENT, ENOTDIR): the file or its folder is away.
        NAMES_NOTHING,
        // A link, a file with a second name, another file.
        NAMES_ANOTHER,
        // The path cannot be looked at just now (aError says why).
        CANNOT_TELL
    };
    static Naming lookUp(int aFd, const std::string& aPath, std::string& aError);
    // The folder aPath is in, as the error texts name it.
    static std::string folderOf(const std::string& aPath);
    // Its folder is there, on aFolder's file system when that is known.
    static bool folderThere(const std::string& aPath, const Identity& aFolder);
};
