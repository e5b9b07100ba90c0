#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "CList.h"
#include "downloads/DownloadInfo.h"
#include "netcore/BandwidthMeter.h"

class DownloadChunk;
class _VirtualFileHandle;

// A queued download: its priority, state and running chunks, and the handle
// on its virtual file (on disk as "<name>.part" in its folder, or
// memory-only). DownloadManager creates and deletes downloads; the queue
// (DownloadList) orders them. Loop thread only.
class Download : public DownloadInfo {
public:
    enum DownloadPriority : int32_t {
        PRIORITY_PAUSE = 0,
        PRIORITY_LOW = 1,
        PRIORITY_NORMAL = 2,
        PRIORITY_HIGH = 3,
        PRIORITY_COUNT
    };

    // "pause", "low", "normal", "high", by value.
    static const char* const PriorityStr[PRIORITY_COUNT];
    static const char* const PART_SUFFIX;

    // PRIORITY_NORMAL for a text that names no priority.
    static DownloadPriority StringToPriority(const std::string& aText);
    static std::string PriorityToString(DownloadPriority aPriority);

    // Kept on disk. Throws FileException when the data file cannot be opened
    // or the name or folder could not hold it safely (a name with a slash,
    // "..", an empty folder), and std::bad_alloc when memory runs out. A TTH
    // already open (shared, or played) gives a handle on that same file.
    Download(const TTHValue& aTTH, const std::string& aName, uint64_t aSize, const timeval& aAdded,
             DownloadPriority aPriority, const Path& aFolder);
    // Memory-only.
    Download(const TTHValue& aTTH, const std::string& aName, uint64_t aSize, const timeval& aAdded,
             DownloadPriority aPriority);
    // Closes the handle and deletes the chunk state file; the data file
    // stays. Every running chunk must have ended.
    ~Download() override;

    DownloadPriority Priority() const { return priority; }
    void Priority(DownloadPriority aPriority);
    int64_t LastSearchTime() const { return lastSearchTime; }
    void LastSearchTime(int64_t aTime) { lastSearchTime = aTime; }
    int64_t LastInviteUsersTime() const { return inviteTime; }
    void LastInviteUsersTime(int64_t aTime) { inviteTime = aTime; }
    const std::string& getSearchId() const { return searchId; }
    void setSearchId(const std::string& aId) { searchId = aId; }

    _VirtualFileHandle* getFileHandle() const { return fileHandle; }
    bool noDisk() const { return memoryOnly; }
    // Asked of the file each time: a memory-only file stops being complete
    // when chunks nobody reads any more are dropped.
    bool isCompleted() const;
    // Complete and its last sync came back: ready for its final name.
    bool isStored() const;
    uint64_t downloadedSize() const;
    uint64_t flushedSize() const;
    // Running chunks, that is connections downloading it now.
    size_t Velmo() const { return _chunks.size(); }
    const CList<DownloadChunk>& Chunks() const { return _chunks; }
    // Bytes per second lately; 0 from the moment the download is paused or
    // in error, and measured afresh once it runs again.
    uint64_t getSpeed(const timeval& aNow) const { return speed.getAverageSpeedBytes(aNow); }

    // Set from the file after a failed write or when the file was opened.
    bool isError() const { return error; }
    // Takes over an error its file reports (a write that failed after the
    // chunk was handed over).
    void takeFileError();
    const std::string& getErrorText() const { return errorText; }
    // An error of the download's own disk work beside its file (the queue
    // file could not be written); cleared like the file's.
    void setError(const std::string& aText) {
        error = true;
        errorText = aText;
    }
    // Clears the error and reopens the file; the error comes back when the
    // file fails again.
    void Reopen();
    // Clears an error of setError alone, for a file that is whole under
    // its final name and must not be opened again as a ".part".
    void clearOwnError() {
        error = false;
        errorText.clear();
    }

    // A new running chunk cut for this download, at least aSmallest bytes
    // long where the file allows, at most aLargest and DownloadMaxChunkSize
    // (but never below the file's smallest chunk), or null.
    DownloadChunk* AcquireChunk(uint64_t aSmallest = 0, uint64_t aLargest = UINT64_MAX);
    // Takes a full chunk into the file and ends the running chunk.
    void WriteChunk(DownloadChunk* aChunk);
    // Gives a chunk back (a full one is written instead) and ends it.
    void ReleaseChunk(DownloadChunk* aChunk);

    // Bytes received for one of its chunks, for the speed meter. A piece
    // under way when the download was paused still brings its bytes in;
    // they are not metered.
    void addReceived(uint64_t aBytes, const timeval& aNow);

private:
    void endChunk(DownloadChunk* aChunk);
    bool isStopped() const { return priority == PRIORITY_PAUSE || error; }
    // Forgets the speed measured so far: a stopped download shows none, and
    // the average of a run before the stop would linger in the meter's
    // window long after it.
    void resetSpeed() { speed = BandwidthMeter(); }

    bool error;
    std::string errorText;
    BandwidthMeter speed;
    DownloadPriority priority;
    int64_t lastSearchTime;
    int64_t inviteTime;
    _VirtualFileHandle* fileHandle;
    bool memoryOnly;
    std::string searchId;
    CList<DownloadChunk> _chunks;
};
