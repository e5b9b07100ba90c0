#include "downloads/DownloadManager.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <new>
#include <vector>

#include "Exception.h"
#include "File.h"
#include "FileException.h"
#include "FileType.h"
#include "Settings.h"
#include "SimpleXML.h"
#include "Text.h"
#include "Util.h"
#include "clients/dc/DCConnection.h"
#include "clients/hub/HubClient.h"
#include "clients/statistic/StatisticClient.h"
#include "downloads/DownloadChunk.h"
#include "downloads/DownloadInfo.h"
#include "downloads/FinalName.h"
#include "netcore/ClientManager.h"
#include "netcore/Poller.h"
#include "netcore/TimeUtils.h"
#include "search/SearchManager.h"
#include "search/SearchResult.h"
#include "share/ShareManager.h"
#include "uploads/UploadManager.h"
#include "virtualfile/VirtualFileChunk.h"
#include "virtualfile/VirtualFileManager.h"
#include "virtualfile/VirtualFileSerializer.h"

namespace {

const char* const HUB_CLIENT = "HubClient";
const char* const STATISTIC_CLIENT = "StatisticClient";
const char* const FOLDER_MOVED = "The file is not in the download folder";

HubClient* hubClient() {
    return dynamic_cast<HubClient*>(ClientManager::instance()->getClient(HUB_CLIENT));
}

Path dataFolder(const Path& aFolder) {
    return Path(aFolder.internalPath(), Path::TYPE_DIR);
}

std::string inFolder(const Path& aFolder, const std::string& aName) {
    Path path = dataFolder(aFolder);
    path.appendFileName(aName);
    return path.nativePath();
}

// A finished file's path, for its check.
Path finishedFile(const Path& aFolder, const std::string& aName) {
    Path path = dataFolder(aFolder);
    path.appendFileName(aName);
    return Path(path.internalPath(), Path::TYPE_FILE);
}

// The name as written by the user, in bytes: control characters (C0 and
// DEL) dropped, every "/" and "\" ending what came before it.
std::string lastPlainComponent(const std::string& aName) {
    std::string name;
    for (char c : aName) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\')
            name.clear();
        else if (byte >= 0x20 && byte != 0x7f)
            name += c;
    }
    return name;
}

} // namespace

const char* const DownloadManager::RENAME_ERROR = "Unable to rename the finished file";
const char* const DownloadManager::FOLDER_SYNC_ERROR =
    "Unable to sync the folder of the finished file";
const char* const DownloadManager::ALREADY_CONNECTED = "Already connected to this user";

DownloadManager::DownloadManager() : hub(defaultHubAccess()) {
    UploadManager::instance()->addListener(this);
}

DownloadManager::~DownloadManager() {
    Stop();
    if (VirtualFileManager::hasInstance())
        VirtualFileManager::instance()->SetStoredListener(nullptr);
    if (UploadManager::hasInstance())
        UploadManager::instance()->removeListener(this);
    if (SearchManager::hasInstance())
        SearchManager::instance()->removeListener(this);
    const std::vector<Download*> left(queue.begin(), queue.end());
    for (Download* download : left) {
        std::vector<DownloadChunk*> running;
        for (const auto& entry : download->Chunks())
            running.push_back(entry.second);
        for (DownloadChunk* chunk : running) {
            if (DCConnection* connection = chunk->getConnection())
                connection->unsetDownloadChunk();
            chunk->unsetConnection();
            download->ReleaseChunk(chunk);
        }
        delete download;
    }
    const std::vector<DownloadInfo*> infos(completed.begin(), completed.end());
    for (DownloadInfo* info : infos)
        delete info;
}

DownloadManager::HubAccess DownloadManager::defaultHubAccess() const {
    HubAccess access;
    access.ownNick = [] {
        const HubClient* client = hubClient();
        return client ? client->Nick() : std::string();
    };
    access.requestConnection = [](const std::string& nick) {
        HubClient* client = hubClient();
        return client && client->SendConnectToMe(nick);
    };
    access.searchTTH = [](const TTHValue& tth, bool urgent) {
        const HubClient* client = hubClient();
        SearchManager* search = SearchManager::instance();
        if (client && client->Mode() == HubClient::Active)
            return search->SearchTTH(tth, client->getExternalIp(), client->udpPort(), urgent);
        return search->SearchTTH(tth, client ? client->Nick() : std::string(), urgent);
    };
    access.searchNow = [](const std::string& id) { SearchManager::instance()->sendNow(id); };
    access.recentResults = [](const TTHValue& tth) {
        return SearchManager::instance()->recentResults(tth);
    };
    access.searchSentAt = [](const std::string& id) -> int64_t {
        const SearchManager* search = SearchManager::instance();
        const int64_t sent = search->sentAt(id);
        return sent == 0 && !search->hubTakesSearches() ? -1 : sent;
    };
    return access;
}

// ------------------------------------------------------------ start, stop

void DownloadManager::Start(Poller* aPoller) {
    if (timer)
        return;
    poller = aPoller;
    nextAllowed = now();
    unverified.load();
    verificationsResumed = false;
    // Again here: the upload registry may have been made anew since.
    UploadManager::instance()->addListener(this);
    SearchManager::instance()->addListener(this);
    timer = poller->timerAdd(tickInterval, &DownloadManager::_perCycleEventCallBack, this);
    if (!timer)
        throw Exception("Unable to add the download timer");
    VirtualFileManager::instance()->SetStoredListener([](const TTHValue& aTTH) {
        if (DownloadManager::hasInstance())
            DownloadManager::instance()->fileStored(aTTH);
    });
}

void DownloadManager::setTickInterval(const timeval& aInterval) {
    tickInterval = aInterval;
    if (!timer)
        return;
    poller->timerDel(timer);
    timer = poller->timerAdd(tickInterval, &DownloadManager::_perCycleEventCallBack, this);
    if (!timer)
        throw Exception("Unable to add the download timer");
}

void DownloadManager::Stop() {
    if (timer && poller)
        poller->timerDel(timer);
    if (freshResultsEvent && poller)
        poller->timeoutDel(freshResultsEvent);
    freshResultsEvent = nullptr;
    freshResults.clear();
    timer = nullptr;
    poller = nullptr;
    // The stored listener stays: the engine's stop drains the disk jobs
    // after this (StopSyncs), and a final rename that comes back then must
    // still reach the lists, or the next start looks for the file under
    // its old name.
}

void DownloadManager::_perCycleEventCallBack(evutil_socket_t, short, void* arg) {
    VirtualFileManager::instance()->SaveDueStates();
    static_cast<DownloadManager*>(arg)->takeSlots();
}

void DownloadManager::_freshResultsCallBack(evutil_socket_t, short, void* arg) {
    auto* manager = static_cast<DownloadManager*>(arg);
    // A fired time-out is released by its owner.
    if (manager->poller && manager->freshResultsEvent)
        manager->poller->timeoutDel(manager->freshResultsEvent);
    manager->freshResultsEvent = nullptr;
    manager->takeFreshResults();
}

timeval DownloadManager::now() const {
    if (clock)
        return clock();
    return poller ? poller->CurrentTime() : Poller::GetCurrentTime();
}

// ---------------------------------------------------------------- names

std::string DownloadManager::safeFileName(const std::string& aName, const TTHValue& aTTH) {
    // The bidirectional controls go after the C0 ones: dropping those may
    // join the bytes of one.
    const std::string name = Text::withoutBidiControls(lastPlainComponent(aName));
    if (name.empty() || name == "." || name == ".." || name.size() > MAX_NAME_LENGTH)
        return aTTH.toBase32();
    return name;
}

