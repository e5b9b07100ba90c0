#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "Path.h"
#include "TTHValue.h"
#include "virtualfile/VirtualFileChunk.h"
#include "virtualfile/VirtualFileSerializer.h"

class DataSyncThread;
class DiskJobThread;
class File;
class StateFileTickets;

// One file named by its TTH, put together from chunks that arrive in any
// order and readable while incomplete. Either on disk (a sparse data file
// plus the chunk state file that lists what of it is written) or memory-only
// (chunks stay in memory until no reader's window covers them).
//
// Only VirtualFileManager creates, holds and deletes virtual files. Loop
// thread only; no locks.
//
// What must stay true on disk: the chunk state file only ever lists bytes
// that were written to the data file before the state file was replaced, and
// it is never deleted while the file is in error. State saves are spaced out
// (see setStateSaveInterval); the listing may lag behind the data file, never
// run ahead of it. Bytes of a chunk still filling are written to the data
// file ahead (storeFilled) but count only once the chunk is taken in.
//
// With a write thread set (setDataWriteThread), a chunk's bytes are written
// there while it fills and once it is taken in; the chunk stays in memory,
// and readable from there, until every write of it has come back, and only
// then counts as written (WritedSize, Completed) and may be listed. A write
// that failed puts the file in error and the chunk back among the released
// ones, emptied. Whoever wants to hear when that happens sets a stored
// listener.
//
// With a sync thread set (setDataSyncThread), the sync before a spaced-out
// state save runs there, and so does the state file's rewrite after it: the
// listing is taken when the sync is queued. A finished file's last sync runs
// there too, followed by the state file's removal. Flush (closing, the
// engine's stop) waits for the file's writes and still syncs on the loop
// thread; StateFileTickets keep an older listing from replacing a newer one.
class VirtualFile {
public:
    typedef std::map<uint64_t, std::unique_ptr<VirtualFileChunk>> ChunkMap;
    typedef std::map<uint64_t, uint64_t> Windows;

    // Memory-only.
    VirtualFile(const TTHValue& aTTH, uint64_t aSize);
    // On disk. A complete file (shared, or a finished download) is opened
    // read-only and never created; an incomplete one is opened for reading
    // and writing, created when missing, and its written chunks are loaded
    // from the chunk state file. Throws FileException when the data file
    // cannot be opened (errCode ENOENT when a complete file is missing), and
    // for an incomplete file whose TTH cannot name a state file.
    VirtualFile(const TTHValue& aTTH, uint64_t aSize, const Path& aPath, bool aComplete);
    virtual ~VirtualFile();

    VirtualFile(const VirtualFile&) = delete;
    VirtualFile& operator=(const VirtualFile&) = delete;

    const TTHValue& TTH() const { return _tth; }
    uint64_t getSize() const { return _size; }
    uint64_t WritedSize() const { return _writedSize; }
    uint64_t FlushedSize() const { return _flushedSize; }
    const Path& getPath() const { return _path; }
    bool Error() const { return _error; }
    const std::string& ErrorText() const { return _errorText; }
    // No open data file: memory-only, or on disk after a failed rename.
    bool noDisk() const { return !_file; }
    bool isMemoryOnly() const { return _path.empty(); }
    bool Completed() const { return _writedSize == _size; }
    const ChunkMap& Chunks() const { return _chunks; }
    size_t ReleasedCount() const { return _releasedChunks.size(); }
    // Bytes of chunk buffers held in memory: every chunk not flushed to the
    // data file (for a memory-only file, every chunk it keeps).
    uint64_t MemorySize() const;

    // A released chunk if there is one, else a new chunk at the first
    // uncovered byte at or after aOffset (wrapping once to 0); none when the
    // whole file is covered or memory runs out.
    VirtualFileChunk* AcquireChunk(uint64_t aSize, uint64_t aOffset);
    // Takes back an unfinished chunk; it keeps its bytes and is handed out
    // again before any new chunk.
    void ReleaseChunk(VirtualFileChunk* aChunk);
    // Takes in a complete chunk. On disk the chunk is written at once and may
    // be merged away: callers must not use the pointer afterwards. A chunk
    // that cannot be written is not counted; it returns, emptied, to the
    // released chunks, and the file is in error.
    void WriteChunk(VirtualFileChunk* aChunk);

