#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "Path.h"
#include "Singleton.h"
#include "TTHValue.h"
#include "virtualfile/VirtualFileInfo.h"
#include "virtualfile/_VirtualFileHandle.h"

class DataSyncThread;
class DiskJobThread;
class Poller;
class VirtualFileChunk;

// Keeps the engine's virtual files by TTH, so that a download, the play
// stream and uploads of one file share one VirtualFile and see each other's
// chunks. Everybody else works through handles. Readers (registered handles)
// steer which chunks are cut next and, for memory-only files, which chunks
// may be forgotten.
//
// Loop thread only; no locks. Created on first use by that thread.
// Settings::instance() must be usable (Util::initialize has run).
class VirtualFileManager : public Singleton<VirtualFileManager> {
public:
    ~VirtualFileManager() override;

    // A handle on the TTH's file, made on first open: memory-only when the
    // path is empty, else on disk (see VirtualFile). An already open TTH keeps
    // the size, path and kind it was opened with. Null when memory runs out;
    // a FileException from opening the data file reaches the caller (errCode
    // ENOENT for a complete file that is missing) and nothing is entered.
    _VirtualFileHandle* Open(const TTHValue& aTTH, uint64_t aSize, const Path& aPath,
                             bool aComplete);
    _VirtualFileHandle* OpenFake(const TTHValue& aTTH, uint64_t aSize);
    // Another handle on the same file at position 0, not a reader.
    _VirtualFileHandle* Dup(_VirtualFileHandle* aHandle);
    // Ends the handle; the last handle of a file ends the file, which brings
    // its data and chunk state file up to date first.
    void Close(_VirtualFileHandle* aHandle);

    void RegisterReader(_VirtualFileHandle* aHandle);
    void SetPos(_VirtualFileHandle* aHandle, uint64_t aOffset);
    // Reads at the handle's position and moves it on: bytes read, 0 when they
    // are not there yet, -1 when the data file failed.
    int64_t Read(_VirtualFileHandle* aHandle, void* aDestination, uint64_t aLength);

    // Bytes readable at the handle's position now, and whether they are in
    // the data file (VirtualFile::ReadableAt).
    uint64_t Readable(const _VirtualFileHandle* aHandle, bool& aInDataFile) const {
        return file(aHandle).ReadableAt(aHandle->getPos(), aInDataFile);
    }
    // The data file's descriptor, -1 without one; it stays the file's.
    int DataFileDescriptor(const _VirtualFileHandle* aHandle) const {
        return file(aHandle).dataFileDescriptor();
    }

    // Cuts the next chunk to fetch for the downloader's handle: from the next
    // reader's position in turn (or from 0 with no reader), small while that
    // reader has little buffered ahead, growing toward aLargest as its window
    // fills, never below aSmallest (up to aLargest) nor the floor (see
    // FLOOR_DIVISOR), which also wins over aLargest. Null when the file is
    // covered, or a memory-only file's window is.
    VirtualFileChunk* AcquireChunk(_VirtualFileHandle* aHandle, uint64_t aLargest, uint64_t aSmallest = 0);
    void ReleaseChunk(_VirtualFileHandle* aHandle, VirtualFileChunk* aChunk);
    // Tells the readers' listeners, then takes the chunk into the file; the
    // chunk may be gone afterwards.
    void WriteChunk(_VirtualFileHandle* aHandle, VirtualFileChunk* aChunk);
    bool Rename(_VirtualFileHandle* aHandle, const std::string& aNewName);
    void Reopen(_VirtualFileHandle* aHandle);
    // Deletes the TTH's chunk state file, unless that TTH's file is open and
    // in error: then the state file is all that says what is on disk.
    void DeleteInfo(const TTHValue& aTTH);

    // Brings every open file's data and chunk state file up to date; for the
    // engine's stop, which does not close the files.
    void FlushAll();
    // From StartSyncs to StopSyncs, chunks' bytes are written on a write
    // thread and the syncs of state saves and of finished files run on a
    // sync thread, both handing their outcomes back to aLoop (see
    // VirtualFile). StopSyncs waits for every queued job and takes in what
    // they did; Flush of a file waits for its writes.
    void StartSyncs(Poller& aLoop);
    void StopSyncs();
    // Writes and syncs queued or running whose outcome has not reached the
    // loop yet.
    size_t DiskJobsInFlight() const;
    // Told on the loop thread when written chunks were taken in or failed.
    void SetStoredListener(VirtualFile::StoredListener aListener);
    // More bytes than this queued to the write thread: no new pieces should
    // be started until the disk has caught up.
    bool WritesBacklogged() const;
    // Replaces a small state file (SafeFileWriter): on the sync thread, after
    // the jobs queued before it, while that runs (its sync can wait for the
    // disk to take a download's data); else at once, throwing FileException.
    void ReplaceStateFile(const std::string& aPath, std::string aContent);
    static constexpr uint64_t WRITE_BACKLOG = 32 * 1024 * 1024;
    // Most bytes queued to the write thread before the loop waits for it;
    // with new pieces held back at WRITE_BACKLOG only pieces already under
    // way can reach it.
    static constexpr uint64_t WRITE_QUEUE_LIMIT = 256 * 1024 * 1024;
    bool isOpen(const TTHValue& aTTH) const { return files.count(aTTH) != 0; }

    uint64_t Size(const _VirtualFileHandle* aHandle) const { return file(aHandle).getSize(); }
    uint64_t WritedData(const _VirtualFileHandle* aHandle) const {
        return file(aHandle).WritedSize();
    }
    uint64_t FlushedData(const _VirtualFileHandle* aHandle) const {
        return file(aHandle).FlushedSize();
    }
    const TTHValue& TTH(const _VirtualFileHandle* aHandle) const { return file(aHandle).TTH(); }
    const Path& getPath(const _VirtualFileHandle* aHandle) const { return file(aHandle).getPath(); }
    bool Error(const _VirtualFileHandle* aHandle) const { return file(aHandle).Error(); }
    const std::string& ErrorText(const _VirtualFileHandle* aHandle) const {
        return file(aHandle).ErrorText();
    }
    bool Completed(const _VirtualFileHandle* aHandle) const { return file(aHandle).Completed(); }
    uint64_t MemorySize(const _VirtualFileHandle* aHandle) const {
        return file(aHandle).MemorySize();
    }

    // The smallest chunk cut from a file is its size divided by this (and at
    // least the DownloadMinChunkSize setting), so that a huge file is never
    // cut into more than about this many chunks.
    static const uint64_t FLOOR_DIVISOR = 24576;

private:
    friend class Singleton<VirtualFileManager>;

    VirtualFileManager();

    static VirtualFile& file(const _VirtualFileHandle* aHandle);
    void releaseUnread(VirtualFileInfo& aInfo, const _VirtualFileHandle& aReader);

    std::map<TTHValue, std::unique_ptr<VirtualFileInfo>> files;
    std::unique_ptr<DataSyncThread> syncThread;
    std::unique_ptr<DiskJobThread> writeThread;
};