std::string DownloadManager::chooseFileName(const Path& aFolder, const std::string& aName,
                                            const std::string& aOwnPart) const {
    const std::set<std::string> queuedParts = queuedPartFiles(aOwnPart);
    auto taken = [&](const std::string& name) {
        const std::string part = inFolder(aFolder, name + Download::PART_SUFFIX);
        return File::exists(inFolder(aFolder, name)) ||
               (part != aOwnPart && (File::exists(part) || queuedParts.count(part)));
    };
    for (uint64_t n = 0;; ++n) {
        std::string name = FinalName::numbered(aName, n);
        if (!taken(name))
            return name;
    }
}

std::set<std::string> DownloadManager::queuedPartFiles(const std::string& aExcept) const {
    std::set<std::string> parts;
    for (const Download* download : queue) {
        if (download->noDisk())
            continue;
        const std::string part =
            inFolder(download->getPath(), download->getName() + Download::PART_SUFFIX);
        if (part != aExcept)
            parts.insert(part);
    }
    return parts;
}

bool DownloadManager::listsBytesOnTheWayTo(const Path& aFolder) const {
    const std::string wanted = dataFolder(aFolder).nativePath();
    for (const Download* download : queue) {
        if (download->noDisk())
            continue;
        const std::string folder = dataFolder(download->getPath()).nativePath();
        if (wanted.compare(0, folder.size(), folder) == 0 &&
            File::exists(VirtualFileSerializer::InfoFile(download->TTH())))
            return true;
    }
    return false;
}

// ------------------------------------------------------------- the queue

Download* DownloadManager::addDownload(const TTHValue& aTTH, uint64_t aSize,
                                       const std::string& aName,
                                       Download::DownloadPriority aPriority) {
    return addDownload(aTTH, aSize, aName, aPriority, false);
}

Download* DownloadManager::addDownload(const TTHValue& aTTH, uint64_t aSize,
                                       const std::string& aName,
                                       Download::DownloadPriority aPriority, bool aMemoryOnly) {
    std::string ignored;
    return makeDownload(aTTH, aSize, aName, aPriority, aMemoryOnly, ignored);
}

Download* DownloadManager::addDownload(const TTHValue& aTTH, uint64_t aSize,
                                       const std::string& aName,
                                       Download::DownloadPriority aPriority, std::string& aError) {
    return makeDownload(aTTH, aSize, aName, aPriority, false, aError);
}

Download* DownloadManager::makeDownload(const TTHValue& aTTH, uint64_t aSize,
                                        const std::string& aName,
                                        Download::DownloadPriority aPriority, bool aMemoryOnly,
                                        std::string& aError) {
    assert(!queue.Get(aTTH) && "the caller looks first");
    if (queue.Get(aTTH) || aSize == 0)
        return nullptr;
    const std::string name = safeFileName(aName, aTTH);
    Download* download = nullptr;
    try {
        if (aMemoryOnly) {
            if (streamDownload)
                delDownload(streamDownload->TTH());
            download = new Download(aTTH, name, aSize, now(), aPriority);
            streamDownload = download;
        } else {
            // The folder is made by the data file's opening, a job: making
            // a folder waits on a disk that hangs, also one that exists.
            const Path folder(Settings::instance()->get(Settings::DOWNLOAD_DIRECTORY), Path::TYPE_DIR);
            const std::string chosen = chooseFileName(folder, name);
            download = new Download(aTTH, chosen, aSize, now(), aPriority, folder);
            const std::string ownPart = inFolder(folder, chosen + Download::PART_SUFFIX);
            const bool elsewhere =
                VirtualFileManager::instance()->getPath(download->getFileHandle()).nativePath() != ownPart;
            if (download->isCompleted() || elsewhere) {
                // Complete already (shared), or open under another path: this
                // download would fetch or rename a file that is not its own.
                delete download;
                return nullptr;
            }
            if (download->isError())
                download->Priority(Download::PRIORITY_PAUSE);
        }
    } catch (const Exception& e) {
        aError = e.what();
        return nullptr;
    } catch (const std::bad_alloc& e) {
        aError = e.what();
        return nullptr;
    }
    queue.Add(download);
    startFromRecentResults(download);
    // The first search goes out now, not at the next tick: a download
    // without sources has nothing else to do first.
    if (download->Priority() == Download::PRIORITY_HIGH ||
        (download->Priority() != Download::PRIORITY_PAUSE && sources.GetNickCount(aTTH) == 0))
        _searchAlternatives(download);
    return download;
}

bool DownloadManager::delDownload(const TTHValue& aTTH) {
    Download* download = queue.Get(aTTH);
    if (!download)
        return delHeld(aTTH);
    const bool onDisk = !download->noDisk();
    const std::string partFile =
        onDisk ? VirtualFileManager::instance()->getPath(download->getFileHandle()).nativePath()
               : std::string();
    const std::string ownPart =
        onDisk ? inFolder(download->getPath(), download->getName() + Download::PART_SUFFIX)
               : std::string();
    VirtualFileManager* files = VirtualFileManager::instance();
    // A file this download renamed is its own under the new name too. One
    // still on its way there (a play stream may hold it open) is removed
    // once the rename is back, under whichever name it got.
    const bool renamed = onDisk && files->Moved(download->getFileHandle());
    const File::Stamp placed =
        renamed ? files->FinishedStamp(download->getFileHandle()) : File::Stamp();
    if (onDisk && files->Moving(download->getFileHandle()))
        files->Discard(download->getFileHandle());
    removeDownload(download);
    // Only its own ".part" file in its folder is ever deleted.
    if (onDisk && partFile == ownPart)
        files->RemoveFile(ownPart);
    // Only while the name holds the file the rename placed there.
    if (renamed) {
        unverified.remove(aTTH, Path(partFile, Path::TYPE_FILE).baseName());
        files->RemovePlaced(partFile, placed);
    }
    if (onDisk)
        files->RemoveFile(FinalName::recordOf(aTTH));
    return true;
}

// A finished file held in the queue's list goes as a download deleted
// after its final rename does: its row, its entry (the list's rewrite is
// queued before the removal: a stop between them leaves a file nothing
// lists, never a listed file gone), and the file the end placed at its
// name, only while the name holds it with the stamp "unverified.xml" keeps
// (RemovePlaced; a file found under a queued name has none, and stays).
// It leaves the share first, so that no save lists a file that is gone.
bool DownloadManager::delHeld(const TTHValue& aTTH) {
    const auto held = sharesUnsaved.find(aTTH);
    if (held == sharesUnsaved.end())
        return false;
    const SharedFile gone = held->second;
    sharesUnsaved.erase(held);
    const UnverifiedDownloadList::Entry& file = gone.file;
    const Path path = finishedFile(file.folder, file.name);
    File::Stamp placed = file.placed;
    const UnverifiedDownloadList::Entry* listed = unverified.find(aTTH);
    if (!gone.foundQueued && listed && listed->name == file.name)
        placed = listed->placed;
    DownloadInfo* info = completed.Get(aTTH);
    if (info && info->getName() == file.name) {
        completed.Del(info);
        delete info;
    }
    ShareManager::instance()->DelFile(aTTH, path);
    if (gone.foundQueued)
        queue.dropFinished(aTTH);
    else
        unverified.remove(aTTH, file.name);
    VirtualFileManager* files = VirtualFileManager::instance();
    files->RemovePlaced(path.nativePath(), placed);
    // A download of the TTH queued again owns them.
    if (!queue.Get(aTTH) && !files->isOpen(aTTH)) {
        files->DeleteInfo(aTTH);
        files->RemoveFile(FinalName::recordOf(aTTH));
    }
    return true;
}