    // Bytes copied, never past the end of the chunk holding aOffset; 0 when
    // that byte is not there yet; -1 when the data file failed.
    int64_t Read(uint64_t aOffset, void* aDestination, uint64_t aLength);
    // Bytes readable at aOffset now: the rest of the complete chunk holding
    // it, 0 when that byte is not there yet. aInDataFile tells whether they
    // are written to the open data file, so that they may be sent straight
    // from it (dataFileDescriptor); otherwise only Read can give them.
    uint64_t ReadableAt(uint64_t aOffset, bool& aInDataFile) const;
    // The open data file's descriptor, -1 without one. It stays the file's.
    int dataFileDescriptor() const;
    // Contiguous bytes covered by chunks of any state from aOffset on, the
    // chunk that covers aOffset included also when it is the last one; 0
    // when no chunk covers aOffset.
    uint64_t BufferedSize(uint64_t aOffset) const;

    // Gives the data file a new name in its folder; false (and the error set
    // when the file system refused) when that cannot be done.
    bool Rename(const std::string& aNewName);
    // Reopens the data file and clears the error (set again if that fails).
    void Reopen();
    // Writes complete chunks still in memory, syncs the data file and brings
    // the chunk state file up to date.
    void Flush();
    // Memory-only files: drops complete chunks that overlap no window
    // (start offset to length), and no longer counts them as written.
    void clearMem(const Windows& aWindows);

    // Least time between two rewrites of a chunk state file while chunks
    // arrive; Flush and the last chunk always write it. 0 writes it after
    // every chunk.
    static void setStateSaveInterval(std::chrono::milliseconds aInterval) {
        stateSaveInterval = aInterval;
    }
    static std::chrono::milliseconds getStateSaveInterval() { return stateSaveInterval; }
    // Most bytes handed to the system in one write. Large writes into the
    // page cache cost the kernel far more per byte than a few hundred KiB
    // at a time (bench/vfile_write_bench measures the sizes).
    static void setWriteSlice(uint64_t aBytes) { writeSlice = aBytes > 0 ? aBytes : 1; }
    static uint64_t getWriteSlice() { return writeSlice; }
    // Slices a filling chunk gathers before they go to the write thread.
    static constexpr uint64_t SLICES_PER_JOB = 4;
    // Where spaced-out state saves and a finished file's last sync run;
    // null syncs on the calling thread. Set and cleared by VirtualFileManager
    // on the loop thread.
    static void setDataSyncThread(DataSyncThread* aSyncThread) { dataSyncThread = aSyncThread; }
    // Where chunks' bytes are written; null writes on the calling thread.
    static void setDataWriteThread(DiskJobThread* aWriteThread) { dataWriteThread = aWriteThread; }
    // Told on the loop thread, with the file's TTH, when chunks written on
    // the write thread were taken in or failed: the file may have become
    // complete or gone into error. The listener may close the file.
    typedef std::function<void(const TTHValue& aTTH)> StoredListener;
    static void setStoredListener(StoredListener aListener) { storedListener = std::move(aListener); }
    // For tests: runs on the write thread before each queued write (to hold
    // it). Set and cleared while no write is queued.
    static void setBeforeWriteHook(std::function<void()> aHook);
    // Removes the TTH's chunk state file: on the sync thread when there is
    // one, ordered with the open file's own state actions (aOpen, null when
    // the TTH is not open) and before a later open of that TTH reads it.
    static void RemoveState(const TTHValue& aTTH, VirtualFile* aOpen);
    // The write and sync threads are about to go: takes in what they have
    // done and forgets what they will not report.
    void settleBeforeJobsStop();

    // A name that stays inside its folder: not empty, not "." or "..", no
    // slash, backslash or NUL.
    static bool isPlainFileName(const std::string& aName);

private:
    friend class VirtualFileSerializer;
    friend class VirtualFileChunk;

