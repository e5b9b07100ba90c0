#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "CHash.h"
#include "CriticalSection.h"
#include "File.h"
#include "Path.h"
#include "TTHValue.h"
#include "share/FileInfo.h"
#include "share/ShareIndex.h"

class ShareItem;
class SimpleXML;
class XMLTextWriter;

// The shared roots, the tree of items below them, the map from root name to
// FileInfo, the search index and the file lists last built, kept on disk in
// "share.xml" (the lists only in memory).
//
// Threads: the engine loop thread adds, removes, lists and queries; the share
// thread rescans (Update); the list builder's thread builds the file lists
// (buildFileLists) and the loop reads the last ones (readyFileLists). One
// recursive lock guards everything but the published lists; the rescan
// takes it only around each single look-up or change, never while it lists
// a folder or hashes a file, a list's build only for its snapshot, and
// writing "share.xml" happens outside it (what the text says is copied
// under it a few entries at a time, and the text is built from the copies
// outside it).
//
// File lists: every change counts a new generation of the share and tells
// the change listener (the list builder, see ShareManager); lists are built
// from a snapshot copied under the lock and made outside it.
//
// Saving: every change updates the index at once. "share.xml" is rewritten at once after Add and Del (on the save
// runner's thread when one is set, so that the engine loop never waits for
// the disk; changes made before a queued save runs go with it); during a rescan
// at most once per save interval and after each root's scan, so a first scan
// costs a handful of writes, not one per file. The file is written to
// "share.xml.tmp", synced and renamed over the old one, so a crash loses at
// most the hashing done since the last save.
class ShareTree {
public:
    typedef std::map<std::string, FileInfo> ShareMap;

    // A root is rescanned at most this often (seconds), besides its first scan.
    static constexpr int64_t RESCAN_INTERVAL = 600;
    // Deeper folders are not shared: the XML reader refuses deeper nesting,
    // and every reader of "share.xml" and the file list must accept them.
    static constexpr int MAX_FOLDER_DEPTH = 150;
    static constexpr std::chrono::milliseconds DEFAULT_SAVE_INTERVAL{5000};

    struct SaveStats {
        uint64_t saves = 0;
        uint64_t bytes = 0;
    };

    // Loads aShareFile, by default "share.xml" in the data folder.
    explicit ShareTree(const std::string& aShareFile = defaultShareFile());
    virtual ~ShareTree();

    ShareTree(const ShareTree&) = delete;
    ShareTree& operator=(const ShareTree&) = delete;

    static std::string defaultShareFile();
    // The file the tree is kept in.
    const std::string& getShareFile() const { return shareFile; }

    // A folder or a single file the next rescan fills. False for a name in
    // use or not fit for the share, and for a path equal to or inside a
    // shared folder; shared roots inside the new folder move under it.
    bool Add(const std::string& name, const Path& path);
    // A file whose TTH is already known (a verified download), shared
    // without hashing: inside a shared folder under its own file name, else
    // as a root of its own under the given name. aHashed is the file as it
    // was when its TTH was found; without it, the file as it is now.
    // aUnreadable, when given, hears why the file could not be opened (its
    // disk failed since it was hashed); any other refusal leaves it empty.
    // aScannedAt, when not 0, counts as the new root's last scan: it is not
    // due again until RESCAN_INTERVAL after it.
    bool Add(const std::string& name, const Path& file, const TTHValue& tth, uint64_t size,
             const File::Stamp* aHashed = nullptr, std::string* aUnreadable = nullptr,
             int64_t aScannedAt = 0);
    bool Del(const std::string& name);
    // The file leaves the share (and the next save) while the entry of the
    // TTH is that file, in a shared folder or as a root of its own: a
    // finished download deleted before "share.xml" held it. False when
    // the TTH names no such entry.
    bool DelFile(const TTHValue& tth, const Path& file);
    ShareMap List() const;
    uint64_t shareSize() const;
    bool _existsVirtualPath(const std::string& virtualPath) const;

    // Share thread: rescans each root that is due at `now` (seconds).
    void Update(int64_t now);
    // Makes a running Update stop within one block of the file it is
    // hashing; that file is not recorded (it is hashed again by the next
    // scan) and the roots it did not finish keep what they had.
    void setScanAborted(bool aborted) { scanAborted = aborted; }

    // A hub search: the pattern in the hubs' code page (cp1251), as the
    // search command carried it; ShareIndex::find on its UTF-8 text.
    std::vector<ShareIndex::ShareInfo> Find(const std::string& pattern, int fileType) const;
    bool Get(const TTHValue& tth, ShareIndex::ShareInfo& info) const;

