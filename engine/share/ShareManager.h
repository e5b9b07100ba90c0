#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <event2/event.h>

#include "Path.h"
#include "Singleton.h"
#include "TTHValue.h"
#include "Thread.h"
#include "share/FileListBuilder.h"
#include "share/FileListWaiters.h"
#include "share/ShareIndex.h"
#include "share/ShareTree.h"

class Poller;
class _VirtualFileHandle;

// The share's facade for the rest of the engine and the owner of the share
// thread: a second event loop on which every root is rescanned and every new
// or changed file hashed, so hashing never holds up the engine loop.
//
// Threads: Start, Stop and every other operation run on the engine loop
// thread (the share tree's lock makes them safe against the rescan); the
// share thread runs only the rescan tick and the tasks posted to its loop;
// the list builder's thread (FileListBuilder) builds the file lists.
// The share thread lowers its own scheduling priority when it starts; the
// engine loop's is left alone.
// From Start to Stop, the saves of "share.xml" after Add and Del run as jobs
// on the download files' sync executor (VirtualFileManager), so that sharing
// a finished download never holds the loop for an fsync; Stop saves what is
// left on the calling thread.
class ShareManager : public Singleton<ShareManager>, public Thread {
public:
    // Result of GetListOfFiles.
    enum Error { ERROR_NONE = 0, ERROR_FORBIDDEN = 1, ERROR_NOT_FOUND = 2, ERROR_NOT_DIRECTORY = 3 };

    // The name under which the hub client is registered.
    static const char* const HUB_CLIENT_NAME;

    ~ShareManager() override;

    // Engine loop thread, once per engine run; Stop also accepts a manager
    // that was never started.
    void Start(Poller* aMainPoller);
    void Stop();
    // The share loop, for work that must run on the share thread (the
    // hashing step of verified downloads); null outside Start..Stop.
    Poller* getPollerThread() const { return sharePoller; }
    // Set from the start of Stop until the share thread has ended: long
    // work posted to the share loop (a verification's hash) reads it
    // between blocks and gives up, so that Stop's join returns at once.
    const std::atomic<bool>& stopFlag() const { return stopping; }

    bool Add(const std::string& name, const Path& path) { return tree.Add(name, path); }
    bool Add(const std::string& name, const Path& file, const TTHValue& tth, uint64_t size,
             const File::Stamp* aHashed = nullptr, std::string* aUnreadable = nullptr) {
        // A file its check has just stamped (a finished download) needs no
        // scan before the next turn of every root: one at once could only
        // meet its disk at a bad moment (dead, unmounted for a repair) and
        // drop a file that is still there.
        return tree.Add(name, file, tth, size, aHashed, aUnreadable, aHashed ? now() : 0);
    }
    bool Del(const std::string& name) { return tree.Del(name); }
    bool DelFile(const TTHValue& tth, const Path& file) { return tree.DelFile(tth, file); }
    // Engine loop thread: aDone hears, on the loop thread, once every
    // change made before the call is in "share.xml" (empty), or why the
    // file could not be written. The flush is a job on the sync thread,
    // behind the saves queued before it.
    void whenSaved(std::function<void(const std::string& aError)> aDone);
    ShareTree::ShareMap List() const { return tree.List(); }

    // A hub search: the pattern as sent (in the hubs' code page, blanks as
    // "$", "TTH:" before a TTH) and its Search::FileType value. The hub connection passes the pattern
    // and file type of its parsed search command.
    std::vector<ShareIndex::ShareInfo> Find(const std::string& pattern, int fileType) const {
        return tree.Find(pattern, fileType);
    }
    // The shared file's size, or -1 when no shared file has that TTH.
    int64_t getFileSize(const TTHValue& tth) const;
    // A read handle on the shared file (the caller closes it), or null when
    // it is not shared, or the file on disk is no longer the one hashed: it
    // is opened inside its root only (SharedFileOpener), and its stamp must
    // be the one taken when it was hashed. A file that fails that is gone,
    // changed or replaced: its root is rescanned at the share thread's
    // next tick, which hashes it again (or drops it) as any rescan does.
    _VirtualFileHandle* getFileHandle(const TTHValue& tth);
    // The lists of the share as it is now, built on the calling thread when
    // they are out of date (tests, tools; never the engine loop's path).
    std::string getFilelist() const { return tree.getFileList(); }
    std::string getFilelistBZ2() const { return tree.getFileListBZ2(); }

    // The file lists as the engine loop serves them: built on the list
    // builder's thread after every change of the share, never on the loop.
    // From Start to Stop (or startFileLists to stopFileLists) the builder
    // runs and hands each list it publishes to `aLoop`.
    void startFileLists(Poller* aLoop);
    void stopFileLists();
    // Loop thread: the list (plain or bzip2) published last, even when the
    // share changed since and a newer one is being built; null while no
    // list was ever published.
    std::shared_ptr<const std::string> readyFilelist(bool compressed) const;
    // Loop thread: `ready` runs on the loop once a list is published,
    // unless `owner` has expired by then.
    void whenFilelistReady(std::weak_ptr<const void> owner, std::function<void()> ready);
    // The entries of a local folder; empty with the error set when the path
    // is missing or unreadable (2) or not a folder (3).
    std::vector<Path> GetListOfFiles(const Path& path, Error& error) const;

    // Seconds the rescan tick goes by; by default the share loop's time. Set
    // before Start (tests use it to step over the rescan interval).
    void setClock(std::function<int64_t()> aClock) { clock = std::move(aClock); }

    ShareTree& getTree() { return tree; }

protected:
    void run() override;

private:
    friend class Singleton<ShareManager>;
    ShareManager();

    static void perCycleEventCallBack(evutil_socket_t fd, short events, void* arg);
    static void perCycleEventCallBackThread(evutil_socket_t fd, short events, void* arg);
    void sendShareSize();
    void rescan();
    int64_t now() const;
    // The list builder's thread.
    void buildFileLists(const std::atomic<bool>& stop);

    ShareTree tree;
    // Loop side of the lists: waiters for the first one; the hand-over
    // tasks posted to the loop name it weakly, so one that runs after the
    // manager is gone does nothing.
    std::shared_ptr<FileListWaiters> listWaiters = std::make_shared<FileListWaiters>();
    // Set before the builder starts and cleared after it ended.
    Poller* listLoop = nullptr;
    // Declared after what its build uses; ended before they go.
    FileListBuilder listBuilder{[this](const std::atomic<bool>& stop) { buildFileLists(stop); }};
    Poller* mainPoller = nullptr;
    event* mainTimer = nullptr;
    Poller* sharePoller = nullptr;
    event* shareTimer = nullptr;
    std::function<int64_t()> clock;
    std::atomic<bool> stopping{false};
};
