#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "File.h"

// A download's data file (its ".part") as the engine opens it for writing
// and looks it up again by its path. A regular file of one name at the
// path, in a folder that is there, is the download's data file unless the
// engine can tell that it is not (FileRecord, against the record of the
// file it had open or its state file keeps):
//   - provably the file recorded: the engine goes on in it as it left it;
//   - not provably it (its disk came back under another device number and
//     has no lasting identity, its inode numbers do not last, a copy was
//     put in its place): it goes on from what is listed, and the tree of
//     the bytes that arrived is given up, so that the whole-file check
//     decides at the end. Listed pieces are never dropped on that alone;
//   - a symbolic link, or a file with a second name that is not provably
//     the engine's own inode (a hard link to somebody's file): never opened.
//     Its name is dropped (the link, never what it points to) and a new
//     file is made there with O_EXCL, for which nothing listed holds. The
//     engine's own file that gained a second name (a backup by cp -al) is
//     its own still.
//
// A path that names nothing says nothing about the bytes: a folder renamed
// away for a moment, a disk unmounted. The file is made anew only where its
// folder is there, on the file system it was on or one that cannot be told
// from it (an empty mount point, another disk at the same device number
// are others), or where nothing of it is listed.
//
// Static, no state; the calls touch the disk, so they run on the job
// threads (open: the sync thread).
class OwnDataFile {
public:
    struct Opened {
        std::unique_ptr<File> file;
        // Made anew: nothing the state file lists holds for it.
        bool created = false;
        // Provably the file recorded: what was hashed as its bytes arrived
        // still holds for it.
        bool own = false;
        // The record of the file opened, with its file system's identity.
        File::Stamp found;
    };

    static const char* const FOLDER_NOT_AVAILABLE;
    static const char* const DATA_FILE_LOST;

    // Opens the data file at aPath for reading and writing, found as the
    // download's or made anew. aKnown: the record of the data file this
    // run had open, else the one the state file keeps, else nothing.
    // aListed: some of it is listed (in memory or in its state file), so
    // that a missing folder, or a folder on another file system than
    // aKnown's, holds the download ("The download folder is not available:
    // <folder>"): nothing is made then. aPlaced: aPath is the final name a
    // finished file was given, not a ".part": only the engine's own file
    // there is opened; anything else at the name, or nothing, is another
    // program's business and is neither dropped nor made ("The data file
    // was deleted or replaced: <path>"). Throws FileException.
    static Opened open(const std::string& aPath, const File::Stamp& aKnown, bool aListed,
                       bool aPlaced = false);

    enum Naming {
        // The open file, under that name (a second name besides is its own).
        NAMES_IT,
        // Nothing (ENOENT, ENOTDIR): the file or its folder is away.
        NAMES_NOTHING,
        // A regular file of one name, not the open one: not provably another
        // program's (a copy put in its place); what is listed stays for it.
        NAMES_UNPROVEN,
        // A link, another file with a second name, not a regular file.
        NAMES_ANOTHER,
        // The path cannot be looked at just now (aError says why).
        CANNOT_TELL
    };
    static Naming lookUp(int aFd, const std::string& aPath, std::string& aError);
    // The folder aPath is in, as the error texts name it.
    static std::string folderOf(const std::string& aPath);
    // Its folder is there, on aRecorded's file system or one that cannot be
    // told from it (any, when nothing is recorded).
    static bool folderThere(const std::string& aPath, const File::Stamp& aRecorded);
};
