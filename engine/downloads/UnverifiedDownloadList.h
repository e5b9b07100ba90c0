#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <sys/time.h>

#include "File.h"
#include "Path.h"
#include "TTHValue.h"

class DownloadInfo;

// The finished downloads whose hash check has no outcome yet, kept in
// "unverified.xml" in the incomplete folder:
//
//   <Unverified><Download tth size path name time_sec time_usec
//                         device inode mtime_ns ctime_ns/>...
//
// The last four are the stamp of the file the end placed at the name (see
// Entry::placed); a list of an older engine has none, and still loads.
//
// A finished download enters it when its check starts and leaves it when
// the check has found the file good, bad or unreadable. A check cut short
// by the engine's stop (or never run, or lost to a crash) leaves it here,
// so that the next start checks the file again: the finished file has left
// the queue by then and would otherwise be neither queued nor shared.
//
// Loop thread only. Every change is saved at once; a save that fails keeps
// the old file, and the entries stay in memory for the next save.
class UnverifiedDownloadList {
public:
    struct Entry {
        TTHValue tth;
        // The final file name, in the folder.
        std::string name;
        uint64_t size = 0;
        Path folder{Path::TYPE_DIR};
        timeval added{0, 0};
        // The file the engine's end placed at the name, as its rename left
        // it (device, inode, times; its size is the download's): a check
        // that finds the file bad moves back to its ".part" only a file
        // that still has this stamp, never one put there since. Inode 0
        // when unknown (an entry of an older engine): nothing is moved back.
        File::Stamp placed;
    };

    static std::string ListFile();

    // Replaces the entries with the file's. Entries that cannot name a
    // file (no valid TTH, name or folder, a size of 0) are dropped; a file
    // that cannot be read or parsed is first kept aside (".bad") and the
    // list starts empty.
    void load();

    const std::vector<Entry>& entries() const { return list; }

    // On the loop thread, once the file is written: empty, or why not.
    typedef std::function<void(const std::string& aError)> Saved;
    // Takes the finished download in, in place of an entry of its TTH.
    // aSaved, when given, is told once the file lists it (it is written
    // again even when the entry was there already).
    // aPlaced: see Entry::placed.
    void add(const DownloadInfo& aInfo, const File::Stamp& aPlaced = File::Stamp(),
             Saved aSaved = nullptr);
    // Drops the TTH's entry when it is of that final file name: an older
    // check of a file that finished again under another name leaves the
    // newer entry alone.
    void remove(const TTHValue& aTTH, const std::string& aName);
    bool has(const TTHValue& aTTH) const { return find(aTTH) != nullptr; }
    // The TTH's entry; null without one.
    const Entry* find(const TTHValue& aTTH) const;

private:
    void save(Saved aSaved = nullptr) const;

    std::vector<Entry> list;
};
