#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "File.h"
#include "Path.h"
#include "TTHValue.h"
#include "TigerTreeAccumulator.h"
#include "virtualfile/OwnDataFile.h"
#include "virtualfile/VirtualFileChunk.h"
#include "virtualfile/VirtualFileSerializer.h"

class DiskExecutor;
class DiskJobs;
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
// that were written to the data file and synced before the state file was
// replaced, and it is never deleted while the file is in error, nor by the
// file itself when it is finished: it goes when its download lets go of it
// (removeState). State saves
// are spaced out (see setStateSaveInterval); the listing may lag behind the
// data file, never run ahead of it.
//
// Every disk step of a file on disk is a job of its DiskJobs, whose done
// brings the outcome back here (at once with the inline executors, later
// with the engine's threads): opening the data file and loading the state
// file; a chunk's bytes, written a few slices at a time while it fills and
// its tail once it is taken in; the sync before each spaced-out state save
// and the save itself; a finished file's last sync and the listing of the
// whole file, then its final name (moveFinished); the sync and save when
// the file is closed; the close of the data file itself. A chunk stays in
// memory, and readable from there, until every write of it has come back;
// only then does it count as written (WritedSize, Completed) and may be
// listed. A write that failed puts the file in error and the chunk back
// among the released ones, emptied, so its bytes are fetched again. The
// file is Finished only once its last sync came back. Outcomes that arrive
// after the call that queued them has returned are told to the DiskJobs'
// listener.
//
// Beside each write, a job on the hash executor hashes the same bytes of
// the chunk's buffer into a part of the Tiger tree; a chunk is taken in
// once its hashes are back too, and only then does its part join the
// file's tree (ArrivedRoot). So the tree holds exactly the bytes taken in:
// a chunk given back forgets its part with its bytes and is hashed again
// when it is filled again. The tree is given up (and the finished file is
// then hashed whole) when it cannot vouch for the data file: chunks loaded
// from the state file, a failed sync or state save, a data file opened
// again that is another file, a hash that failed, a data file that another
// program changed (found when a pause ends, or at the finish: a hole, or a
// stamp other than the last write's).
//
// Only the download's data file is ever written (OwnDataFile): a link, or
// another file with a second name, found at its path is never opened, its
// name is dropped and a new file is made; a regular file of one name that
// is not provably the one it had open is written from its listing, without
// the tree. A data file longer than the file (bytes another
// program appended) is cut to the file's size whenever writing begins
// (opening, the end of a pause) and before the finish's sync: bytes past
// the size are never part of it; bytes within it are never cut.
class VirtualFile {
public:
    typedef std::map<uint64_t, std::unique_ptr<VirtualFileChunk>> ChunkMap;
    typedef std::map<uint64_t, uint64_t> Windows;

    // Memory-only.
    VirtualFile(const TTHValue& aTTH, uint64_t aSize);
    // On disk. A complete file (shared, or a finished download) is opened
    // read-only, at once, and never created: throws FileException when that
    // fails (errCode ENOENT when it is missing). An incomplete one is opened
    // for reading and writing (OwnDataFile: a regular file of one name, or
    // the engine's own; anything else at the name, or nothing, gives a new
    // file, for which the state file's listing is dropped), and its written chunks
    // are loaded from the chunk state file by a job: until that is back the
    // file is Opening and hands out no chunk; a failure there puts it in
    // error. Throws FileException for an incomplete file whose TTH cannot
    // name a state file.
    VirtualFile(const TTHValue& aTTH, uint64_t aSize, const Path& aPath, bool aComplete,
                DiskJobs& aJobs);
    // A complete file the caller has opened (and checked) already: read
    // through that very descriptor, never opened again by its path.
    VirtualFile(const TTHValue& aTTH, uint64_t aSize, const Path& aPath,
                std::unique_ptr<File> aOpened, DiskJobs& aJobs);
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
    // Complete, and its data synced: it may be renamed, checked and shared.
    bool Finished() const { return _finished; }
    // A finished file's Tiger tree root, hashed from every byte as it was
    // taken in since the file was opened; the invalid placeholder when the
    // tree was given up (see above) or the file is not finished.
    TTHValue ArrivedRoot() const;
    // The data file as its last sync left it (finished files only): a file
    // found with another stamp was written since, by somebody else.
    const File::Stamp& FinishedStamp() const { return _finishedStamp; }
    // The data file's opening (and the state file's load) is on its way.
    bool Opening() const { return _opening; }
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
    // Takes in a complete chunk: its bytes not yet written are queued, and it
    // counts once every write of it has come back. It may be merged away:
    // callers must not use the pointer afterwards. A chunk that cannot be
    // written is not counted; it returns, emptied, to the released chunks,
    // and the file is in error.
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

