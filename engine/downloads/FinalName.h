#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "TTHValue.h"

// Gives a finished download's data file ("<name>.part") its final name in
// its folder without ever replacing another file: the wanted name, or
// base(n).ext with the smallest n from 1 on. A name is passed over while
// it exists, or while its ".part" exists or is another queued download's
// (that download will want the name when it finishes).
//
// An empty regular file at a name is taken over: it is what a crash left
// of an engine that reserved the name by making an empty file there, or
// holds nothing that could be lost. The rename itself refuses to replace
// (renameat2 with RENAME_NOREPLACE; on a file system that cannot, the name
// is reserved by an empty file made with O_EXCL first, then replaced), and
// the take-over swaps the names and swaps back what is not empty
// (File::takeOverEmpty), so nothing made at a name between a look and a
// rename is lost. After MAX_NUMBER numbered names (a file system whose
// rename refuses every replace fails them all) the rename fails: the sync
// thread, which every disk job waits for, never loops without end.
//
// place: job thread (the sync thread): it waits for the disk. Stateless.
class FinalName {
public:
    // The folder's path of aPartPath, the final name's path; empty, with
    // aError set, when no rename could be made. Each name is first written
    // (synced) to aRecord, when given, before the rename that may give it:
    // a stop at whatever step after it leaves the next start the name the
    // file really got (recorded). A record that cannot be written is the
    // rename's error.
    static std::string place(const std::string& aPartPath, const std::string& aWanted,
                             const std::set<std::string>& aTakenParts, std::string& aError,
                             const std::string& aRecord = std::string());
    // The record of the TTH's final name, in the incomplete folder beside
    // its chunk state file; it goes with the end's last step.
    static std::string recordOf(const TTHValue& aTTH);
    // The plain file name the record holds; empty without one (or with
    // anything else in it). Reads the disk: at a start, on the loop.
    static std::string recorded(const TTHValue& aTTH);
    // base(n).ext of a name: "film.avi", 2 gives "film(2).avi"; 0 gives the
    // name itself.
    static std::string numbered(const std::string& aName, uint64_t aNumber);
    static const uint64_t MAX_NUMBER = 999;
};
