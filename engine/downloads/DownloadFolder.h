#pragma once

#include <cstdint>
#include <string>

// The folder new downloads go to (the DownloadDirectory setting), as its
// file system sees it: whether a path can serve as one, and whether one
// file of a given size fits into it.
//
// makeUsable asks the file system itself, by making an unnamed (or at once
// removed) file in the folder, so it holds for root too, for whom the
// permission bits say little: a folder on a read-only or pseudo file system
// (proc, sysfs) is refused because nothing can be made in it. A path through
// proc or sysfs is refused as well, whatever its links lead to
// ("/proc/self/cwd" differs from process to process). It blocks on the file
// system: it runs at start-up, and on the sync thread for a change of the
// setting, never on the loop thread. fits only looks (statvfs): the loop
// thread asks it for every new download, and on a disk that hangs anything
// made there would hang the loop with it.
// Stateless; any thread.
class DownloadFolder {
public:
    enum class Fit { FITS, TOO_LARGE, UNKNOWN };

    // True when the folder exists afterwards (made with its parents where
    // missing) and a file can be made in it; otherwise false and why.
    // Only an absolute path can be one: the engine's working folder is the
    // host's.
    static bool makeUsable(const std::string& folder, std::string& why);

    // The stored folder at a start: as makeUsable, but a folder that is
    // missing is kept as it is and not made (true): it may be a disk not
    // mounted yet (its empty mount point, or a link into it that dangles)
    // or a folder the user renamed away for a while, where a queued
    // download's listed bytes are; the data file's opening of a download
    // with nothing listed makes it when one needs it. Only a path that can
    // never be one (relative, through a pseudo file system, a file on the
    // way) is refused.
    static bool usableAtStart(const std::string& folder, std::string& why);

    // Whether a file of `size` bytes fits into the folder: no larger than
    // the whole file system (a download must hold every byte), nor than any
    // file can be. How much of it is free does not count: space can be
    // freed while the download runs. The file system's own largest file is
    // found when the data file is made (VirtualFile). UNKNOWN when the
    // folder's file system does not answer (the folder is missing: the
    // data file's opening makes it).
    static Fit fits(const std::string& folder, uint64_t size);
};