    // Job thread: moves the data file from aFrom to a path in its folder
    // and gives that path back; an empty path, with aError set, when it
    // could not; the path with aError set when the move was made but its
    // folder's sync failed (FolderSyncError).
    typedef std::function<std::string(const std::string& aFrom, std::string& aError)> Move;
    // A finished file's data file gets its final name: aMove runs on the
    // sync thread, after the jobs queued before (the last sync), and the
    // file's stamp is read there before and after it: a file that no longer
    // has the stamp its finish checked (but the change time the rename
    // moves) gives up its tree, so the check reads it whole. The stamp
    // after the rename is FinishedStamp from then on. Moving() until it is back; then
    // Moved(), with the new path, or the file is in error with aMove's text.
    // The chunk state file stays until the caller has no more need of it
    // (removeState): a crash before the new name is recorded elsewhere
    // must find the download still listed whole.
    void moveFinished(Move aMove);
    bool Moving() const { return _moving; }
    bool Moved() const { return _moved; }
    // Moved, but the sync of the folder after the rename failed: its text
    // ("<folder>: <reason>"), until a sync of it succeeds (empty: synced,
    // or not moved). A crash of the machine may still undo such a rename,
    // so the move is not done; the data file is let go of meanwhile.
    const std::string& FolderSyncError() const { return _folderSyncError; }
    bool SyncingFolder() const { return _syncingFolder; }
    // Syncs the folder of a moved file whose sync failed, again: a job on
    // the sync thread (never a rename again); FolderSyncError is empty
    // meanwhile and says, once it is back, how it went. The stored
    // listener hears it.
    void syncFolderAgain();
    // Clears the error and opens the data file again by its path (a job:
    // the file is Opening until it is back). Nothing of the data file is
    // trusted but what the chunk state file lists, since only synced bytes
    // are listed there: chunks taken in that a dead disk may have lost are
    // dropped and loaded again from it; those not listed are fetched again.
    // A finished file is finished again (its last sync, or its rename).
    // Only the file this run had open is opened again; a link, a second
    // name or another file at the path gives a new file, from nothing. A
    // missing file is made anew only where its folder is, on the file
    // system it was on; while the folder is away (a disk not mounted again
    // yet, an empty mount point) the file is in error with "The download
    // folder is not available: <folder>", and nothing is made.
    void Reopen();
    // The download goes on after a pause: before a new byte is trusted the
    // data file must be as the engine's last write left it (a job on the
    // write thread, after the writes queued before). When it is not (another
    // program wrote, cut or punched it), the tree is given up, so that the
    // finished file is read whole, and listed bytes past its end or in its
    // holes are forgotten and fetched again; bytes past its size are cut.
    // A path that no longer names the file opens it again (Reopen).
    void checkBeforeWriting();
    // Queues a sync of the data file and the state file's rewrite of every
    // chunk taken in by then (the engine's stop).
    void Flush();
    // The spaced-out state save that a chunk taken in within the interval
    // of the last one left for later, once the interval is over: without
    // it, a download whose pieces stop coming (a source that holds its
    // last piece, a disk that hangs) would keep them unlisted for ever.
    // Called once a second.
    void saveDueState();
    // The last handle went: queues what is left (the sync and state save of
    // what was taken in). True when no job of this file is in flight any
    // more, so it may go now; else the idle listener is told once the last
    // one came back. A file closed and opened again before that goes on.
    bool close();
    void cancelClose() {
        _closing = false;
        _closeSaveQueued = false;
    }
    bool closing() const { return _closing; }
    // A file whose download was deleted (closing, or still read by a play
    // stream): it must never go on for a new open, as its data and state
    // files are on their way out; a rename still under way removes the file
    // it renamed once it is back.
    void discard() { _discarded = true; }
    bool discarded() const { return _discarded; }
    // Told, on the loop thread, when a closing file has no job in flight.
    void setIdleListener(std::function<void(VirtualFile&)> aListener) {
        _idleListener = std::move(aListener);
    }
    // Removes the chunk state file (a job, ordered with the file's own state
    // actions).
    void removeState();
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
    // A name that stays inside its folder: not empty, not "." or "..", no
    // slash, backslash or NUL.
    static bool isPlainFileName(const std::string& aName);

private:
    void takeCompleteFile(std::unique_ptr<File> aFile);