    // What an upload checks the file it opens against.
    struct HashedFile {
        Path path{Path::TYPE_FILE};
        // The shared root the file lies in: a folder, or the file itself.
        Path root{Path::TYPE_DIR};
        std::string rootName;
        uint64_t size = 0;
        // The file as hashed; all zero when not known yet (see ShareItem).
        File::Stamp stamp;
    };
    bool GetHashed(const TTHValue& tth, HashedFile& aFile) const;
    // The root is rescanned at the share thread's next tick, also when a
    // scan of it is running now: what changed in it is hashed again.
    void rescanSoon(const std::string& aRootName);

    // Both forms of the file list, made from one snapshot of the share:
    // uploads reference them rather than copy them, and a list replaced
    // lives on while an upload still holds it.
    struct FileLists {
        // The count of changes to the share the snapshot had seen.
        uint64_t generation = 0;
        std::shared_ptr<const std::string> plain;
        std::shared_ptr<const std::string> compressed;
    };
    // Any thread, never with the lock held: takes a snapshot of the share
    // under the lock (and calls `snapshotTaken` there, right after it),
    // makes the XML text and its bzip2 form without it, and publishes them
    // unless a newer snapshot's lists were published meanwhile. Null when
    // `stop` was set during the compression (nothing is published then);
    // else the lists published now.
    std::shared_ptr<const FileLists> buildFileLists(const std::atomic<bool>* stop = nullptr,
                                                    const std::function<void()>& snapshotTaken = {}) const;
    // The lists published last, whatever changed since; null while none
    // was ever built. Never waits for a build or the tree's lock.
    std::shared_ptr<const FileLists> readyFileLists() const;
    // Called with the lock held after every change of the share, on the
    // thread that made it (the engine loop, the share thread): it must only
    // note that a new list is due. Empty by default.
    void setChangeListener(std::function<void()> aListener);

    // The lists of the share as it is now, built on the calling thread when
    // the share changed since the last ones were published.
    std::string getFileList() const;
    std::string getFileListBZ2() const;
    std::shared_ptr<const std::string> sharedFileList() const;
    std::shared_ptr<const std::string> sharedFileListBZ2() const;

    // Writes "share.xml" now, after any save under way on another thread.
    void serializeShare();
    // Writes "share.xml" when something changed since the last write; on
    // return, every change made before the call is on disk: the result is
    // empty, or why the file could not be written (the changes then wait
    // for the next save).
    std::string flushShare();
    // flushShare, to run on another thread (the sync thread, after the
    // saves queued before it), also once the tree may be gone: it then
    // writes nothing and says so.
    typedef std::function<std::string()> Flush;
    Flush flushLater();
    // Replaces the tree with the contents of "share.xml"; a missing or
    // malformed file leaves the share empty.
    void deserializeShare();

    void setSaveInterval(std::chrono::milliseconds interval);
    SaveStats saveStats() const;

    // Queues a save to run on another thread, never waiting for it.
    typedef std::function<void(std::function<void()> aSave)> SaveRunner;
    // Where the saves after Add and Del run; empty (the default): at once,
    // on the thread that made the change. A save queued before the runner
    // changes still runs; one that runs after the tree is gone does nothing.
    void setSaveRunner(SaveRunner aRunner);

private:
    // SCAN_UNREACHABLE: the disk under the entry failed (EIO) as it was
    // looked at; it is not gone, and keeps its items and its place.
    enum ScanResult { SCAN_OK, SCAN_FAILED, SCAN_ABORTED, SCAN_UNREACHABLE };
    // One root's scan: the folders seen so far (one reached a second time
    // through a symbolic link is not scanned again, so a link loop ends)
    // and where the root really lies, for the links met on the way.
    struct RootScan {
        explicit RootScan(const Path& aRoot);
        // Whether the entry may be followed: anything but a symbolic link,
        // or a link whose fully resolved target lies inside the root.
        bool staysInside(const Path& entry) const;

        // Opens a file of this root for its hash, as an upload does.
        std::unique_ptr<File> open(const Path& aFile) const;

        Path root;
        // The root's resolved path and "/"; empty when it cannot be resolved.
        std::string realRootPrefix;
        std::set<std::pair<uint64_t, uint64_t>> visited;
    };

    ShareItem* _getItemByVirtualPath(const std::string& virtualPath) const;
    bool _addDirToTree(const std::string& parentVirtualPath, const std::string& name, const Path& path);
    bool _addFileToTree(const std::string& parentVirtualPath, const std::string& name,
                        const Path& path, const TTHValue& tth, uint64_t size, int64_t mtime,
                        const File::Stamp& stamp);
    bool _hangItem(const std::string& parentVirtualPath, ShareItem* item);
    void _delShareItem(ShareItem* item);
    void _updateShareSize(ShareItem* item);
    void _setFileData(ShareItem* item, const TTHValue& tth, uint64_t size, int64_t mtime,
                      const File::Stamp& stamp);
    void _removeFromIndex(const ShareItem* item);
    void _rebuildIndex();
    void _addToIndex(const ShareItem* item);
    void _changed();
    bool _isCurrentRoot(const std::string& name, const Path& path) const;
    ShareItem* _ensureFolderChain(const std::string& rootName, const Path& rootPath, const Path& folder);
    void _moveUnder(const std::string& rootName, const Path& rootPath, ShareItem* moved);

