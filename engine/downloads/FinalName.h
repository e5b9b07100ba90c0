#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "File.h"
#include "TTHValue.h"

// Gives a finished download's data file ("<name>.part") its final name in
// its folder without ever replacing another file: the wanted name, or
// base(n).ext with the smallest n from 1 on. A name is passed over while
// it exists, or while its ".part" exists or is another queued download's
// (that download will want the name when it finishes).
//
// The rename itself refuses to replace (renameat2 with RENAME_NOREPLACE;
// on a file system that cannot, the name is reserved by an empty file made
// with O_EXCL first, then replaced). Such a reservation is recorded (its
// stamp) before the rename, so that the one a crash left at a name is told
// from any other file: only it is taken over (File::takeOverEmpty, which
// swaps the names and swaps back what is not it), and any other file at a
// name, empty or not, is another program's (one that has made a file and
// not yet written it, as a copy does) and keeps its name. After MAX_NUMBER
// numbered names (a file system whose rename refuses every replace fails
// them all) the rename fails: the sync thread, which every disk job waits
// for, never loops without end.
//
// place: job thread (the sync thread): it waits for the disk. Stateless.
class FinalName {
public:
    // The folder's path of aPartPath, the final name's path; empty, with
    // aError set, when no rename could be made. The path with aError set
    // ("<folder>: <reason>"): the rename was made, but the folder's sync
    // after it failed, so a crash of the machine may still undo it; the
    // caller syncs the folder again (syncFolderOf) before it counts the
    // file as at its name. Each name is first written
    // (synced) to aRecord, when given, before the rename that may give it,
    // and so is a reservation made there: a stop at whatever step after it
    // leaves the next start the name the file really got (recorded), and
    // the next end the reservation it may take over. A record that cannot
    // be written is the rename's error.
    static std::string place(const std::string& aPartPath, const std::string& aWanted,
                             const std::set<std::string>& aTakenParts, std::string& aError,
                             const std::string& aRecord = std::string());
    // The record of the TTH's final name, in the incomplete folder beside
    // its chunk state file; it goes with the end's last step.
    static std::string recordOf(const TTHValue& aTTH);
    // What a record holds: the plain file name (empty without a record, or
    // with anything else in it), and the empty file the engine made at that
    // name to reserve it, when it did (inode 0 when not).
    struct Record {
        std::string name;
        File::Stamp reservation;
    };
    // Reads the disk: at a start on the loop, at an end on the sync thread.
    static Record read(const std::string& aRecord);
    // The plain file name the TTH's record holds; empty without one.
    static std::string recorded(const TTHValue& aTTH);
    // A record's text: the name on its first line (all an older engine
    // wrote), the reservation's stamp on a second one when there is one.
    static std::string recordText(const std::string& aName,
                                  const File::Stamp& aReservation = File::Stamp());
    // base(n).ext of a name: "film.avi", 2 gives "film(2).avi"; 0 gives the
    // name itself.
    static std::string numbered(const std::string& aName, uint64_t aNumber);
    static const uint64_t MAX_NUMBER = 999;

private:
    // Writes (syncs) the record; false, with aError set, when it cannot.
    static bool writeRecord(const std::string& aRecord, const std::string& aName,
                            const File::Stamp& aReservation, std::string& aError);
};