// Takes the download out of the queue, ends its pieces and its search, and
// deletes it; its data file stays.
void DownloadManager::removeDownload(Download* download) {
    const TTHValue tth = download->TTH();
    if (download == streamDownload)
        streamDownload = nullptr;
    queue.Del(download);
    dropSources(tth);
    std::vector<DownloadChunk*> running;
    for (const auto& entry : download->Chunks())
        running.push_back(entry.second);
    for (DownloadChunk* chunk : running) {
        if (DCConnection* connection = chunk->getConnection())
            connection->PrepareToDel("DeleteDownload");
        ReleaseChunk(chunk);
    }
    if (!download->getSearchId().empty())
        SearchManager::instance()->DeleteSearchRequest(download->getSearchId());
    completionErrors.erase(tth);
    // An end whose listing is still being written is no longer its.
    endsListing.erase(tth);
    delete download;
}

// A user none of whose queued files is left keeps its connection for a
// while: real clients refuse a second connection from a user who still
// holds one, and a file found at that user later (the next one queued, the
// next video played) gets pieces through it at once. Unused, it closes when
// the spare time runs out, and leaves the registry when it is deleted.
void DownloadManager::dropSources(const TTHValue& aTTH) {
    const DownloadSources::NickList nicks = sources.GetNickList(aTTH);
    sources.DelSource(aTTH);
    for (const std::string& nick : nicks) {
        if (sources.isHaveNick(nick) || !sources.isFree(nick))
            continue;
        auto* connection = static_cast<DCConnection*>(sources.GetClient(nick));
        if (connection && !connection->isForDel())
            connection->timeoutAdd(SPARE_SECONDS);
    }
}

void DownloadManager::clearError(Download* download) {
    completionErrors.erase(download->TTH());
    VirtualFileManager* files = VirtualFileManager::instance();
    if (!download->isError()) {
        // Renamed, but its folder's sync failed: synced again; the end goes
        // on once that is back (fileStored).
        if (!download->noDisk() && files->Moved(download->getFileHandle()) &&
            !files->FolderSyncError(download->getFileHandle()).empty())
            files->SyncFolderAgain(download->getFileHandle());
        return;
    }
    // Whole under its final name, only its lists were not written: the
    // next tick takes its end up again (completeFinished).
    if (!download->noDisk() && files->Moved(download->getFileHandle()) &&
        !files->Error(download->getFileHandle()))
        download->clearOwnError();
    else
        download->Reopen();
}

void DownloadManager::setDownloadPriority(const TTHValue& aTTH, Download::DownloadPriority aPriority) {
    Download* download = queue.Get(aTTH);
    if (!download)
        return;
    const bool held = !errorText(download).empty();
    clearError(download);
    if (held && download->Priority() == aPriority)
        queue.HeldChanged(download);
    queue.SetPriority(download, aPriority);
    if (aPriority != Download::PRIORITY_HIGH)
        return;
    startFromRecentResults(download);
    const std::string& id = download->getSearchId();
    if (!id.empty()) {
        SearchManager* search = SearchManager::instance();
        const SearchRequest::State state = search->GetRequestState(id);
        if (state == SearchRequest::CURRENT)
            return;
        if (state != SearchRequest::NOT_EXIST)
            search->DeleteSearchRequest(id);
    }
    _searchAlternatives(download);
}

bool DownloadManager::DownloadPause(const TTHValue& aTTH) {
    Download* download = queue.Get(aTTH);
    // A held finished file fetches nothing: it is paused as it stands.
    if (!download)
        return isHeld(aTTH);
    if (download->Priority() == Download::PRIORITY_HIGH)
        return false;
    queue.SetPriority(download, Download::PRIORITY_PAUSE);
    return true;
}

bool DownloadManager::DownloadContinue(const TTHValue& aTTH) {
    Download* download = queue.Get(aTTH);
    if (!download)
        return saveShareAgain(aTTH);
    if (download->Priority() == Download::PRIORITY_PAUSE)
        setDownloadPriority(aTTH, Download::PRIORITY_NORMAL);
    return true;
}

void DownloadManager::DownloadPauseAll() {
    queue.PauseAll();
}

void DownloadManager::DownloadContinueAll() {
    queue.ContinueAll();
    // One save lets go of every file held by "share.xml"; each file the
    // share could not open is checked again.
    std::vector<TTHValue> again;
    bool oneSave = false;
    for (const auto& held : sharesUnsaved) {
        if (held.second.unshared) {
            again.push_back(held.first);
        } else if (!oneSave) {
            again.push_back(held.first);
            oneSave = true;
        }
    }
    for (const TTHValue& tth : again)
        saveShareAgain(tth);
}

// Only the entry of the completed list goes. The file stays noted where it
// is ("unverified.xml", or the queue file) until a "share.xml" holding it
// is written, and a held row stays held: until then a stop would leave a
// file shared, completed and queued nowhere. A check under way goes on,
// and a start checks and shares the file as any noted there.
void DownloadManager::delCompletedDownload(const TTHValue& aTTH) {
    DownloadInfo* info = completed.Get(aTTH);
    if (!info)
        return;
    completed.Del(info);
    delete info;
}

void DownloadManager::on(UploadManagerListener::X<0>, const TTHValue& aTTH) {
    if (queue.Get(aTTH))
        setDownloadPriority(aTTH, Download::PRIORITY_LOW);
}

// ------------------------------------------------------------- searching

void DownloadManager::_searchAlternatives(Download* download) {
    if (!hub.searchTTH)
        return;
    const bool high = download->Priority() == Download::PRIORITY_HIGH;
    std::string id;
    try {
        id = hub.searchTTH(download->TTH(), high);
    } catch (const Exception&) {
        // No random source for the id: the next due search tries again.
    }
    download->LastSearchTime(nowSeconds());
    download->setSearchId(id);
    // A play stream waits for this search: it goes out without waiting for
    // the search queue's timer.
    if (high && !id.empty() && hub.searchNow)
        hub.searchNow(id);
}

int64_t DownloadManager::sourceWaitLeft(const TTHValue& aTTH, int64_t aTimeout) const {
    const Download* download = queue.Get(aTTH);
    if (!download || download->getSearchId().empty() || !hub.searchSentAt)
        return 0;
    const int64_t sent = hub.searchSentAt(download->getSearchId());
    if (sent < 0)
        return 0;
    if (sent == 0)
        return SEARCH_RECHECK_SECONDS;
    return std::max<int64_t>(0, sent + aTimeout - nowSeconds());
}

void DownloadManager::tryToSearchAlternatives(Download* download) {
    const int64_t current = nowSeconds();
    const int64_t interval = Settings::instance()->get(Settings::AUTO_SEARCH_INTERVAL);
    const bool due = (sources.GetNickCount(download->TTH()) == 0 && download->LastSearchTime() == 0) ||
                     download->LastSearchTime() + interval < current;
    if (!due)
        return;
    const std::string& id = download->getSearchId();
    if (id.empty() || SearchManager::instance()->GetRequestState(id) == SearchRequest::NOT_EXIST)
        _searchAlternatives(download);
}

// A result is a source when another user answered with a file in a shared
// folder. Results are matched by the answerer, not by the searching nick:
// results relayed by the hub to a passive searcher carry no searching nick.
bool DownloadManager::isUsableResult(const SearchResult& aResult, const std::string& aOwnNick) {
    // Names in results are UTF-8 already; the folder separator is ASCII.
    const std::string& answerer = aResult.getAnswerNick();
    return !answerer.empty() && answerer != aOwnNick &&
           aResult.getResultName().find('\\') != std::string::npos;
}

// Results are credited to whatever search is current when they arrive, so
// a late answer to an earlier search may be among them: only answers with
// the download's TTH name sources.
std::vector<std::string> DownloadManager::takeSearchResults(Download* download) {
    std::vector<std::string> found;
    const std::string& id = download->getSearchId();
    if (id.empty())
        return found;
    const std::vector<SearchResult> results = SearchManager::instance()->GetSearchResults(id, 0);
    if (results.empty())
        return found;
    return addSources(download, results);
}

