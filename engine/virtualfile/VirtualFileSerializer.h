#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "File.h"

class SimpleXML;
class TTHValue;
class VirtualFile;

// The chunk state file of an unfinished file on disk: "<TTH>.xml" in the
// incomplete folder, listing the chunks already written to the data file:
//
//   <File tth="..." volume=".." device=".." inode=".." mtime_ns=".."
//         ctime_ns=".."><Size>bytes</Size>
//     <Chunks><Chunk offset=".." size=".."/>...
//
// The File element's other attributes are the record of the data file the
// chunks were written to, as its opening found it (FileRecord): which file,
// on which file system. A state file of an older version names only its
// folder's device (folderDevice), or nothing, and loads as before.
//
// Static operations only. The loop thread takes listings (FlushedChunks,
// StateText); reading, writing and removing the state file run on any
// thread (the sync thread while the engine runs). File and XML errors stay
// here: a failed save leaves the previous state file in force and says why.
class VirtualFileSerializer {
public:
    // The TTH text becomes part of a file name only when it is 39 characters
    // of the base32 alphabet (A-Z, 2-7).
    static bool isSafeName(const TTHValue& aTTH);
    // Empty for a TTH that cannot name a file.
    static std::string InfoFile(const TTHValue& aTTH);

    // Chunks written to the data file: offset and size of each, in order.
    typedef std::vector<std::pair<uint64_t, uint64_t>> ChunkList;

    static ChunkList FlushedChunks(const VirtualFile& aFile);
    static std::string StateText(const TTHValue& aTTH, uint64_t aSize, const ChunkList& aChunks,
                                 const File::Stamp& aDataFile = File::Stamp());
    // The record of the data file the TTH's state file was written for (of
    // an older one, its folder's device alone); nothing (File::Stamp())
    // when it says nothing or cannot be read.
    static File::Stamp LoadRecord(const TTHValue& aTTH);
    // Replaces the state file with aText: empty on success, else why not
    // (the old file, if any, stays).
    static std::string WriteState(const std::string& aInfoFile, const std::string& aText);
    // The chunks the TTH's state file lists that lie inside a file of aSize
    // bytes and inside the data file's current length (aDataSize), in
    // order, without overlaps. A state file of a missing or empty data file
    // is removed. One that cannot be used as it stands (cut short, garbled,
    // another TTH or size, unusable entries) is copied aside and reported
    // (UnreadableFile); the chunks it still vouches for are kept (of a file
    // cut short, the whole entries before the cut) and written back at once,
    // so a stale listing can never become valid later when the data file
    // grows. The data file is never touched: what is not listed is fetched
    // again into it.
    static ChunkList LoadState(const TTHValue& aTTH, uint64_t aSize, int64_t aDataSize);
    static void DeleteInfo(const TTHValue& aTTH);

    // State files written by this process, for the benchmarks.
    static uint64_t SaveCount() { return saveCount; }

private:
    static void removeStale(const std::string& aInfoFile);
    static std::string closeTruncated(const std::string& aText);
    static std::string readDocument(const std::string& aText, SimpleXML& aXml);
    static std::string loadChunks(const TTHValue& aTTH, uint64_t aSize, SimpleXML& aXml,
                                  uint64_t aDataSize, ChunkList& aChunks,
                                  File::Stamp& aDataFile);
    // Of the File element the cursor is on.
    static File::Stamp recordOf(SimpleXML& aXml);

    static std::atomic<uint64_t> saveCount;
};
