#pragma once

#include <cstdint>
#include <string>

// The folder new downloads go to (the DownloadDirectory setting), as its
// file system sees it: whether a path can serve as one, and whether one
// file of a given size fits into it.
//
// Both ask the file system itself, by making an unnamed (or at once
// removed) file in the folder, so they hold for root too, for whom the
// permission bits say little: a folder on a read-only or pseudo file
// system (proc, sysfs) is refused because nothing can be made in it. A
// path through proc or sysfs is refused as well, whatever its links lead
// to ("/proc/self/cwd" differs from process to process).
// Stateless; any thread. The calls block on the file system, so the loop
// thread makes them only for an API request or at start-up.
class DownloadFolder {
public:
    enum class Fit { FITS, TOO_LARGE, UNKNOWN };

    // True when the folder exists afterwards (made with its parents where
    // missing) and a file can be made in it; otherwise false and why.
    // Only an absolute path can be one: the engine's working folder is the
    // host's.
    static bool makeUsable(const std::string& folder, std::string& why);

    // Whether a file of `size` bytes fits into the folder as one file: no
    // larger than the largest file its file system can hold, nor than the
    // whole file system (a download must hold every byte). How much of it
    // is free does not count: space can be freed while the download runs.
    // UNKNOWN when the folder cannot be made or written.
    static Fit fits(const std::string& folder, uint64_t size);
};