    // A chunk of a file on disk got bytes: whole slices of what came since
    // the last are written to the data file now, while they are still in the
    // cache, so that taking the chunk in writes only its tail. A failure here
    // is left for the chunk's flush to find and report.
    void storeFilled(VirtualFileChunk& aChunk);
    // Writes the chunk's filled bytes from its stored offset up to aEnd, in
    // slices, each put on its way to the disk; throws FileException.
    void storeUpTo(VirtualFileChunk& aChunk, uint64_t aEnd);
    // The same on the write thread; false when there is none or the job
    // could not be queued (the caller writes them itself).
    bool queueStore(VirtualFileChunk& aChunk, uint64_t aEnd);
    // Hands a complete chunk's remaining bytes to the write thread; false
    // when the chunk is to be written on this thread instead.
    bool queueRest(VirtualFileChunk& aChunk);
    // Takes in chunks whose writes have all come back, and takes back those
    // of which a write failed; aTell tells the stored listener.
    void settleStores(bool aTell);
    void takeInStored(VirtualFileChunk& aChunk);
    // Every write queued for this file's chunks has finished; any thread
    // may ask while the loop thread waits.
    bool ownWritesSettled() const;
    void takeBackFailed(VirtualFileChunk& aChunk);
    const std::shared_ptr<const int>& jobDescriptor();

    VirtualFileChunk* GetReleasedChunk();
    std::unique_ptr<VirtualFileChunk> InitChunk(uint64_t aSize, uint64_t aOffset);
    std::unique_ptr<VirtualFileChunk> makeChunk(uint64_t aSize, uint64_t aOffset);
    bool holds(const VirtualFileChunk* aChunk) const;
    // False (chunk untouched, error set) when it could not be written.
    bool Flush(VirtualFileChunk& aChunk);
    void MergeFlushedChunk(VirtualFileChunk& aChunk);
    int64_t ReadFromFile(uint64_t aOffset, void* aDestination, uint64_t aLength);
    void returnToReleased(VirtualFileChunk& aChunk);
    void finishIfComplete();
    bool syncData();
    void saveStateIfDue();
    bool startBackgroundSave();
    void finishBackgroundSave(const std::string& aSyncError, bool aWritten, uint64_t aFlushesBefore);
    bool startBackgroundFinish();
    void finishBackgroundFinish(const std::string& aSyncError);
    void removeState();
    static void removeWithTickets(const std::shared_ptr<StateFileTickets>& aTickets,
                                  const TTHValue& aTTH);
    void writeState();
    void setError(const std::string& aText);
    void openDataFile(bool aMayCreate);
    bool isMergeable(const VirtualFileChunk& aChunk) const;
    static bool overlapsAny(const VirtualFileChunk& aChunk, const Windows& aWindows);
    // For the state file loader: false (nothing added) for a chunk that is
    // empty, runs past the end or overlaps a chunk already there.
    bool addLoadedChunk(uint64_t aOffset, uint64_t aSize);
    int64_t dataFileSize() const;
    // The complete chunk holding aOffset, null when that byte is not there.
    const VirtualFileChunk* completedChunkAt(uint64_t aOffset) const;

    TTHValue _tth;
    uint64_t _size;
    Path _path;
    std::unique_ptr<File> _file;
    bool _error;
    std::string _errorText;
    uint64_t _writedSize;
    uint64_t _flushedSize;
    ChunkMap _chunks;
    std::deque<VirtualFileChunk*> _releasedChunks;

    // Opened complete: read-only, never written or created.
    bool _readOnly;
    // Flushed chunks not yet listed in the state file.
    bool _stateDirty;
    bool _stateSaved;
    std::chrono::steady_clock::time_point _lastStateSave;
    // Chunks written to the data file so far: a state save that comes back
    // from its sync compares it with what it was when the save started.
    uint64_t _flushCount;
    bool _syncInFlight;
    // The finished file's last sync (and the state file's removal) is queued.
    bool _finishQueued;
    // The data file's descriptor as write and sync jobs hold it.
    std::shared_ptr<const int> _jobDescriptor;
    std::shared_ptr<StateFileTickets> _tickets;
    // Lets a sync's completion find out whether this file still exists.
    std::shared_ptr<VirtualFile*> _self;

    static std::chrono::milliseconds stateSaveInterval;
    static uint64_t writeSlice;
    static DataSyncThread* dataSyncThread;
    static DiskJobThread* dataWriteThread;
    static StoredListener storedListener;
};