    // Takes the root's rescan wish along when it is due.
    bool isDue(const std::string& name, int64_t now);
    void finishRootScan(const std::string& name, const Path& path, ScanResult result, int64_t now);
    ScanResult _updateOrAddItem(const std::string& parentVirtualPath, const std::string& name,
                                const Path& path, RootScan& scan, int depth);
    // What the tree held for a file before it was looked at on disk.
    struct KnownFile {
        bool known = false;
        int64_t mtime = 0;
        uint64_t size = 0;
        bool stamped = false;
        File::Stamp stamp;
    };
    ScanResult _updateFile(const std::string& parentVirtualPath, const std::string& name,
                           const Path& path, const KnownFile& known, const RootScan& scan);
    // With the file open and stamped: whether it is still the one hashed.
    // An entry of an older "share.xml" takes the stamp when the size and
    // the time in seconds (all it knew) agree; a file system mounted again
    // under another device number keeps inodes and times, and the new
    // number is taken too.
    bool _keepsHash(const std::string& virtualPath, const KnownFile& known, const File::Stamp& now,
                    int64_t mtime);
    ScanResult _scanDir(const std::string& virtualPath, const Path& path, RootScan& scan,
                        int depth);
    ScanResult _scanEntry(const std::string& virtualPath, const Path& entry, RootScan& scan,
                          int depth);
    void removeIfPresent(const std::string& virtualPath);
    // With cs held: whether a save is due now.
    bool _saveDue() const;

    void _restoreFromXML(SimpleXML& xml, ShareItem* parent);
    // Takes the lock in short steps itself; never called with it held.
    std::string buildShareText() const;
    void writeShareItemInSteps(XMLTextWriter& writer, const std::string& virtualPath, bool isRoot) const;
    // Both with saveMutex held.
    // Empty, or why "share.xml" could not be written.
    std::string saveNow();
    std::string writeShareFile(const std::string& text);
    // After Add and Del: saves now, or queues one save on the runner.
    void saveChange();
    std::shared_ptr<const FileLists> currentFileLists() const;
    // Publishes the lists unless newer ones are published; what is published.
    std::shared_ptr<const FileLists> publish(std::shared_ptr<const FileLists> made) const;

    // Guarded by cs: counts every change of the share; a list made from a
    // snapshot of an older count is out of date.
    uint64_t listGeneration = 0;
    std::function<void()> changeListener;
    // The lists published last, null until the first; guarded by its own
    // mutex, which is held only to read or swap the pointer and never
    // while cs is taken.
    mutable std::mutex listsMutex;
    mutable std::shared_ptr<const FileLists> lists;
    // The last snapshot's size: the next one makes this much room before
    // it takes the lock.
    mutable std::atomic<size_t> snapshotItems{0};
    mutable std::atomic<size_t> snapshotNameBytes{0};
    ShareIndex index;
    CHash<ShareItem*> roots;
    ShareMap shares;
    // Roots an upload found changed: rescanned at the next tick.
    std::set<std::string> rescanWanted;
    mutable CriticalSection cs;

    const std::string shareFile;
    // Guarded by cs: unsaved changes, and when the last text was built.
    bool unsaved = false;
    std::chrono::steady_clock::time_point lastSave;
    std::chrono::milliseconds saveInterval = DEFAULT_SAVE_INTERVAL;

    // Held for a whole save, from the text's first step to its rename, by
    // whichever thread saves (the share thread's scans, the sync thread's
    // queued saves, a stop): saves follow one another, and a flush waits
    // for one under way. Taken before cs, never while cs is held.
    std::mutex saveMutex;
    mutable std::mutex statsMutex;
    SaveStats stats;

    std::atomic<bool> scanAborted{false};

    // A queued save reaches the tree through this, under its mutex; the
    // tree's end clears it there, so a save runs wholly before the end or
    // not at all.
    struct SaveGate {
        std::mutex mutex;
        ShareTree* tree;
    };
    std::shared_ptr<SaveGate> saveGate;
    mutable std::mutex runnerMutex;
    SaveRunner saveRunner;
    // Set while a save is queued and has not started: later changes join it.
    std::atomic<bool> savePosted{false};
};
