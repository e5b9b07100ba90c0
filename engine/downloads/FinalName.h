#pragma once

#include <cstdint>
#include <set>
#include <string>

// Gives a finished download's data file ("<name>.part") its final name in
// its folder without ever replacing another file: the wanted name, or
// base(n).ext with the smallest n from 1 on. A name is passed over while
// it exists, or while its ".part" exists or is another queued download's
// (that download will want the name when it finishes).
//
// An empty regular file at a name is taken over: it is what a crash left
// of an engine that reserved the name by making an empty file there, or
// holds nothing that could be lost. The rename itself refuses to replace
// (renameat2 with RENAME_NOREPLACE), so nothing made between the look and
// the rename is lost; on a file system that cannot do that, the name is
// reserved by an empty file made with O_EXCL first, then replaced.
//
// Job thread (the sync thread): it waits for the disk. Stateless.
class FinalName {
public:
    // The folder's path of aPartPath, the final name's path; empty, with
    // aError set, when no rename could be made.
    static std::string place(const std::string& aPartPath, const std::string& aWanted,
                             const std::set<std::string>& aTakenParts, std::string& aError);
    // base(n).ext of a name: "film.avi", 2 gives "film(2).avi"; 0 gives the
    // name itself.
    static std::string numbered(const std::string& aName, uint64_t aNumber);
};
