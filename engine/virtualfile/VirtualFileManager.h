#pragma once

#include <cstdint>
#include <functional>
#include <vector>
#include <map>
#include <memory>
#include <string>

#include "Path.h"
#include "Singleton.h"
#include "TTHValue.h"
#include "virtualfile/DiskJobs.h"
#include "virtualfile/VirtualFile.h"
#include "virtualfile/VirtualFileInfo.h"
#include "virtualfile/_VirtualFileHandle.h"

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
    // A handle on a complete file the caller opened and checked: an already
    // open TTH keeps its file (the caller has checked that too, see
    // openedStamp), else the file is read through aOpened.
    _VirtualFileHandle* Open(const TTHValue& aTTH, uint64_t aSize, const Path& aPath,
                             std::unique_ptr<File> aOpened);
    _VirtualFileHandle* OpenFake(const TTHValue& aTTH, uint64_t aSize);
    // Another handle on the same file at position 0, not a reader.
    _VirtualFileHandle* Dup(_VirtualFileHandle* aHandle);
    // Ends the handle. The last handle of a file ends the file once its
    // jobs have come back and its data and chunk state file are brought up
    // to date (never waiting for them here); opened again before that, the
    // same file goes on.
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
    // See VirtualFile::moveFinished.
    void MoveFinished(_VirtualFileHandle* aHandle, VirtualFile::Move aMove);
    bool Moving(const _VirtualFileHandle* aHandle) const { return file(aHandle).Moving(); }
    bool Moved(const _VirtualFileHandle* aHandle) const { return file(aHandle).Moved(); }
    // See VirtualFile::FolderSyncError and syncFolderAgain.
    const std::string& FolderSyncError(const _VirtualFileHandle* aHandle) const {
        return file(aHandle).FolderSyncError();
    }
    bool SyncingFolder(const _VirtualFileHandle* aHandle) const {
        return file(aHandle).SyncingFolder();
    }
    void SyncFolderAgain(_VirtualFileHandle* aHandle) { file(aHandle).syncFolderAgain(); }
    // Its download was deleted while others (a play stream) keep it open:
    // see VirtualFile::discard.
    void Discard(_VirtualFileHandle* aHandle) { file(aHandle).discard(); }
    void Reopen(_VirtualFileHandle* aHandle);
    // See VirtualFile::checkBeforeWriting.
    void CheckBeforeWriting(_VirtualFileHandle* aHandle) { file(aHandle).checkBeforeWriting(); }
    // Deletes the TTH's chunk state file (a job, ordered with the TTH's
    // other state actions), unless that TTH's file is open and in error:
    // then the state file is all that says what is on disk.
    void DeleteInfo(const TTHValue& aTTH);
    // Deletes a file of the engine's own (a deleted download's data file)
    // on the sync executor, after the jobs queued before.
    void RemoveFile(const std::string& aPath);
    // Deletes the file a finished download's final rename placed at aPath,
    // only while the name still holds it with aPlaced, its stamp after the
    // rename: another program's file saved at the name since, or one with
    // an unknown stamp (inode 0), stays. On the sync executor, as above.
    void RemovePlaced(const std::string& aPath, const File::Stamp& aPlaced);
    // Renames the file the engine placed at aFrom (a finished file found
    // bad) back to aTo, its ".part", on the sync executor, after the jobs
    // queued before: only while aFrom holds a regular file with the stamp
    // aPlaced (the one its final rename left), and never over a file at
    // aTo. Anything else at aFrom (another program's file put there since,
    // or the engine's written since) stays exactly as it is, and so does
    // everything with an unknown stamp (inode 0). aDone, when given, hears
    // on the loop thread whether the file was moved back.
    typedef std::function<void(bool aMoved)> MovedBack;
    void MoveBack(const std::string& aFrom, const std::string& aTo, const File::Stamp& aPlaced,
                  MovedBack aDone);

    // Brings every file's chunk state file up to date; for the engine's
    // stop, which does not close the files.
    void FlushAll();
    // Each open file's state save that waits for its interval (see
    // VirtualFile::saveDueState); the download manager's tick.
    void SaveDueStates();
    // From StartSyncs to StopSyncs the disk jobs (see VirtualFile) run on a
    // write thread and a sync thread, which hand their outcomes back to
    // aLoop; before and after, at once on the calling thread. StopSyncs
    // waits for every job, and the dones of all of them run there.
    void StartSyncs(Poller& aLoop);
    void StopSyncs();
    // The executors files post to; tests may replace them (DiskJobs::useExecutors).
    DiskJobs& Jobs() { return jobs; }
    // Disk jobs queued or running whose outcome has not reached the loop yet.
    size_t DiskJobsInFlight() const { return jobs.pending(); }
    // Told on the loop thread when a job's outcome changed a file after the
    // call that queued it returned (see DiskJobs::Listener).
    void SetStoredListener(DiskJobs::Listener aListener) { jobs.setListener(std::move(aListener)); }
    // More bytes than this queued to the write thread: no new pieces are
    // started until the disk has caught up. The pieces already under way
    // are bounded by the connections and their piece sizes, and their
    // buffers exist whether queued or not, so nothing else waits.
    // The same holds for the bytes queued to be hashed beside their writes.
    bool WritesBacklogged() const {
        return jobs.queuedWriteBytes() > WRITE_BACKLOG || jobs.queuedHashBytes() > WRITE_BACKLOG;
    }
    static constexpr uint64_t WRITE_BACKLOG = 32 * 1024 * 1024;
    // Replaces a small file (SafeFileWriter) on the sync executor, after the
    // jobs queued before it, making its folder there; aDone (may be empty) gets on the loop thread
    // an empty text when the file was written, else why not (the reason
    // alone, without the file's path).
    typedef std::function<void(const std::string& aError)> WriteDone;
    void ReplaceStateFile(const std::string& aPath, std::string aContent, WriteDone aDone);
    // Files closed whose jobs have not all come back yet.
    size_t ClosingCount() const { return closing.size(); }
    bool isOpen(const TTHValue& aTTH) const { return files.count(aTTH) != 0; }
    // The stamp of the open data file of the TTH, as it is now; false when
    // the TTH is not open or has no data file.
    bool openedStamp(const TTHValue& aTTH, File::Stamp& aStamp) const;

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
    bool Finished(const _VirtualFileHandle* aHandle) const { return file(aHandle).Finished(); }
    // See VirtualFile::ArrivedRoot and FinishedStamp.
    TTHValue ArrivedRoot(const _VirtualFileHandle* aHandle) const {
        return file(aHandle).ArrivedRoot();
    }
    const File::Stamp& FinishedStamp(const _VirtualFileHandle* aHandle) const {
        return file(aHandle).FinishedStamp();
    }
    bool Opening(const _VirtualFileHandle* aHandle) const { return file(aHandle).Opening(); }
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
    // A closed file of the TTH that may go on for a new open of that kind.
    std::unique_ptr<VirtualFile> takeClosing(const TTHValue& aTTH, const Path& aPath, bool aComplete);
    void closed(VirtualFile& aFile);
    _VirtualFileHandle* handleOn(const TTHValue& aTTH, std::unique_ptr<VirtualFileInfo> aMade,
                                 VirtualFileInfo* aInfo);

    // Declared first: files hold it until they go.
    DiskJobs jobs;
    std::map<TTHValue, std::unique_ptr<VirtualFileInfo>> files;
    // Closed files whose jobs are still out, in the order closed.
    std::vector<std::unique_ptr<VirtualFile>> closing;
};
