#include "ShareManager.h"

#include <cstdio>
#include <memory>
#include <utility>

#include "Exception.h"
#include "File.h"
#include "FileException.h"
#include "netcore/ClientBase.h"
#include "netcore/ClientManager.h"
#include "netcore/Poller.h"
#include "share/ShareSizeListener.h"
#include "share/SharedFileOpener.h"
#include "virtualfile/VirtualFileManager.h"

const char* const ShareManager::HUB_CLIENT_NAME = "HubClient";

namespace {
const timeval ONE_SECOND = {1, 0};

// Wakes the loop's waiters for a file list once one is published.
class FileListsPublished : public Poller::Task {
public:
    explicit FileListsPublished(std::weak_ptr<FileListWaiters> aWaiters) : waiters(std::move(aWaiters)) {}
    void run() override {
        if (auto alive = waiters.lock())
            alive->wakeAll();
    }

private:
    std::weak_ptr<FileListWaiters> waiters;
};
} // namespace

ShareManager::ShareManager() = default;

ShareManager::~ShareManager() {
    Stop();
    stopFileLists();
}

void ShareManager::Start(Poller* aMainPoller) {
    if (sharePoller)
        return;
    mainPoller = aMainPoller;
    sharePoller = new Poller();
    mainTimer = mainPoller->timerAdd(ONE_SECOND, &ShareManager::perCycleEventCallBack, this);
    shareTimer = sharePoller->timerAdd(ONE_SECOND, &ShareManager::perCycleEventCallBackThread, this);
    tree.setScanAborted(false);
    startFileLists(aMainPoller);
    // Behind the sync jobs queued before (the data of a download that is
    // being shared among them), and before the list saves queued after.
    tree.setSaveRunner([](std::function<void()> aSave) {
        VirtualFileManager::instance()->Jobs().syncs().post(std::move(aSave), nullptr);
    });
    start();
}

void ShareManager::whenSaved(std::function<void(const std::string& aError)> aDone) {
    auto error = std::make_shared<std::string>();
    VirtualFileManager::instance()->Jobs().syncs().post(
        [flush = tree.flushLater(), error] { *error = flush(); },
        [error, aDone = std::move(aDone)] { aDone(*error); });
}

// A rescan in progress stops within one block of the file it is hashing
// (that file is left unrecorded and hashed again at the next start); what it
// found so far is saved. A verification posted to the share loop stops the
// same way and reports so; tasks still waiting on the loop are dropped with
// it (the download side checks those files again at its next start).
void ShareManager::Stop() {
    if (!sharePoller)
        return;
    stopping = true;
    tree.setScanAborted(true);
    sharePoller->Exit(nullptr);
    stopFileLists();
    join();
    sharePoller->timerDel(shareTimer);
    if (mainTimer)
        mainPoller->timerDel(mainTimer);
    delete sharePoller;
    sharePoller = nullptr;
    shareTimer = nullptr;
    mainTimer = nullptr;
    mainPoller = nullptr;
    tree.setScanAborted(false);
    stopping = false;
    tree.setSaveRunner(nullptr);
    tree.flushShare();
}