    friend class VirtualFileSerializer;
    friend class VirtualFileChunk;

    // Keeps the loop's outcomes for the caller while one of this file's
    // own calls runs: an inline job's done must not tell the listener,
    // which may close the file under the call.
    class CallScope;

    // A chunk of a file on disk got bytes: whole slices of what came since
    // the last are queued to be written now, a few at a time, while they
    // are still in the cache, so that taking the chunk in writes only its
    // tail. A failure is found when the chunk settles.
    void storeFilled(VirtualFileChunk& aChunk);
    // Queues a write of the chunk's filled bytes from its stored offset up to aEnd.
    void queueStore(VirtualFileChunk& aChunk, uint64_t aEnd);
    void storeCameBack(VirtualFileChunk* aChunk, int aError, uint64_t aGeneration);
    // Queues the hash of the chunk's bytes [aFrom, aEnd) into a part of the
    // tree, beside their write; the chunk has counted it (hashQueued).
    void queueHash(VirtualFileChunk& aChunk, uint64_t aFrom, uint64_t aEnd);
    void hashCameBack(VirtualFileChunk* aChunk, std::unique_ptr<TigerTreeAccumulator> aPart);
    // The chunk's part joins the file's tree as the chunk is taken in.
    void takeInHashed(VirtualFileChunk& aChunk);
    void giveUpTree() { _arrived.reset(); }
    // Queues the tails of complete chunks that could not be written while
    // the data file was not open.
    void storeWaiting();
    // Takes in chunks whose writes have all come back, and takes back those
    // of which a write failed.
    void settleStores();
    void takeInStored(VirtualFileChunk& aChunk);
    void takeBackFailed(VirtualFileChunk& aChunk);
    const std::shared_ptr<const int>& jobDescriptor();
    // Posts a job of this file: aDone runs on the loop with this file, if
    // it still exists, and is counted in _jobsInFlight until then.
    void postJob(DiskExecutor& aExecutor, std::function<void()> aWork,
                 std::function<void(VirtualFile&)> aDone, uint64_t aBytes = 0);
    // After each job's done: a closing file may go, others tell the listener.
    void afterJob();
    // aListed: chunks of it were listed (taken in) before; a missing
    // folder then holds the file in error instead of being made.
    // aPlaced: the path is the final name the file was given (OwnDataFile).
    void startOpen(bool aListed, bool aPlaced = false);
    // The data file is closed on the sync thread, after the jobs queued
    // before: the last close of a file removed meanwhile waits for its
    // disk, as may one of a disk that failed.
    void releaseDataFile();
    // What went into the data file is forgotten (Reopen): chunks taken in
    // are listed again from the chunk state file, the others are written
    // again whole from their buffers.
    void forgetWrites();
    void moveCameBack(const std::string& aPath, const std::string& aError, const File::Stamp& aStamp,
                      bool aUnchanged);
    // What the finish's job found beside the sync.
    struct FinishFound {
        // The data file holds no hole.
        bool whole = false;
        // Where it holds data, when not whole.
        File::Ranges data;
        // Its holes are to be fetched again before the finish.
        bool refetch = false;
        // Its path names no file or another one.
        bool lost = false;
    };
    // aTicket: the state action's place among the TTH's (0: a new one).
    void startStateSave(uint64_t aTicket = 0);
    void stateSaveCameBack(const std::string& aError, uint64_t aFlushesBefore, uint64_t aGeneration);
    void startFinish();
    void finishCameBack(const std::string& aError, const File::Stamp& aStamp,
                        const FinishFound& aFound, uint64_t aGeneration);
    void checkOpenedFile(const File::Stamp* aStamp, bool aOwn);
    // What checkBeforeWriting found, on the write thread.
    struct WritingCheck {
        VirtualFileSerializer::ChunkList claims;
        File::Ranges data;
        // The file is as the last write of this opening left it.
        bool asWritten = false;
        // The path names no file or another one.
        bool lost = false;
    };
    void checkedBeforeWriting(const WritingCheck& aCheck, uint64_t aGeneration);
    // Forgets the listed bytes of aClaims that aData (the parts of them
    // that hold data, in order) lacks.
    void forgetMissing(const File::Ranges& aClaims, const File::Ranges& aData);
    void forgetRange(uint64_t aFrom, uint64_t aTo);
    // The data file as this opening's last write left it (as opened before
    // the first). Only jobs on the write thread touch it, in order.
    struct WriteChain {
        File::Stamp last;
        bool known = false;
    };
    // What a write job found: the stamp it left, and whether the file had
    // another one than the write before left (somebody else wrote).
    struct Written {
        File::Stamp stamp;
        bool stamped = false;
        bool changedBefore = false;
    };
    void noteWritten(const Written& aWritten, uint64_t aGeneration);
    void noteChange() { _changed = true; }