std::vector<std::string> DownloadManager::takeRecentResults(Download* download) {
    if (!hub.recentResults)
        return std::vector<std::string>();
    return addSources(download, hub.recentResults(download->TTH()));
}

std::vector<std::string> DownloadManager::addSources(Download* download,
                                                     const std::vector<SearchResult>& aResults) {
    std::vector<std::string> found;
    const std::string own = hub.ownNick ? hub.ownNick() : std::string();
    const TTHValue& tth = download->TTH();
    for (const SearchResult& result : aResults) {
        if (!(result.getTTH() == tth) || !isUsableResult(result, own))
            continue;
        const std::string& nick = result.getAnswerNick();
        const DownloadSources::NickList known = sources.GetNickList(tth);
        if (std::find(known.begin(), known.end(), nick) == known.end())
            found.push_back(nick);
        sources.AddSource(tth, nick);
    }
    return found;
}

void DownloadManager::startFromRecentResults(Download* download) {
    if (download->Priority() == Download::PRIORITY_PAUSE || download->isCompleted())
        return;
    const std::vector<std::string> found = takeRecentResults(download);
    if (found.empty())
        return;
    inviteFound(download, found);
    assignChunks(download);
}

void DownloadManager::on(SearchManagerListener::X<0>, const SearchResult& aResult) {
    const Download* download = queue.Get(aResult.getTTH());
    if (!poller || !download || !isTakenAtOnce(*download))
        return;
    if (std::find(freshResults.begin(), freshResults.end(), aResult.getTTH()) == freshResults.end())
        freshResults.push_back(aResult.getTTH());
    // Not from inside the hub or UDP handler that delivered the result: the
    // step writes to the hub connection and may bind pieces.
    if (!freshResultsEvent)
        freshResultsEvent = poller->timeoutAdd(timeval{0, 0}, &DownloadManager::_freshResultsCallBack, this);
}

// Whether a result is taken as soon as it comes instead of at the next
// tick, up to a second later: a result for any download that is not
// paused.
bool DownloadManager::isTakenAtOnce(const Download& aDownload) {
    return aDownload.Priority() != Download::PRIORITY_PAUSE;
}

// The sources a search just found are taken, each new one is asked to
// connect (once: the tick's invitations then wait their interval), and
// free connections they already hold get pieces, without waiting for the
// tick.
void DownloadManager::takeFreshResults() {
    std::vector<TTHValue> fresh;
    fresh.swap(freshResults);
    for (const TTHValue& tth : fresh) {
        Download* download = queue.Get(tth);
        if (!download || download->Priority() == Download::PRIORITY_PAUSE ||
            download->isCompleted())
            continue;
        std::vector<std::string> found = takeSearchResults(download);
        // A result of another search (a text search the user made) with
        // this TTH names a source as well.
        for (const std::string& nick : takeRecentResults(download))
            found.push_back(nick);
        inviteFound(download, found);
        assignChunks(download);
    }
}

// Asks the newly found nicks that hold no connection yet; the download's
// next invitation pass then waits its interval, so none is asked twice
// while its connection is being made.
void DownloadManager::inviteFound(Download* download, const std::vector<std::string>& aNicks) {
    size_t budget = INVITE_BUDGET;
    bool invited = false;
    for (const std::string& nick : aNicks) {
        if (budget == 0)
            break;
        if (sources.HasClient(nick))
            continue;
        --budget;
        invited = true;
        if (!hub.requestConnection || !hub.requestConnection(nick))
            break;
    }
    if (invited)
        download->LastInviteUsersTime(nowSeconds() + INVITE_INTERVAL);
}

// ------------------------------------------------------------ the tick

void DownloadManager::takeSlots() {
    resumeVerifications();
    requeueLetGo();
    finishCompletedDownloads();
    // A copy: a step may pause or finish a download, which re-sorts the
    // queue; each download still gets at most one step.
    const std::vector<Download*> walk(queue.begin(), queue.end());
    for (Download* download : walk) {
        if (queue.Get(download->TTH()) != download)
            continue;
        if (download->noDisk() && download->isCompleted())
            continue;
        if (download->Priority() == Download::PRIORITY_PAUSE)
            break;
        if (download->isCompleted())
            continue;
        stepDownload(download);
    }
}

void DownloadManager::stepDownload(Download* download) {
    tryToSearchAlternatives(download);
    takeSearchResults(download);
    if (sources.GetNickCount(download->TTH()) == 0)
        return;
    inviteSources(download);
    assignChunks(download);
}

void DownloadManager::inviteSources(Download* download) {
    const int64_t current = nowSeconds();
    if (download->LastInviteUsersTime() != 0 && download->LastInviteUsersTime() + INVITE_INTERVAL >= current)
        return;
    download->LastInviteUsersTime(current + INVITE_INTERVAL);
    const TTHValue& tth = download->TTH();
    size_t budget = INVITE_BUDGET;
    const size_t count = sources.GetNickCount(tth);
    for (size_t i = 0; i < count && budget > 0; ++i) {
        const std::string nick = sources.GetSource(tth);
        if (nick.empty() || sources.HasClient(nick))
            continue;
        --budget;
        if (!hub.requestConnection || !hub.requestConnection(nick))
            return;
    }
}

void DownloadManager::assignChunks(Download* download) {
    const int64_t limit = Settings::instance()->get(Settings::DOWNLOAD_SPEED);
    const int32_t slots = Settings::instance()->get(Settings::DOWNLOAD_SLOTS);
    while (true) {
        if (slots > 0 && Slots() >= static_cast<size_t>(slots))
            return;
        // The disk is behind: the pieces wait rather than the loop.
        if (VirtualFileManager::instance()->WritesBacklogged())
            return;
        DownloadConnection* free = sources.GetBestFreeClient(download->TTH());
        if (!free)
            return;
        // Only DCConnections are registered as download connections.
        auto* connection = static_cast<DCConnection*>(free);
        const PieceBounds bounds =
            pieceBoundsFor(connection->getPieceRate(), connection->getPieceBytes());
        DownloadChunk* chunk = download->AcquireChunk(bounds.smallest, bounds.largest);
        if (!chunk)
            return;
        const uint64_t size = chunk->getChunk() ? chunk->getChunk()->Size() : 0;
        if (limit > 0)
            limitIdleCredit(size, limit);
        if (limit > 0 && download->Priority() != Download::PRIORITY_HIGH &&
            !isAllowedToDownload(size, limit)) {
            download->ReleaseChunk(chunk);
            return;
        }
        advanceNextAllowed(size, limit);
        sources.DelFreeClient(connection);
        chunk->setConnection(connection);
        connection->setDownloadChunk(chunk);
    }
}

DownloadManager::PieceBounds DownloadManager::pieceBoundsFor(uint64_t aRate, uint64_t aLastPiece) {
    if (aRate == 0 || aLastPiece == 0) {
        const int32_t first = Settings::instance()->get(Settings::DOWNLOAD_MIN_CHUNK_SIZE);
        return {0, static_cast<uint64_t>(first > 0 ? first : 1)};
    }
    const auto rate = static_cast<double>(aRate);
    const auto largest = static_cast<uint64_t>(rate * PIECE_MAX_SECONDS);
    return {static_cast<uint64_t>(rate * PIECE_SECONDS),
            std::min(largest, aLastPiece * PIECE_GROWTH)};
}

