#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <sys/time.h>

#include <event2/event.h>

#include "Path.h"
#include "Singleton.h"
#include "TTHValue.h"
#include "clients/dc/DownloadManagerInterface.h"
#include "downloads/CompletedDownloadList.h"
#include "downloads/Download.h"
#include "downloads/DownloadList.h"
#include "downloads/DownloadOnlineSources.h"
#include "downloads/UnverifiedDownloadList.h"
#include "downloads/VerifyDownloadTask.h"
#include "search/SearchManagerListener.h"
#include "search/SearchResult.h"
#include "uploads/UploadManagerListener.h"

class DCConnection;
class DownloadInfo;
class Poller;
class SearchResult;

// Owns the download queue and drives it. A one-second tick (and another
// after every finished piece) walks the queue in order: for each download
// that is not paused it searches the hub for sources when due, takes the
// search's results as sources, invites sources to connect and hands pieces
// to free download connections, within DownloadSlots and DownloadSpeed.
// Finished files get their final name on the sync thread (never over
// another file), go to the completed list and are checked (by the Tiger
// tree hashed as they arrived, or hashed again on the share thread);
// a file whose hash does not match comes back into the queue, paused, with
// the error shown in the list, and is not shared. A check that the engine's
// stop cut short has no outcome: the file stays as it is, and the next start
// puts it back into the completed list and checks it again
// (UnverifiedDownloadList keeps these across runs).
//
// Every file a download makes, renames or deletes lies in its folder: names
// are single plain file names (safeFileName).
//
// Threads: everything runs on the engine loop thread (the timer, the
// client-to-client connections, the API, UploadManager); the verification's
// hashing runs on the share thread and every disk step (the final name,
// the lists) on the sync thread, and they report back here.
// No locks.
class DownloadManager : public Singleton<DownloadManager>,
                        public DownloadManagerInterface,
                        public UploadManagerListener,
                        public SearchManagerListener {
public:
    // What the scheduler needs of the hub; by default the registered
    // "HubClient", "UDPClient" and SearchManager. Tests replace it.
    struct HubAccess {
        // The engine's nick on the hub; empty without a hub connection.
        std::function<std::string()> ownNick;
        // Asks the nick to connect ($ConnectToMe or $RevConnectToMe); false
        // when the hub refused the text.
        std::function<bool(const std::string&)> requestConnection;
        // Queues a hub search for the TTH; the request's id.
        std::function<std::string(const TTHValue&, bool urgent)> searchTTH;
        // Sends the queued search of that id as soon as the hub's search
        // interval allows, without waiting for the search queue's timer.
        std::function<void(const std::string&)> searchNow;
        // When the search of that id went out (loop seconds); 0 while it
        // waits its turn on a hub that takes searches; -1 when it is not
        // held or the hub takes none now.
        std::function<int64_t(const std::string&)> searchSentAt;
        // Results with the TTH the engine's searches brought in lately (a
        // text search the user made included).
        std::function<std::vector<SearchResult>(const TTHValue&)> recentResults;
    };

    // Sources asked per invitation pass, and seconds between two passes of
    // one download.
    static const size_t INVITE_BUDGET = 10;
    static const int64_t INVITE_INTERVAL = 10;
    // Seconds a download connection stays open, unused, once no queued file
    // has its user as a source.
    static const long SPARE_SECONDS = 30;
    static const char* const ALREADY_CONNECTED; // "Already connected to this user"
    // A piece for a connection is at least what it delivered in this many
    // seconds on its last piece: small pieces (which a reader short of data
    // gets) cost a request's round trip each, which on a fast link takes
    // longer than the bytes.
    static constexpr double PIECE_SECONDS = 0.05;
    // ...and at most what it delivered in this many seconds: a reader that
    // moves elsewhere waits for a slow source's piece to end, so that piece
    // must stay short. A connection that has delivered no piece yet gets
    // the smallest (DownloadMinChunkSize), which measures it at once.
    static constexpr double PIECE_MAX_SECONDS = 2.0;
    // Nor more than this many times its last piece: a throttled client
    // sends a small piece in one burst, far faster than it goes on.
    static constexpr uint64_t PIECE_GROWTH = 4;
    struct PieceBounds {
        uint64_t smallest;
        uint64_t largest;
    };
    // For a connection whose last piece of aLastPiece bytes came at aRate
    // bytes per second (both 0 before its first); Download::AcquireChunk
    // applies them.
    static PieceBounds pieceBoundsFor(uint64_t aRate, uint64_t aLastPiece);
    // Longest file name made from a magnet's dn, in bytes.
    static const size_t MAX_NAME_LENGTH = 240;
    static const char* const RENAME_ERROR; // "Unable to rename the finished file"
    // "Unable to sync the folder of the finished file": renamed, but the
    // folder's sync after it failed.
    static const char* const FOLDER_SYNC_ERROR;

    // Deletes every download and completed record. Deleting a download
    // forgets its chunk state file, so only tests delete the manager.
    ~DownloadManager() override;

    void Start(Poller* aPoller);
    // Also accepts a manager that was never started.
    void Stop();
    bool isStarted() const { return timer != nullptr; }

    void setHubAccess(const HubAccess& aAccess) { hub = aAccess; }
    // The time the manager goes by instead of the loop's; tests step it.
    void setClock(std::function<timeval()> aClock) { clock = std::move(aClock); }
    // The timer's interval between two ticks, 1 s unless set before Start:
    // tests that call the tick themselves set one longer than they run.
    // On the loop thread; a running timer is set to the new interval.
    void setTickInterval(const timeval& aInterval);

    // A plain file name for a name from the network (a magnet's dn, a search
    // result's, the API's): its last path component without control
    // characters, C0 and bidirectional (a name must show the order and
    // extension it really has); the TTH's text when nothing usable is left.
    static std::string safeFileName(const std::string& aName, const TTHValue& aTTH);
    // The name a new file gets in the folder: the wanted one, or
    // base(n).ext with the smallest n from 1 on, so that neither the name
    // nor the name with ".part" exists, nor is a queued download's ".part"
    // (whose data file may not be made yet). aOwnPart (the caller's own
    // ".part" file) does not count as taken.
    std::string chooseFileName(const Path& aFolder, const std::string& aName,
                               const std::string& aOwnPart = std::string()) const;

    // Null when the file is complete already (shared) or could not be made.
    Download* addDownload(const TTHValue& aTTH, uint64_t aSize, const std::string& aName,
                          Download::DownloadPriority aPriority);
    Download* addDownload(const TTHValue& aTTH, uint64_t aSize, const std::string& aName,
                          Download::DownloadPriority aPriority, bool aMemoryOnly);
    // Kept on disk, as the first form. When the download could not be made
    // (its folder or data file cannot be created) aError says why; a null
    // result with aError left empty means the file is complete already.
    Download* addDownload(const TTHValue& aTTH, uint64_t aSize, const std::string& aName,
                          Download::DownloadPriority aPriority, std::string& aError);
    // Deletes the download, or the finished file held in the queue's list
    // (isHeld); false when the list has no row of the TTH.
    bool delDownload(const TTHValue& aTTH);
    Download* getDownload(const TTHValue& aTTH) const override { return queue.Get(aTTH); }
    // A finished file the queue's list shows held (sharesUnsaved): waiting
    // for "share.xml", not shared, or its folder away. Such a row answers
    // pause (it is paused), continue and delete as a download does.
    bool isHeld(const TTHValue& aTTH) const { return sharesUnsaved.count(aTTH) != 0; }
    // A row of the queue's list: a queued download or a held file.
    bool listsRow(const TTHValue& aTTH) const { return queue.Get(aTTH) || isHeld(aTTH); }
    void setDownloadPriority(const TTHValue& aTTH, Download::DownloadPriority aPriority);
    bool DownloadPause(const TTHValue& aTTH);
    bool DownloadContinue(const TTHValue& aTTH);
    void DownloadPauseAll();
    void DownloadContinueAll();

    DownloadInfo* getCompletedDownload(const TTHValue& aTTH) const { return completed.Get(aTTH); }
    // The completed list's entry; see the definition for what stays.
    void delCompletedDownload(const TTHValue& aTTH);

    size_t getSourceCount(const TTHValue& aTTH) const { return sources.GetNickCount(aTTH); }
    // Seconds a play stream of the TTH still waits for a source when its
    // time-out is aTimeout seconds, counted from when the download's search
    // went out (not from the request: the hub's search interval may hold
    // that search back longer than the time-out). While the search waits its
    // turn, SEARCH_RECHECK_SECONDS; 0 once the wait is over, or when nothing
    // is searched for the TTH.
    int64_t sourceWaitLeft(const TTHValue& aTTH, int64_t aTimeout) const;
    static const int64_t SEARCH_RECHECK_SECONDS = 1;
    uint64_t getDownloadsSpeed() const;
    std::string GetDownloadListXML() const;
    std::string GetCompletedDownloadList() const;
    // The error shown for a queued download: its file's, or the one its
    // completion left (failed rename, hash mismatch). Empty without one.
    std::string errorText(const Download* aDownload) const;

    // Client-to-client connections (DownloadManagerInterface).
    void addConnection(DCConnection* aConnection) override;
    void delConnection(DCConnection* aConnection) override;
    bool HasClient(const std::string& aNick) const override { return sources.HasClient(aNick); }
    bool isRequiredForDownload(const std::string& aNick) const override;
    void WriteChunk(DownloadChunk* aChunk) override;
    void ReleaseChunk(DownloadChunk* aChunk) override;

    // An upload of the TTH ended.
    void on(UploadManagerListener::X<0>, const TTHValue& aTTH) override;
    // A search result arrived: one for a download a play stream waits for
    // ("high"), or for another download that is not paused from a user
    // whose download connection is free, is taken at once instead of at
    // the next tick.
    void on(SearchManagerListener::X<0>, const SearchResult& aResult) override;

    // The tick; the timer calls it, tests drive it directly.
    void takeSlots();
    // Busy download connections.
    size_t Slots() const { return sources.ClientsCount() - sources.FreeClientsCount(); }
    // Whether a search result names a source worth asking.
    static bool isUsableResult(const SearchResult& aResult, const std::string& aOwnNick);

    // Whether a queued download kept on disk whose bytes are listed (its
    // chunk state file is there) lies in aFolder or in a folder on the way
    // to it, so that making aFolder would make its folder, which is away,
    // anew. Start-up thread, before the loop runs (Talvorn::initTracking).
    bool listsBytesOnTheWayTo(const Path& aFolder) const;

    const DownloadList& getQueue() const { return queue; }
    const CompletedDownloadList& getCompleted() const { return completed; }
    DownloadOnlineSources& getSources() { return sources; }
    // Loop thread: the queue file or "unverified.xml" could not be written
    // (aFile its name). Logged, and shown as the error of every queued
    // download on disk, which is paused; no-op without a manager.
    static void listFileFailed(const std::string& aFile, const std::string& aError);
    // Loop thread: rewrites a list file on the sync thread, in the order
    // asked; a failure reaches listFileFailed, then aSaved (when given)
    // hears the outcome.
    static void replaceListFile(const std::string& aPath, std::string aContent,
                                UnverifiedDownloadList::Saved aSaved = nullptr);

private:
    void fileStored(const TTHValue& aTTH);
    friend class Singleton<DownloadManager>;
    DownloadManager();

    static void _perCycleEventCallBack(evutil_socket_t fd, short events, void* arg);
    static void _freshResultsCallBack(evutil_socket_t fd, short events, void* arg);
    timeval now() const;
    int64_t nowSeconds() const { return now().tv_sec; }
    HubAccess defaultHubAccess() const;

    Download* makeDownload(const TTHValue& aTTH, uint64_t aSize, const std::string& aName,
                           Download::DownloadPriority aPriority, bool aMemoryOnly, std::string& aError);
    void stepDownload(Download* aDownload);
    void tryToSearchAlternatives(Download* aDownload);
    void _searchAlternatives(Download* aDownload);
    // The nicks that became sources of the download.
    std::vector<std::string> takeSearchResults(Download* aDownload);
    std::vector<std::string> takeRecentResults(Download* aDownload);
    std::vector<std::string> addSources(Download* aDownload, const std::vector<SearchResult>& aResults);
    // Recent results name sources: they are taken and asked to connect at
    // once, before the download's own search can go out.
    void startFromRecentResults(Download* aDownload);
    static bool isTakenAtOnce(const Download& aDownload);
    void takeFreshResults();
    void inviteSources(Download* aDownload);
    void inviteFound(Download* aDownload, const std::vector<std::string>& aNicks);
    void assignChunks(Download* aDownload);
    bool isAllowedToDownload(uint64_t aChunkSize, int64_t aLimit) const;
    void limitIdleCredit(uint64_t aChunkSize, int64_t aLimit);
    void advanceNextAllowed(uint64_t aChunkSize, int64_t aLimit);

    // Complete downloads kept on disk that no error holds back.
    void finishCompletedDownloads();
    void finishDownload(Download* aDownload);
    void completeMoved(Download* aDownload);
    void completeFinished(Download* aDownload);
    // "unverified.xml" was written with the finished file (aError empty),
    // or could not be: the end goes on, or holds. See completeFinished.
    struct FinishedFile {
        UnverifiedDownloadList::Entry file;
        Path finalPath{Path::TYPE_FILE};
        TTHValue arrivedRoot;
        File::Stamp written;
        // Which end of the TTH (endsListing).
        uint64_t end = 0;
    };
    void finishedListed(const FinishedFile& aFile, const std::string& aError);
    // The ".part" files of the queued downloads kept on disk, but aExcept.
    std::set<std::string> queuedPartFiles(const std::string& aExcept) const;
    void holdWithError(Download* aDownload, const std::string& aError);
    void hold(Download* aDownload, const std::string& aShownBefore);
    // The download's file failed: it is paused, with a line on stderr.
    void pauseForError(Download* aDownload, const std::string& aShownBefore);
    // aArrivedRoot and aWritten: see VerifyDownloadTask::checkArrived (none
    // for a check resumed after a start).
    void startVerification(const DownloadInfo& aInfo, const Path& aFinalPath,
                           const TTHValue& aArrivedRoot = TTHValue(),
                           const File::Stamp& aWritten = File::Stamp());
    void resumeVerifications();
    void checkAgain(const UnverifiedDownloadList::Entry& aFile);
    // A file found under a queued download's name (FinishedUnlisted), once
    // its check has an outcome: good, it is a finished download; else it is
    // left alone and the download fetched beside it.
    void completeFound(const UnverifiedDownloadList::Entry& aFile);
    // A file checked good, and offered to the share, until "share.xml" is
    // written with it.
    struct SharedFile {
        UnverifiedDownloadList::Entry file;
        // Found under a queued name: the queue file notes it, not
        // "unverified.xml".
        bool foundQueued = false;
        // Why "share.xml" could not be written, why the share could not
        // open the file, or that its folder is away, as shown.
        std::string error;
        // Not shared: the share could not open the file (its disk failed
        // after the check), or its check found its folder away; no save
        // lets go of it, and "continue" checks it again.
        bool unshared = false;
    };
    void keepShared(const SharedFile& aFile);
    void keepSharedOrHold(const SharedFile& aFile, const VerifyDownloadTask::Result& aResult);
    void holdNotShared(SharedFile aFile, const std::string& aError);
    SharedFile checkedFile(const VerifyDownloadTask::Result& aResult) const;
    void checkUnshared(const SharedFile& aFile);
    void shareSaved(const SharedFile& aFile, const std::string& aError);
    void letGoOfShared(const SharedFile& aFile);
    bool saveShareAgain(const TTHValue& aTTH);
    void fetchBeside(const DownloadList::FinishedEntry& aEntry);
    void verified(const VerifyDownloadTask::Result& aResult);
    void requeueUnverified(const VerifyDownloadTask::Result& aResult);
    // A finished file its check found bad, and the error to show.
    struct Mismatched {
        UnverifiedDownloadList::Entry file;
        std::string error;
    };
    void requeueMismatched(const Mismatched& aBad);
    void requeueMovedBack(const Mismatched& aBad, bool aMoved);
    void requeueLetGo();
    bool delHeld(const TTHValue& aTTH);
    void removeDownload(Download* aDownload);
    void dropSources(const TTHValue& aTTH);
    void clearError(Download* aDownload);
    void unbind(DownloadChunk* aChunk);

    timeval nextAllowed{0, 0};
    Poller* poller = nullptr;
    event* timer = nullptr;
    timeval tickInterval{1, 0};
    // Runs takeFreshResults once the handler that delivered a result is done.
    event* freshResultsEvent = nullptr;
    std::vector<TTHValue> freshResults;
    DownloadList queue;
    CompletedDownloadList completed;
    UnverifiedDownloadList unverified;
    // Whether this run has started the checks left from the last one.
    bool verificationsResumed = false;
    DownloadOnlineSources sources;
    Download* streamDownload = nullptr;
    // Errors a completion left, by TTH; the download is paused meanwhile.
    std::map<TTHValue, std::string> completionErrors;
    // Finished files whose listing in "unverified.xml" is under way, each
    // with its end's number: their downloads stay queued until it is
    // written. A download's removal drops its end, so that the listing's
    // outcome never acts on a download of the TTH queued again meanwhile.
    std::map<TTHValue, uint64_t> endsListing;
    uint64_t endsStarted = 0;
    // Checks that found a file bad while a play stream held it open; the
    // tick requeues each once it is closed.
    std::vector<Mismatched> mismatchedOpen;
    // Files checked good and shared whose "share.xml" could not be written:
    // each stays noted where it was and shows in the queue's list, held
    // with the error, until a save succeeds ("continue" tries again). And
    // files checked good that the share could not open (`unshared`): held
    // so until "continue" checks them again (or the next start does).
    std::map<TTHValue, SharedFile> sharesUnsaved;
    HubAccess hub;
    std::function<timeval()> clock;
};
