#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class SimpleXML;
class TTHValue;
class VirtualFile;

// The chunk state file of an unfinished file on disk: "<TTH>.xml" in the
// incomplete folder, listing the chunks already written to the data file:
//
//   <File tth="..."><Size>bytes</Size><Chunks><Chunk offset=".." size=".."/>...
//
// Static operations only; loop thread only, but for WriteState and
// DeleteInfo, which the sync thread also runs. File and XML errors stay
// here: a failed save leaves the previous state file in force.
class VirtualFileSerializer {
public:
    // The TTH text becomes part of a file name only when it is 39 characters
    // of the base32 alphabet (A-Z, 2-7).
    static bool isSafeName(const TTHValue& aTTH);
    // Empty for a TTH that cannot name a file.
    static std::string InfoFile(const TTHValue& aTTH);

    // Chunks written to the data file: offset and size of each, in order.
    typedef std::vector<std::pair<uint64_t, uint64_t>> ChunkList;

    // False when nothing was written (the old file, if any, stays).
    static bool SaveState(const VirtualFile& aFile);
    // The same for a listing taken earlier (FlushedChunks), such as the one
    // of the data a sync that has since come back was started for.
    static bool SaveState(const VirtualFile& aFile, const ChunkList& aChunks);
    static ChunkList FlushedChunks(const VirtualFile& aFile);
    // The two halves of a save: the text, taken on the loop thread, and its
    // write to the state file, on any thread (false when nothing was written).
    static std::string StateText(const VirtualFile& aFile, const ChunkList& aChunks);
    static bool WriteState(const std::string& aInfoFile, const std::string& aText);
    // Adds the listed chunks that lie inside the file and inside the data
    // file's current length and do not overlap each other. A state file of
    // a missing or empty data file is removed. One that cannot be used as it
    // stands (cut short, garbled, another TTH or size, unusable entries) is
    // copied aside and reported (UnreadableFile); the chunks it still
    // vouches for are kept (of a file cut short, the whole entries before
    // the cut) and written back at once, so a stale listing can never become
    // valid later when the data file grows. The data file is never touched:
    // what is not listed is fetched again into it.
    static void LoadState(VirtualFile& aFile);
    static void DeleteInfo(const TTHValue& aTTH);

    // State files written by this process, for the benchmarks.
    static uint64_t SaveCount() { return saveCount; }

private:
    static void removeStale(const std::string& aInfoFile);
    static std::string closeTruncated(const std::string& aText);
    static std::string readDocument(const std::string& aText, SimpleXML& aXml);
    static std::string loadChunks(VirtualFile& aFile, SimpleXML& aXml, uint64_t aDataSize);

    static std::atomic<uint64_t> saveCount;
};