bool DownloadManager::isAllowedToDownload(uint64_t aChunkSize, int64_t aLimit) const {
    const timeval elapsed = now() - nextAllowed;
    if (elapsed.tv_sec < 0)
        return false;
    if (static_cast<double>(getDownloadsSpeed()) > 1.5 * static_cast<double>(aLimit))
        return false;
    return toDouble(elapsed) >= static_cast<double>(aChunkSize) / static_cast<double>(aLimit);
}

// Time in which nothing was started earns credit for one tick (or one
// piece, when a piece takes longer) and one piece more, for the timer's
// lateness, only. Without that cap the next allowed time stays as far
// behind as the engine was idle, and the pieces after an idle spell (a
// download just added, sources found again) would run at up to 1.5 times
// the limit until it caught up.
void DownloadManager::limitIdleCredit(uint64_t aChunkSize, int64_t aLimit) {
    const double pieceSeconds = static_cast<double>(aChunkSize) / static_cast<double>(aLimit);
    const double credit = (pieceSeconds > 1.0 ? pieceSeconds : 1.0) + pieceSeconds;
    const timeval current = now();
    if (toDouble(current - nextAllowed) <= credit)
        return;
    const auto whole = static_cast<time_t>(credit);
    const auto micros = static_cast<suseconds_t>((credit - static_cast<double>(whole)) * 1e6);
    nextAllowed = current - timeval{whole, micros};
}

void DownloadManager::advanceNextAllowed(uint64_t aChunkSize, int64_t aLimit) {
    if (aLimit <= 0) {
        nextAllowed = now();
        return;
    }
    const double seconds = static_cast<double>(aChunkSize) / static_cast<double>(aLimit);
    const auto whole = static_cast<time_t>(seconds);
    const auto micros = static_cast<suseconds_t>((seconds - static_cast<double>(whole)) * 1e6);
    nextAllowed.tv_sec += whole;
    nextAllowed.tv_usec += micros;
    nextAllowed.tv_sec += nextAllowed.tv_usec / 1000000;
    nextAllowed.tv_usec %= 1000000;
}

// ----------------------------------------------------------- connections

void DownloadManager::addConnection(DCConnection* aConnection) {
    const std::string nick = aConnection->Nick();
    assert(!nick.empty());
    if (nick.empty())
        return;
    if (sources.HasClient(nick)) {
        // One connection per user: left open, a second one would only hold
        // one of the peer's upload slots until its idle time-out.
        aConnection->PrepareToDel(ALREADY_CONNECTED);
        return;
    }
    sources.AddClient(aConnection);
    takeSlots();
}

void DownloadManager::delConnection(DCConnection* aConnection) {
    const std::string nick = aConnection->Nick();
    if (nick.empty() || sources.GetClient(nick) != aConnection)
        return;
    if (DownloadChunk* chunk = aConnection->getDownloadChunk())
        ReleaseChunk(chunk);
    sources.DelClient(aConnection);
}

bool DownloadManager::isRequiredForDownload(const std::string& aNick) const {
    return !aNick.empty() && sources.isHaveNick(aNick);
}

void DownloadManager::unbind(DownloadChunk* aChunk) {
    if (DCConnection* connection = aChunk->getConnection()) {
        if (connection->getDownloadChunk() == aChunk)
            connection->unsetDownloadChunk();
    }
    aChunk->unsetConnection();
}

void DownloadManager::ReleaseChunk(DownloadChunk* aChunk) {
    unbind(aChunk);
    aChunk->getDownload()->ReleaseChunk(aChunk);
}

void DownloadManager::WriteChunk(DownloadChunk* aChunk) {
    DCConnection* connection = aChunk->getConnection();
    Download* download = aChunk->getDownload();
    unbind(aChunk);
    // A connection whose nick lost every file meanwhile is no longer ours.
    if (connection && sources.GetClient(connection->Nick()) == connection && !sources.isFree(connection->Nick()))
        sources.AddFreeClient(connection);
    const uint64_t size = aChunk->getChunk()->Size();
    if (auto* statistics =
            dynamic_cast<StatisticClient*>(ClientManager::instance()->getClient(STATISTIC_CLIENT)))
        statistics->addDownloadedBytes(size);
    const std::string shown = errorText(download);
    download->WriteChunk(aChunk);
    if (download->isError())
        hold(download, shown);
    else if (download->isStored() && !download->noDisk())
        finishDownload(download);
    takeSlots();
}

// ------------------------------------------------------------ completion

// A disk job of the file came back after the call that queued it: its
// data file opened, chunks taken in, its last sync done, or an error.
void DownloadManager::fileStored(const TTHValue& aTTH) {
    Download* download = queue.Get(aTTH);
    if (!download || download->noDisk())
        return;
    const std::string shown = errorText(download);
    download->takeFileError();
    if (download->isError()) {
        pauseForError(download, shown);
    } else if (download->isStored() && !completionErrors.count(aTTH)) {
        finishDownload(download);
    }
    // Pieces held back while the disk was behind may start now; after the
    // manager's stop only the end's disk steps go on.
    if (isStarted())
        takeSlots();
}

void DownloadManager::pauseForError(Download* download, const std::string& aShownBefore) {
    if (download->Priority() != Download::PRIORITY_PAUSE)
        std::fprintf(stderr, "Download %s paused: %s\n", download->getName().c_str(),
                     download->getErrorText().c_str());
    hold(download, aShownBefore);
}

// Paused, and the queue file keeps why (a start shows it again): written
// by the pause, or, for a download paused already, on its own once the
// text shown differs from aShownBefore. A file in error reports again with
// every job of it that comes back: those rewrite nothing.
void DownloadManager::hold(Download* download, const std::string& aShownBefore) {
    if (download->Priority() != Download::PRIORITY_PAUSE)
        queue.SetPriority(download, Download::PRIORITY_PAUSE);
    else if (errorText(download) != aShownBefore)
        queue.HeldChanged(download);
}

void DownloadManager::replaceListFile(const std::string& aPath, std::string aContent,
                                      UnverifiedDownloadList::Saved aSaved) {
    VirtualFileManager::instance()->ReplaceStateFile(
        aPath, std::move(aContent), [aPath, aSaved = std::move(aSaved)](const std::string& aError) {
            if (!aError.empty())
                listFileFailed(aPath, aError);
            if (aSaved)
                aSaved(aError);
        });
}

void DownloadManager::listFileFailed(const std::string& aFile, const std::string& aError) {
    const std::string text = "Cannot write " + aFile + ": " + aError;
    std::fprintf(stderr, "%s\n", text.c_str());
    if (!hasInstance())
        return;
    DownloadManager* manager = instance();
    // What the list would have kept is lost at the next start unless the
    // user sees it now; a download already in error keeps its own text.
    const std::vector<Download*> walk(manager->queue.begin(), manager->queue.end());
    for (Download* download : walk) {
        if (download->noDisk() || download->isError())
            continue;
        download->setError(text);
        manager->queue.SetPriority(download, Download::PRIORITY_PAUSE);
    }
}

void DownloadManager::finishCompletedDownloads() {
    const std::vector<Download*> walk(queue.begin(), queue.end());
    for (Download* download : walk) {
        if (download->noDisk() || download->isError() || completionErrors.count(download->TTH()))
            continue;
        if (download->Chunks().empty() && download->isStored())
            finishDownload(download);
    }
}

void DownloadManager::holdWithError(Download* download, const std::string& aError) {
    const std::string shown = errorText(download);
    completionErrors[download->TTH()] = aError;
    hold(download, shown);
}