    VirtualFileChunk* GetReleasedChunk();
    std::unique_ptr<VirtualFileChunk> InitChunk(uint64_t aSize, uint64_t aOffset);
    std::unique_ptr<VirtualFileChunk> makeChunk(uint64_t aSize, uint64_t aOffset);
    bool holds(const VirtualFileChunk* aChunk) const;
    void MergeFlushedChunk(VirtualFileChunk& aChunk);
    int64_t ReadFromFile(uint64_t aOffset, void* aDestination, uint64_t aLength);
    void returnToReleased(VirtualFileChunk& aChunk);
    void finishIfComplete();
    void saveStateIfDue();
    void setError(const std::string& aText);
    bool isMergeable(const VirtualFileChunk& aChunk) const;
    static bool overlapsAny(const VirtualFileChunk& aChunk, const Windows& aWindows);
    // For a loaded listing: false (nothing added) for a chunk that is
    // empty, runs past the end or overlaps a chunk already there.
    bool addLoadedChunk(uint64_t aOffset, uint64_t aSize);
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

    // Null for a memory-only file.
    DiskJobs* _jobs;
    // Opened complete: read-only, never written or created.
    bool _readOnly;
    bool _opening;
    bool _finished;
    bool _closing;
    // An outcome the listener has not heard of yet.
    bool _changed;
    // Depth of this file's own calls under way (CallScope).
    int _calls;
    // Jobs posted whose done has not run yet.
    size_t _jobsInFlight;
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
    // The sync and state save of a closing file are queued.
    bool _closeSaveQueued;
    bool _discarded;
    bool _moving;
    bool _moved;
    std::string _folderSyncError;
    bool _syncingFolder = false;
    // Counts the data file's openings: a sync or state save that comes back
    // after a Reopen speaks of a file and chunks that are gone.
    uint64_t _generation;
    // The closing save's ticket, taken when the file was closed: a removal
    // decided after the close must win over it.
    uint64_t _closeTicket;
    // The data file's descriptor as jobs hold it.
    std::shared_ptr<const int> _jobDescriptor;
    std::shared_ptr<StateFileTickets> _tickets;
    // Lets a job's done find out whether this file still exists.
    std::shared_ptr<VirtualFile*> _self;
    std::function<void(VirtualFile&)> _idleListener;
    // The tree of the bytes taken in; null once given up, and for a
    // memory-only or complete file.
    std::unique_ptr<TigerTreeAccumulator> _arrived;
    // The data file was opened once: a reopen must find provably the same
    // file for the tree to hold.
    bool _openedStampKnown;
    File::Stamp _finishedStamp;
    // The data file as the last write of this opening left it (as opened
    // before the first), on the loop: a file found otherwise at the finish
    // was changed by somebody else.
    File::Stamp _writtenStamp;
    bool _writtenStampKnown;
    std::shared_ptr<WriteChain> _writeChain;
    // Holes found at the finish were fetched again once; a second time the
    // whole-file check decides.
    bool _holesRefetched;
    // Somebody else changed the data file while it was open. Only then,
    // or while the tree would decide, are holes at the finish fetched
    // again: a file listed whole by its state file may be sparse, and its
    // whole-file check decides.
    bool _changedBehind;
    // The record of the data file this run last opened (FileRecord, with
    // its file system's identity), which its state file keeps: a reopen
    // tells by it what it finds at the path (OwnDataFile).
    File::Stamp _own;
    // The path is the final name the file was given (for good: a reopen
    // looks for it there), not its ".part": nothing else at that name is
    // the engine's to drop or make.
    bool _atFinalName = false;

    static std::chrono::milliseconds stateSaveInterval;
    static uint64_t writeSlice;
};