void ShareManager::run() {
    Thread::lowerOwnPriority();
    try {
        sharePoller->Run();
    } catch (const Exception& e) {
        std::fprintf(stderr, "Share thread stopped: %s\n", e.what().c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Share thread stopped: %s\n", e.what());
    }
}

void ShareManager::startFileLists(Poller* aLoop) {
    if (listLoop)
        return;
    listLoop = aLoop;
    tree.setChangeListener([this] { listBuilder.wake(); });
    listBuilder.begin();
}

// Waiters stay: a connection still waiting is answered by the next run's
// first list, or goes with its connection.
void ShareManager::stopFileLists() {
    if (!listLoop)
        return;
    tree.setChangeListener(nullptr);
    listBuilder.end();
    listLoop = nullptr;
}

void ShareManager::buildFileLists(const std::atomic<bool>& stop) {
    if (tree.buildFileLists(&stop, [this] { listBuilder.snapshotTaken(); }))
        listLoop->addTask(new FileListsPublished(listWaiters));
}

std::shared_ptr<const std::string> ShareManager::readyFilelist(bool compressed) const {
    std::shared_ptr<const ShareTree::FileLists> lists = tree.readyFileLists();
    if (!lists)
        return nullptr;
    return compressed ? lists->compressed : lists->plain;
}

void ShareManager::whenFilelistReady(std::weak_ptr<const void> owner, std::function<void()> ready) {
    listWaiters->add(std::move(owner), std::move(ready));
}

void ShareManager::perCycleEventCallBack(evutil_socket_t, short, void* arg) {
    static_cast<ShareManager*>(arg)->sendShareSize();
}

void ShareManager::perCycleEventCallBackThread(evutil_socket_t, short, void* arg) {
    static_cast<ShareManager*>(arg)->rescan();
}

// Engine loop thread. The hub client is found by name; until it offers
// ShareSizeListener (or when none is registered) nothing is sent.
void ShareManager::sendShareSize() {
    ClientBase* client = ClientManager::instance()->getClient(HUB_CLIENT_NAME);
    if (auto* listener = dynamic_cast<ShareSizeListener*>(client))
        listener->setShareSize(tree.shareSize());
}

// Share thread. A failing rescan must not end the share loop: the next tick
// tries again.
void ShareManager::rescan() {
    try {
        tree.Update(now());
    } catch (const Exception& e) {
        std::fprintf(stderr, "Share rescan failed: %s\n", e.what().c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Share rescan failed: %s\n", e.what());
    }
}

int64_t ShareManager::now() const {
    if (clock)
        return clock();
    return static_cast<int64_t>(sharePoller->CurrentTime().tv_sec);
}

int64_t ShareManager::getFileSize(const TTHValue& tth) const {
    ShareIndex::ShareInfo info;
    if (!tree.Get(tth, info))
        return -1;
    return static_cast<int64_t>(info.size);
}

// A file another handle holds open is read through that open descriptor
// when it still has the stamp the file was hashed with, so it is not looked
// up on disk again: a player's many short ranges of one file cost one fstat
// each. Else the file is opened afresh (a few lstat and one open on the
// loop, no read) and its descriptor, once checked, is the one read from.
_VirtualFileHandle* ShareManager::getFileHandle(const TTHValue& tth) {
    ShareTree::HashedFile hashed;
    if (!tree.GetHashed(tth, hashed))
        return nullptr;
    VirtualFileManager* files = VirtualFileManager::instance();
    File::Stamp opened;
    if (files->openedStamp(tth, opened) && opened == hashed.stamp)
        return files->Open(tth, hashed.size, hashed.path, true);
    std::unique_ptr<File> file = SharedFileOpener::open(hashed.root, hashed.path);
    File::Stamp now;
    if (!file || !File::stampOf(file->descriptor(), now) || now != hashed.stamp) {
        tree.rescanSoon(hashed.rootName);
        return nullptr;
    }
    // Another file of the TTH is open (a download of it): its bytes are
    // not this file's.
    if (files->isOpen(tth))
        return nullptr;
    return files->Open(tth, hashed.size, hashed.path, std::move(file));
}

std::vector<Path> ShareManager::GetListOfFiles(const Path& path, Error& error) const {
    error = ERROR_NONE;
    if (!File::exists(path.nativePath())) {
        error = ERROR_NOT_FOUND;
        return {};
    }
    if (!File::isDirectory(path.nativePath())) {
        error = ERROR_NOT_DIRECTORY;
        return {};
    }
    try {
        return File::findFiles(Path(path.internalPath(), Path::TYPE_DIR), "*");
    } catch (const FileException&) {
        error = ERROR_NOT_FOUND;
        return {};
    }
}