// The final name is chosen when the file is finished, not when the
// download was added: another file may have taken it meanwhile. It is
// given on the sync thread (FinalName), after the file's last sync, and
// never replaces another file. It is made safe once more: a queue saved by
// an older engine may hold a name with bidirectional controls. A rename
// that fails is the file's error: the download is paused with it, keeps its
// complete ".part" and its state file, and "continue" or the next start
// finishes it without fetching anything again.
void DownloadManager::finishDownload(Download* download) {
    assert(!download->noDisk() && download->isStored());
    VirtualFileManager* files = VirtualFileManager::instance();
    _VirtualFileHandle* handle = download->getFileHandle();
    if (files->Moved(handle)) {
        completeMoved(download);
        return;
    }
    if (files->Moving(handle))
        return;
    const std::string ownPart = inFolder(download->getPath(), download->getName() + Download::PART_SUFFIX);
    if (files->getPath(handle).nativePath() != ownPart) {
        holdWithError(download, FOLDER_MOVED);
        return;
    }
    const std::string wanted = safeFileName(download->getName(), download->TTH());
    files->MoveFinished(handle, [wanted, taken = queuedPartFiles(ownPart),
                                 record = FinalName::recordOf(download->TTH())](
                                    const std::string& aFrom, std::string& aError) {
        std::string why;
        std::string placed = FinalName::place(aFrom, wanted, taken, why, record);
        // With a path: "<folder>: <reason>" of the folder's sync (completeMoved).
        aError = placed.empty() ? std::string(RENAME_ERROR) + ": " + why : why;
        return placed;
    });
    // The inline executor (tests, a stopped loop) has brought the outcome.
    if (files->Moved(handle)) {
        completeMoved(download);
        return;
    }
    const std::string shown = errorText(download);
    download->takeFileError();
    if (download->isError())
        pauseForError(download, shown);
}

// The rename is made; only once its folder is synced is the file at its
// name for good (a crash of the machine may undo an unsynced rename, and
// bring the whole ".part" back with nothing else listing it). A failed
// sync is a failed step of the end: the download stays queued, its state
// file and the record of its name kept, held with the error; "continue"
// syncs the folder again (clearError), never renames again.
void DownloadManager::completeMoved(Download* download) {
    const VirtualFileManager* files = VirtualFileManager::instance();
    const _VirtualFileHandle* handle = download->getFileHandle();
    if (files->SyncingFolder(handle))
        return;
    const std::string& unsynced = files->FolderSyncError(handle);
    if (unsynced.empty()) {
        completeFinished(download);
        return;
    }
    const std::string text = std::string(FOLDER_SYNC_ERROR) + ": " + unsynced;
    std::fprintf(stderr, "Download %s held: %s\n", download->getName().c_str(), text.c_str());
    holdWithError(download, text);
}

// The file has its final name. "unverified.xml" lists it before the
// queue lets go of the download, whose chunk state file goes after that,
// each step only once the one before it is written (the queue file and the
// state file in this order on the sync thread): whenever the engine stops,
// the file is listed somewhere, and a queue entry whose ".part" has gone
// finds its file (DownloadList::FinishedUnlisted). A listing that cannot be
// written holds the download queued, paused with the error
// (listFileFailed); "continue" or the next start takes the end up again.
void DownloadManager::completeFinished(Download* download) {
    const TTHValue tth = download->TTH();
    if (endsListing.count(tth))
        return;
    // Taken before the download (and with it the file) goes.
    const VirtualFileManager* files = VirtualFileManager::instance();
    FinishedFile finished;
    finished.finalPath = files->getPath(download->getFileHandle());
    finished.arrivedRoot = files->ArrivedRoot(download->getFileHandle());
    finished.written = files->FinishedStamp(download->getFileHandle());
    const DownloadInfo info(tth, finished.finalPath.baseName(), download->getSize(), now(),
                            download->getPath());
    finished.file.tth = tth;
    finished.file.name = info.getName();
    finished.file.size = info.getSize();
    finished.file.folder = info.getPath();
    finished.file.added = info.addedTime();
    finished.end = ++endsStarted;
    endsListing[tth] = finished.end;
    unverified.add(info, finished.written, [finished](const std::string& aError) {
        if (hasInstance())
            instance()->finishedListed(finished, aError);
    });
}

void DownloadManager::finishedListed(const FinishedFile& aFinished, const std::string& aError) {
    const UnverifiedDownloadList::Entry& file = aFinished.file;
    const auto listing = endsListing.find(file.tth);
    if (listing == endsListing.end() || listing->second != aFinished.end) {
        // Its download was deleted meanwhile, which removed its file; one
        // of the TTH queued since is another download, whose end (if it
        // has come that far) owns the entry.
        if (listing == endsListing.end())
            unverified.remove(file.tth, file.name);
        return;
    }
    endsListing.erase(listing);
    Download* download = queue.Get(file.tth);
    if (!download)
        return;
    if (!aError.empty())
        return;
    auto* info = new DownloadInfo(file.tth, file.name, file.size, file.added, file.folder);
    if (DownloadInfo* old = completed.Get(file.tth)) {
        completed.Del(old);
        delete old;
    }
    completed.Add(info);
    removeDownload(download);
    // After the state file: until the queue and the state file are gone,
    // the name the file got may be looked for by it.
    VirtualFileManager::instance()->RemoveFile(FinalName::recordOf(file.tth));
    startVerification(*info, aFinished.finalPath, aFinished.arrivedRoot, aFinished.written);
}

// The caller has noted the file as unchecked (in "unverified.xml", or
// still in the queue file): until its check has an outcome, a stop of the
// engine must not lose it. A root hashed as the bytes arrived decides here
// at once, when it can (see VerifyDownloadTask::checkArrived); else the
// share thread reads the file.
void DownloadManager::startVerification(const DownloadInfo& aInfo, const Path& aFinalPath,
                                        const TTHValue& aArrivedRoot, const File::Stamp& aWritten) {
    ShareManager* share = ShareManager::instance();
    Poller* sharePoller = share->getPollerThread();
    if (!poller || !sharePoller)
        return;
    if (aArrivedRoot.Valid()) {
        VerifyDownloadTask::Result result;
        result.tth = aInfo.TTH();
        result.name = aInfo.getName();
        result.path = aFinalPath;
        result.size = aInfo.getSize();
        if (VerifyDownloadTask::checkArrived(result, aArrivedRoot, aWritten)) {
            verified(result);
            return;
        }
    }
    auto* task = new VerifyDownloadTask(poller, sharePoller);
    task->setStopFlag(share->stopFlag());
    task->setTTH(aInfo.TTH());
    task->setSize(aInfo.getSize());
    task->setName(aInfo.getName());
    task->setPath(aFinalPath);
    // Where the end placed it, so that a file gone with its folder's disk
    // can be told from one deleted.
    const UnverifiedDownloadList::Entry* listed = unverified.find(aInfo.TTH());
    if (listed && listed->name == aInfo.getName())
        task->setPlaced(listed->placed);
    // By value: the manager looks the download up again on the loop thread.
    task->setFinishedCallback([](const VerifyDownloadTask::Result& result) {
        if (DownloadManager::hasInstance())
            DownloadManager::instance()->verified(result);
    });
    task->Execute();
}

// Checks cut short at the last stop (the files are no longer in the queue)
// run again once the share thread is there, the files back in the completed
// list as when their checks began. Once per start.
void DownloadManager::resumeVerifications() {
    if (verificationsResumed || !poller || !ShareManager::instance()->getPollerThread())
        return;
    verificationsResumed = true;
    const std::vector<UnverifiedDownloadList::Entry> entries = unverified.entries();
    for (const UnverifiedDownloadList::Entry& entry : entries)
        checkAgain(entry);
    // Files whose downloads finished just before a stop that left them in
    // the queue file; one already in "unverified.xml" is checked as such.
    // They join the completed list only once found good: until then the
    // file under the name may be anybody's.
    const std::vector<DownloadList::FinishedEntry> finished = queue.FinishedUnlisted();
    for (const DownloadList::FinishedEntry& entry : finished) {
        const UnverifiedDownloadList::Entry& file = entry.file;
        if (unverified.has(file.tth) || queue.Get(file.tth)) {
            queue.dropFinished(file.tth);
            continue;
        }
        startVerification(DownloadInfo(file.tth, file.name, file.size, file.added, file.folder),
                          finishedFile(file.folder, file.name));
    }
}

