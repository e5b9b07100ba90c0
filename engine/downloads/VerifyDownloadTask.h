#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "File.h"
#include "Path.h"
#include "TTHValue.h"
#include "netcore/AsyncTask.h"

// Hashes a finished download again before it is shared: its whole file's
// Tiger tree hash must equal the TTH it was downloaded by. The hash runs on
// the share thread (run); the file is added to the share back on the engine
// loop thread (postExecute), and the outcome goes to the finished callback
// there, so the download side can put a corrupt or lost file back into its
// queue, paused with the error text.
//
// A stop flag, when given, is read between blocks of the hash: once it is
// set (the share thread is stopping) the hash ends within one block and the
// outcome is STOPPED, which says nothing of the file.
//
// A download whose Tiger tree was hashed as its pieces arrived needs no
// task: checkArrived compares that root on the loop thread and shares the
// file at once, without reading it, when the file is still the one its
// last sync left (same file, size and time of its last write) and the root
// is the expected one. Otherwise the task hashes the file whole, as for any
// file: a mismatch costs the whole download, so it is never concluded from
// the arrived root alone.
//
// Threads: created, filled in and executed on the engine loop thread; run
// touches only this task's fields, the stop flag and the file on disk.
// Both loops must be given (the share loop is
// ShareManager::getPollerThread()). The task deletes itself after
// postExecute.
class VerifyDownloadTask : public AsyncTask {
public:
    enum Outcome {
        // Hash equal to the expected TTH; the file was offered to the share.
        VERIFIED = 0,
        // The file was read, but its content is not what the TTH names.
        MISMATCH = 1,
        // The file could not be hashed (missing, unreadable).
        UNREADABLE = 2,
        // The stop flag cut the hash short: the file is neither shared nor
        // found bad, and is still to be checked.
        STOPPED = 3,
        // The file is missing and so is its folder, or the folder is on
        // another file system than the one the file was placed on (a disk
        // not mounted yet, its empty mount point): nothing is known of the
        // file, which is checked again once the disk is back.
        FOLDER_AWAY = 4
    };

    struct Result {
        TTHValue tth; // the expected one
        std::string name;
        Path path{Path::TYPE_FILE};
        uint64_t size = 0;
        Outcome outcome = UNREADABLE;
        // Set for MISMATCH: the TTH the file on disk has.
        TTHValue actualTTH;
        // Empty for VERIFIED and STOPPED; otherwise what to show with the
        // download.
        std::string error;
        // VERIFIED only: whether the share took the file (it refuses, for
        // example, a file that is already shared).
        bool shared = false;
        // VERIFIED only: why the share could not open the file it was
        // offered (its disk failed after the check); empty when it could.
        std::string shareError;
        // The file as it was when found good (before its first byte read
        // and after its last): the share serves it only while it keeps
        // this stamp.
        File::Stamp stamp;
    };

    typedef std::function<void(const Result&)> FinishedCallback;

    static const char* const MISMATCH_ERROR; // "TTH mismatch"

    VerifyDownloadTask(Poller* aMainPoller, Poller* aSharePoller);
    ~VerifyDownloadTask() override;

    void setTTH(const TTHValue& aTTH) { result.tth = aTTH; }
    void setSize(uint64_t aSize) { result.size = aSize; }
    void setName(const std::string& aName) { result.name = aName; }
    // The final file: folder and name, without ".part".
    void setPath(const Path& aPath) { result.path = aPath; }
    // The record of the file its end placed (FileRecord): a file missing
    // from a folder on another file system than that one's (an empty mount
    // point, another disk at the same device number) is away with its disk;
    // from one on the same, or one that cannot be told from it, deleted.
    // Nothing recorded: only a missing folder counts as away.
    void setPlaced(const File::Stamp& aPlaced) { placed = aPlaced; }
    // Engine loop thread, once the outcome is known (after the share took a
    // verified file). Optional.
    void setFinishedCallback(FinishedCallback aCallback) { finished = std::move(aCallback); }
    // Optional; the flag must outlive the share thread's run of this task
    // (ShareManager::stopFlag does).
    void setStopFlag(const std::atomic<bool>& aStop) { stop = &aStop; }

    bool isValid() const { return valid; }

    // Engine loop thread. aResult names the expected TTH, the final file,
    // its share name and size. True when the root hashed as the bytes
    // arrived (aRoot), with the data file as it was then (aWritten), shows
    // the file good: aResult is then VERIFIED and the file offered to the
    // share. False, with aResult untouched, when it cannot: the file is to
    // be hashed whole.
    static bool checkArrived(Result& aResult, const TTHValue& aRoot, const File::Stamp& aWritten);

    // Files hashed whole by checks so far, in this process (any thread).
    static uint64_t wholeFileHashes() { return wholeHashes.load(); }

    // Hashes of a file that changed during each of them before the check
    // gives up and takes it for bad.
    static const int HASH_ROUNDS = 3;

protected:
    void run() override;
    void postExecute() override;
    // Share thread: the hash has read the file's last byte, its stamp is
    // read next. Tests change the file here.
    virtual void hashRead() {}

private:
    bool isStopping() const { return stop && stop->load(); }
    // One hash of the file; false when the file changed while it was read.
    bool hashOnce();
    // A file that could not be opened: gone with its folder's disk?
    bool folderAway() const;
    static void offerToShare(Result& aResult);

    bool valid = false;
    Result result;
    FinishedCallback finished;
    const std::atomic<bool>* stop = nullptr;
    File::Stamp placed;

    static std::atomic<uint64_t> wholeHashes;
};