// The file back in the completed list, as when its check began, and
// hashed whole.
void DownloadManager::checkAgain(const UnverifiedDownloadList::Entry& aFile) {
    DownloadInfo* info = completed.Get(aFile.tth);
    if (!info) {
        info = new DownloadInfo(aFile.tth, aFile.name, aFile.size, aFile.added, aFile.folder);
        completed.Add(info);
    }
    startVerification(*info, finishedFile(info->getPath(), info->getName()));
}

// A stopped check says nothing of the file: it stays noted and is made
// again at the next start. A good file stays noted (in "unverified.xml",
// or in the queue file for one found under a queued name) until a
// "share.xml" holding it is written (keepShared).
void DownloadManager::verified(const VerifyDownloadTask::Result& aResult) {
    if (aResult.outcome == VerifyDownloadTask::STOPPED)
        return;
    if (const DownloadList::FinishedEntry* entry = queue.getFinished(aResult.tth)) {
        const DownloadList::FinishedEntry found = *entry;
        if (aResult.outcome == VerifyDownloadTask::VERIFIED) {
            completeFound(found.file);
            keepSharedOrHold({found.file, true, std::string()}, aResult);
            return;
        }
        if (aResult.outcome == VerifyDownloadTask::FOLDER_AWAY) {
            holdNotShared({found.file, true, std::string()}, aResult.error);
            return;
        }
        queue.dropFinished(aResult.tth);
        fetchBeside(found);
        return;
    }
    if (aResult.outcome == VerifyDownloadTask::VERIFIED) {
        keepSharedOrHold(checkedFile(aResult), aResult);
        return;
    }
    // A finished file missing with its folder's disk (not mounted again
    // yet, or mounted elsewhere) says nothing of its bytes: fetching it
    // again would cost the whole file, and put a second copy beside it
    // once the disk is back.
    const UnverifiedDownloadList::Entry* listed = unverified.find(aResult.tth);
    if (aResult.outcome == VerifyDownloadTask::FOLDER_AWAY && listed) {
        SharedFile away = checkedFile(aResult);
        away.file.placed = listed->placed;
        if (DownloadInfo* info = completed.Get(aResult.tth)) {
            completed.Del(info);
            delete info;
        }
        holdNotShared(away, aResult.error);
        return;
    }
    requeueUnverified(aResult);
}

// The file a check was about, as the completed list (or the check) names it.
DownloadManager::SharedFile DownloadManager::checkedFile(const VerifyDownloadTask::Result& aResult) const {
    SharedFile checked;
    checked.file.tth = aResult.tth;
    checked.file.name = aResult.name;
    checked.file.size = aResult.size;
    checked.file.folder = aResult.path.parent();
    if (const DownloadInfo* info = completed.Get(aResult.tth)) {
        checked.file.folder = info->getPath();
        checked.file.added = info->addedTime();
    }
    return checked;
}

// Held in the queue's list with aError, still noted where it was, checked
// again by "continue" or the next start.
void DownloadManager::holdNotShared(SharedFile aFile, const std::string& aError) {
    aFile.error = aError;
    aFile.unshared = true;
    std::fprintf(stderr, "%s\n", aFile.error.c_str());
    sharesUnsaved[aFile.file.tth] = aFile;
}

void DownloadManager::keepSharedOrHold(const SharedFile& aFile,
                                       const VerifyDownloadTask::Result& aResult) {
    if (aResult.shareError.empty()) {
        keepShared(aFile);
        return;
    }
    // The share could not open a file its check found good: the disk under
    // it failed since (the check's own look at it may come from the
    // kernel's cache). Not shared, it must not leave the list that notes
    // it, or no start would find it again.
    holdNotShared(aFile, "Cannot share " + aResult.path.nativePath() + ": " + aResult.shareError);
}

// Checked whole again, as at a start; the outcome comes to verified.
void DownloadManager::checkUnshared(const SharedFile& aFile) {
    const UnverifiedDownloadList::Entry& file = aFile.file;
    if (!aFile.foundQueued) {
        checkAgain(file);
        return;
    }
    startVerification(DownloadInfo(file.tth, file.name, file.size, file.added, file.folder),
                      finishedFile(file.folder, file.name));
}

void DownloadManager::completeFound(const UnverifiedDownloadList::Entry& aFile) {
    if (completed.Get(aFile.tth))
        return;
    completed.Add(new DownloadInfo(aFile.tth, aFile.name, aFile.size, aFile.added, aFile.folder));
}

// The save of "share.xml" after the share took the file (a job on the sync
// thread, behind it) or its failure comes back to shareSaved.
void DownloadManager::keepShared(const SharedFile& aFile) {
    ShareManager::instance()->whenSaved([aFile](const std::string& aError) {
        if (hasInstance())
            instance()->shareSaved(aFile, aError);
    });
}

// Written: every file checked good before is in "share.xml", and leaves
// the list that noted it, and the whole-file state file and the record of
// its name (which a stop at the end may have left, whichever start checked
// it) go. Not written: the file stays noted, and stays in the queue's list,
// held with the error, until "continue" (or the next start) saves again.
void DownloadManager::shareSaved(const SharedFile& aFile, const std::string& aError) {
    const TTHValue& tth = aFile.file.tth;
    if (!aError.empty()) {
        const std::string text =
            "Cannot write " + ShareManager::instance()->getTree().getShareFile() + ": " + aError;
        std::fprintf(stderr, "%s\n", text.c_str());
        SharedFile held = aFile;
        held.error = text;
        sharesUnsaved[tth] = held;
        return;
    }
    std::vector<SharedFile> saved{aFile};
    for (auto held = sharesUnsaved.begin(); held != sharesUnsaved.end();) {
        if (held->second.unshared) {
            ++held;
            continue;
        }
        if (held->first != tth)
            saved.push_back(held->second);
        held = sharesUnsaved.erase(held);
    }
    for (const SharedFile& file : saved)
        letGoOfShared(file);
}

void DownloadManager::letGoOfShared(const SharedFile& aFile) {
    const TTHValue& tth = aFile.file.tth;
    if (aFile.foundQueued)
        queue.dropFinished(tth);
    else
        unverified.remove(tth, aFile.file.name);
    // A download of the TTH queued again owns them.
    VirtualFileManager* files = VirtualFileManager::instance();
    if (queue.Get(tth) || files->isOpen(tth))
        return;
    files->DeleteInfo(tth);
    files->RemoveFile(FinalName::recordOf(tth));
}

// "Continue" on a file held by an unwritten "share.xml", or that the share
// could not open.
bool DownloadManager::saveShareAgain(const TTHValue& aTTH) {
    const auto held = sharesUnsaved.find(aTTH);
    if (held == sharesUnsaved.end())
        return false;
    if (held->second.unshared) {
        const SharedFile file = held->second;
        sharesUnsaved.erase(held);
        checkUnshared(file);
        return true;
    }
    keepShared(held->second);
    return true;
}

// A file found under a queued download's final name without its ".part"
// is not what the download fetched: it may be anybody's. It stays as it
// is, and the download starts again under a name of its own.
void DownloadManager::fetchBeside(const DownloadList::FinishedEntry& aEntry) {
    const UnverifiedDownloadList::Entry& file = aEntry.file;
    VirtualFileManager::instance()->RemoveFile(FinalName::recordOf(file.tth));
    if (queue.Get(file.tth))
        return;
    Download* download = nullptr;
    try {
        download = new Download(file.tth, chooseFileName(file.folder, file.name), file.size,
                                file.added, aEntry.priority, file.folder);
    } catch (const Exception& e) {
        std::fprintf(stderr, "Cannot download %s again: %s\n", file.name.c_str(), e.what().c_str());
        return;
    } catch (const std::bad_alloc&) {
        return;
    }
    if (download->isCompleted()) {
        delete download;
        return;
    }
    if (download->isError())
        download->Priority(Download::PRIORITY_PAUSE);
    queue.Add(download);
}

// A file that is not what its TTH names leaves the completed list and
// comes back into the queue as "<name>.part", paused with the error, so
// that continuing it fetches the file again over the bad bytes.
void DownloadManager::requeueUnverified(const VerifyDownloadTask::Result& aResult) {
    DownloadInfo* info = completed.Get(aResult.tth);
    if (!info || info->getName() != aResult.name) {
        unverified.remove(aResult.tth, aResult.name);
        return;
    }
    Mismatched bad;
    bad.file.tth = aResult.tth;
    bad.file.name = info->getName();
    bad.file.size = info->getSize();
    bad.file.folder = info->getPath();
    bad.file.added = info->addedTime();
    // The file the end placed at the name, as "unverified.xml" keeps it.
    const UnverifiedDownloadList::Entry* listed = unverified.find(aResult.tth);
    if (listed && listed->name == aResult.name)
        bad.file.placed = listed->placed;
    bad.error =
        aResult.error.empty() ? std::string(VerifyDownloadTask::MISMATCH_ERROR) : aResult.error;
    completed.Del(info);
    delete info;
    requeueMismatched(bad);
}

// One still open (a play stream reads it under its final name) is not the
// download's to fetch over yet: it stays in "unverified.xml" (a stop
// meanwhile has it checked again) and comes back once the stream lets go.
void DownloadManager::requeueMismatched(const Mismatched& aBad) {
    const TTHValue& tth = aBad.file.tth;
    const std::string& name = aBad.file.name;
    if (!queue.Get(tth) && VirtualFileManager::instance()->isOpen(tth)) {
        const auto same = [&](const Mismatched& held) { return held.file.tth == tth; };
        if (std::none_of(mismatchedOpen.begin(), mismatchedOpen.end(), same))
            mismatchedOpen.push_back(aBad);
        return;
    }
    if (queue.Get(tth)) {
        unverified.remove(tth, name);
        return;
    }
    const Path& folder = aBad.file.folder;
    // On the sync thread, before the new download's data file is opened
    // there: a rename waits for the disk, and only there can it be told
    // whether the name still holds the file the end placed.
    auto movedBack = [aBad](bool aMoved) {
        if (hasInstance())
            instance()->requeueMovedBack(aBad, aMoved);
    };
    VirtualFileManager::instance()->MoveBack(inFolder(folder, name),
                                             inFolder(folder, name + Download::PART_SUFFIX),
                                             aBad.file.placed, movedBack);
}

// The bad file is the download's ".part" again (aMoved), and "continue"
// fetches the file over its bad bytes. Otherwise the name holds what is
// not the file the end placed (another program's, put there since; the
// engine's, written since; or nothing): it stays exactly as it is, and the
// download is fetched again under a free name, as fetchBeside does. The
// queue lists it before "unverified.xml" lets go of it.
void DownloadManager::requeueMovedBack(const Mismatched& aBad, bool aMoved) {
    const TTHValue& tth = aBad.file.tth;
    if (!queue.Get(tth)) {
        const Path& folder = aBad.file.folder;
        const std::string name = aMoved ? aBad.file.name : chooseFileName(folder, aBad.file.name);
        Download* download = nullptr;
        try {
            download =
                new Download(tth, name, aBad.file.size, now(), Download::PRIORITY_PAUSE, folder);
        } catch (const Exception& e) {
            std::fprintf(stderr, "Cannot download %s again: %s\n", name.c_str(), e.what().c_str());
            return;
        } catch (const std::bad_alloc&) {
            return;
        }
        // Before it is listed: the queue file keeps the text.
        completionErrors[tth] = aBad.error;
        queue.Add(download);
    }
    unverified.remove(tth, aBad.file.name);
}

// Mismatched files that a play stream held open, once it has let go.
void DownloadManager::requeueLetGo() {
    if (mismatchedOpen.empty())
        return;
    const std::vector<Mismatched> held(mismatchedOpen);
    mismatchedOpen.clear();
    for (const Mismatched& bad : held)
        requeueMismatched(bad);
}

// ------------------------------------------------------------ the lists

uint64_t DownloadManager::getDownloadsSpeed() const {
    const timeval current = now();
    uint64_t total = 0;
    for (const Download* download : queue)
        total += download->getSpeed(current);
    return total;
}

std::string DownloadManager::errorText(const Download* aDownload) const {
    if (aDownload->isError())
        return aDownload->getErrorText();
    auto found = completionErrors.find(aDownload->TTH());
    return found == completionErrors.end() ? std::string() : found->second;
}

std::string DownloadManager::GetDownloadListXML() const {
    const timeval current = now();
    SimpleXML xml;
    xml.addTag("Downloads");
    xml.stepIn();
    for (const Download* download : queue) {
        xml.addTag("Download");
        xml.stepIn();
        xml.addTag("TTH", download->TTH().toBase32());
        // New names have none; a queue saved by an older engine may.
        xml.addTag("FileName", Text::withoutBidiControls(download->getName()));
        xml.addTag("Size", download->getSize());
        xml.addTag("Type", FileType::getTypeStr(download->getName()));
        xml.addTag("Downloaded", download->noDisk() ? uint64_t{0} : download->flushedSize());
        xml.addTag("Priority", Download::PriorityToString(download->Priority()));
        xml.addTag("Speed", download->getSpeed(current));
        xml.addTag("Sources", static_cast<uint64_t>(sources.GetNickCount(download->TTH())));
        xml.addTag("Velmo", static_cast<uint64_t>(download->Velmo()));
        const std::string error = errorText(download);
        if (!error.empty())
            xml.addTag("Error", error);
        xml.stepOut();
    }
    // Whole and checked, but held until "share.xml" lists them, or until
    // the share can open them.
    for (const auto& held : sharesUnsaved) {
        const UnverifiedDownloadList::Entry& file = held.second.file;
        xml.addTag("Download");
        xml.stepIn();
        xml.addTag("TTH", file.tth.toBase32());
        xml.addTag("FileName", Text::withoutBidiControls(file.name));
        xml.addTag("Size", file.size);
        xml.addTag("Type", FileType::getTypeStr(file.name));
        xml.addTag("Downloaded", file.size);
        xml.addTag("Priority", Download::PriorityToString(Download::PRIORITY_PAUSE));
        xml.addTag("Speed", uint64_t{0});
        xml.addTag("Sources", uint64_t{0});
        xml.addTag("Velmo", uint64_t{0});
        xml.addTag("Error", held.second.error);
        xml.stepOut();
    }
    xml.stepOut();
    return SimpleXML::utf8Header + xml.toXML();
}

std::string DownloadManager::GetCompletedDownloadList() const {
    SimpleXML xml;
    xml.addTag("Downloads");
    xml.stepIn();
    for (const DownloadInfo* info : completed) {
        xml.addTag("Download");
        xml.stepIn();
        xml.addTag("TTH", info->TTH().toBase32());
        xml.addTag("FileName", info->getName());
        xml.addTag("Size", info->getSize());
        xml.addTag("Type", FileType::getTypeStr(info->getName()));
        xml.stepOut();
    }
    xml.stepOut();
    return SimpleXML::utf8Header + xml.toXML();
}
