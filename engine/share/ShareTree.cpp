#include "ShareTree.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

#include "BZUtils.h"
#include "File.h"
#include "FilteredOutputStream.h"
#include "LockBase.h"
#include "NmdcCharset.h"
#include "SimpleXML.h"
#include "StringOutputStream.h"
#include "TTHValueException.h"
#include "UnreadableFile.h"
#include "Util.h"
#include "share/FileListSnapshot.h"
#include "share/ShareItem.h"
#include "share/SharedFileOpener.h"
#include "share/XMLTextWriter.h"

namespace {

typedef LockBase<CriticalSection> Lock;

const char* const SHARE_FILE_NAME = "share.xml";
const char* const TEMP_SUFFIX = ".tmp";
const char* const PART_EXTENSION = "part";

std::string joinVirtualPath(const std::string& parent, const std::string& name) {
    return parent.empty() ? name : parent + "/" + name;
}

template <class T>
bool parseNumber(const std::string& text, T& value) {
    const char* end = text.data() + text.size();
    auto parsed = std::from_chars(text.data(), end, value);
    return !text.empty() && parsed.ec == std::errc() && parsed.ptr == end;
}

// A folder's identity on disk, so that a folder reached twice (through a
// symbolic link) is scanned once and a link loop ends.
bool folderId(const Path& folder, std::pair<uint64_t, uint64_t>& id) {
    struct stat st;
    if (::stat(folder.nativePath().c_str(), &st) != 0)
        return false;
    id = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    return true;
}

// The path without the "/" a folder path ends in, so that a final symbolic
// link is looked at itself rather than followed.
std::string withoutFinalSlash(const std::string& path) {
    if (path.size() > 1 && path.back() == '/')
        return path.substr(0, path.size() - 1);
    return path;
}

// Children in name order (ShareItem::byName).
std::vector<const ShareItem*> sortedItems(const CHash<ShareItem*>& table) {
    std::vector<const ShareItem*> items;
    items.reserve(table.size());
    for (const auto& entry : ShareItem::byName(table))
        items.push_back(entry.second);
    return items;
}

// Entries of "share.xml" copied per hold of the lock while its text is built.
const size_t ENTRIES_PER_STEP = 128;

// What "share.xml" says of one item, copied under the lock so that its text
// is written after the lock is released. Only a root carries its path.
struct SavedItem {
    bool isRoot = false;
    bool isFile = false;
    // A file or a folder with nothing in it: one element with no children.
    bool isLeaf = false;
    std::string name;
    std::string path;
    std::string size;
    std::string mtime;
    std::string tth;
    // Empty for a file whose stamp is not known.
    std::string device;
    std::string inode;
    std::string mtimeNs;
    std::string ctimeNs;
};

// Seconds since 1970 modulo 2^32, as File::getLastModified gives them.
int64_t mtimeOf(const File::Stamp& stamp) {
    return static_cast<uint32_t>(stamp.modifiedNanoseconds / 1000000000);
}

// What the stamp of a file says in "share.xml", beside its size.
const char* const STAMP_DEVICE = "device";
const char* const STAMP_INODE = "inode";
const char* const STAMP_MTIME = "mtime_ns";
const char* const STAMP_CTIME = "ctime_ns";

// An entry without all four (an older "share.xml") stays unstamped.
File::Stamp stampFromXML(SimpleXML& xml, uint64_t size) {
    File::Stamp stamp;
    if (!parseNumber(xml.getChildAttrib(STAMP_DEVICE), stamp.device) ||
        !parseNumber(xml.getChildAttrib(STAMP_INODE), stamp.inode) ||
        !parseNumber(xml.getChildAttrib(STAMP_MTIME), stamp.modifiedNanoseconds) ||
        !parseNumber(xml.getChildAttrib(STAMP_CTIME), stamp.changedNanoseconds))
        return File::Stamp();
    stamp.size = size;
    return stamp;
}

SavedItem savedItem(const ShareItem* item, bool isRoot) {
    SavedItem saved;
    saved.isRoot = isRoot;
    saved.isFile = item->isFile();
    saved.isLeaf = saved.isFile || item->getChilds().empty();
    saved.name = item->getName();
    if (isRoot)
        saved.path = item->path().nativePath();
    if (saved.isFile) {
        saved.size = std::to_string(item->size());
        saved.mtime = std::to_string(item->mtime());
        saved.tth = item->tth().toBase32();
        if (item->stamped()) {
            const File::Stamp& stamp = item->stamp();
            saved.device = std::to_string(stamp.device);
            saved.inode = std::to_string(stamp.inode);
            saved.mtimeNs = std::to_string(stamp.modifiedNanoseconds);
            saved.ctimeNs = std::to_string(stamp.changedNanoseconds);
        }
    }
    return saved;
}

// A file's element; a root's carries its path after the rest (aPath).
template <class... Extra>
void writeFileLeaf(XMLTextWriter& writer, const SavedItem& item, Extra... aPath) {
    if (item.device.empty())
        writer.leaf("File", {{"size", item.size}, {"mtime", item.mtime}, {"tth", item.tth}, aPath...},
                    item.name);
    else
        writer.leaf("File",
                    {{"size", item.size},
                     {"mtime", item.mtime},
                     {"tth", item.tth},
                     {STAMP_DEVICE, item.device},
                     {STAMP_INODE, item.inode},
                     {STAMP_MTIME, item.mtimeNs},
                     {STAMP_CTIME, item.ctimeNs},
                     aPath...},
                    item.name);
}

void writeLeaf(XMLTextWriter& writer, const SavedItem& item) {
    if (item.isFile && item.isRoot)
        writeFileLeaf(writer, item, XMLTextWriter::Attrib{"path", item.path});
    else if (item.isFile)
        writeFileLeaf(writer, item);
    else if (item.isRoot)
        writer.leaf("Dir", {{"name", item.name}, {"path", item.path}});
    else
        writer.leaf("Dir", {{"name", item.name}});
}

void openDir(XMLTextWriter& writer, const SavedItem& item) {
    if (item.isRoot)
        writer.open("Dir", {{"name", item.name}, {"path", item.path}});
    else
        writer.open("Dir", {{"name", item.name}});
}

} // namespace

ShareTree::ShareTree(const std::string& aShareFile)
    : shareFile(aShareFile), lastSave(std::chrono::steady_clock::now()),
      saveGate(std::make_shared<SaveGate>()) {
    saveGate->tree = this;
    deserializeShare();
}

ShareTree::~ShareTree() {
    {
        std::lock_guard<std::mutex> gate(saveGate->mutex);
        saveGate->tree = nullptr;
    }
    Lock l(cs);
    index.clearIndex();
    for (auto& root : roots)
        delete root.second;
    roots.clear();
}

std::string ShareTree::defaultShareFile() {
    return Util::getDataPath() + SHARE_FILE_NAME;
}

// ---- Roots ----

bool ShareTree::Add(const std::string& name, const Path& path) {
    {
        Lock l(cs);
        if (!ShareItem::isShareableName(name) || path.empty() || shares.count(name))
            return false;
        std::vector<std::string> inside;
        for (const auto& share : shares) {
            const Path& shared = share.second.path();
            if (shared == path || shared.contains(path))
                return false;
            if (path.contains(shared))
                inside.push_back(share.first);
        }

        std::vector<ShareItem*> moved;
        for (const std::string& innerName : inside) {
            auto root = roots.find(innerName);
            if (root != roots.end()) {
                _removeFromIndex(root->second);
                moved.push_back(root->second);
                roots.Del(root);
            }
            shares.erase(innerName);
        }
        shares.emplace(name, FileInfo(path, 0));
        for (ShareItem* item : moved)
            _moveUnder(name, path, item);
        if (!moved.empty())
            _rebuildIndex();
        _changed();
    }
    saveChange();
    return true;
}

// A former root hung into the new root at its place; the folders between
// are made where missing. Nothing on the way can already hold its name:
// the new root had no items before this Add.
void ShareTree::_moveUnder(const std::string& rootName, const Path& rootPath, ShareItem* moved) {
    ShareItem* folder = _ensureFolderChain(rootName, rootPath, moved->path().parent());
    moved->setUpdateTime(0);
    moved->setName(moved->path().baseName(true));
    if (!folder || !folder->AddChild(moved)) {
        delete moved;
        return;
    }
    _updateShareSize(folder);
}

// The items from the root down to `folder`, made where missing; null when
// one cannot be made.
ShareItem* ShareTree::_ensureFolderChain(const std::string& rootName, const Path& rootPath, const Path& folder) {
    if (!_getItemByVirtualPath(rootName) && !_addDirToTree(std::string(), rootName, rootPath))
        return nullptr;
    ShareItem* current = _getItemByVirtualPath(rootName);
    const std::string& below = folder.internalPath();
    size_t pos = rootPath.internalPath().size();
    while (current && pos < below.size()) {
        const size_t slash = below.find('/', pos);
        const std::string component = below.substr(pos, slash - pos);
        pos = slash + 1;
        if (!ShareItem::isShareableName(component))
            return nullptr;
        ShareItem* next = current->getChild(component);
        if (!next) {
            Path childPath = current->path();
            childPath.appendSubDir(component);
            if (!_addDirToTree(current->virtualPath(), component, childPath))
                return nullptr;
            next = current->getChild(component);
        }
        current = next;
    }
    return current;
}

bool ShareTree::Add(const std::string& name, const Path& file, const TTHValue& tth, uint64_t size,
                    const File::Stamp* aHashed, std::string* aUnreadable, int64_t aScannedAt) {
    assert(file.type() == Path::TYPE_FILE && "path.type() == Path::TYPE_FILE");
    if (file.type() != Path::TYPE_FILE || file.empty() || !tth.Valid())
        return false;
    File::Stamp stamp;
    try {
        File opened(file.nativePath(), File::READ, File::OPEN);
        if (!File::stampOf(opened.descriptor(), stamp)) {
            if (aUnreadable)
                *aUnreadable = Util::translateError(errno);
            return false;
        }
    } catch (const FileException& e) {
        if (aUnreadable)
            *aUnreadable = e.what();
        return false;
    }
    if (aHashed)
        stamp = *aHashed;
    const int64_t mtime = mtimeOf(stamp);

    {
        Lock l(cs);
        const std::pair<const std::string, FileInfo>* container = nullptr;
        for (const auto& share : shares) {
            if (share.second.path() == file)
                return false;
            if (share.second.path().contains(file))
                container = &share;
        }

        if (container) {
            // Inside a root every name is the one on disk: that is what the
            // rescan finds, and what a reload of "share.xml" rebuilds paths from.
            ShareItem* folder = _ensureFolderChain(container->first, container->second.path(), file.parent());
            if (!folder)
                return false;
            const std::string fileName = file.baseName(true);
            if (!ShareItem::isShareableName(fileName))
                return false;
            ShareItem* existing = folder->getChild(fileName);
            if (existing && existing->isFile())
                _setFileData(existing, tth, size, mtime, stamp);
            else if (existing || !_addFileToTree(folder->virtualPath(), fileName, file, tth, size,
                                                 mtime, stamp))
                return false;
        } else {
            if (!ShareItem::isShareableName(name) || roots.find(name) != roots.end() || shares.count(name))
                return false;
            shares.emplace(name, FileInfo(file, size));
            if (!_addFileToTree(std::string(), name, file, tth, size, mtime, stamp)) {
                shares.erase(name);
                return false;
            }
            if (ShareItem* root = _getItemByVirtualPath(name))
                root->setUpdateTime(aScannedAt);
        }
    }
    saveChange();
    return true;
}

bool ShareTree::Del(const std::string& name) {
    {
        Lock l(cs);
        auto share = shares.find(name);
        if (share == shares.end())
            return false;
        if (ShareItem* root = _getItemByVirtualPath(name))
            _delShareItem(root);
        shares.erase(share);
        rescanWanted.erase(name);
        _changed();
    }
    saveChange();
    return true;
}

bool ShareTree::DelFile(const TTHValue& tth, const Path& file) {
    {
        Lock l(cs);
        auto* item = const_cast<ShareItem*>(index.itemOf(tth));
        if (!item || !item->isFile() || !(item->path() == file))
            return false;
        if (!item->parent()) {
            // Shared as a root of its own: a finished file outside every
            // shared folder.
            auto share = shares.find(item->getName());
            if (share == shares.end() || !(share->second.path() == file))
                return false;
            rescanWanted.erase(share->first);
            shares.erase(share);
        }
        _delShareItem(item);
    }
    saveChange();
    return true;
}

ShareTree::ShareMap ShareTree::List() const {
    Lock l(cs);
    return shares;
}

uint64_t ShareTree::shareSize() const {
    Lock l(cs);
    uint64_t total = 0;
    for (const auto& share : shares)
        total += share.second.size();
    return total;
}

bool ShareTree::_existsVirtualPath(const std::string& virtualPath) const {
    Lock l(cs);
    return _getItemByVirtualPath(virtualPath) != nullptr;
}

// ---- Items ----

ShareItem* ShareTree::_getItemByVirtualPath(const std::string& virtualPath) const {
    ShareItem* item = nullptr;
    bool first = true;
    size_t pos = 0;
    while (pos <= virtualPath.size()) {
        size_t slash = virtualPath.find('/', pos);
        if (slash == std::string::npos)
            slash = virtualPath.size();
        if (slash > pos) {
            const std::string component = virtualPath.substr(pos, slash - pos);
            if (first) {
                auto root = roots.find(component);
                item = root == roots.end() ? nullptr : root->second;
                first = false;
            } else {
                item = item->getChild(component);
            }
            if (!item)
                return nullptr;
        }
        pos = slash + 1;
    }
    return item;
}

bool ShareTree::_addDirToTree(const std::string& parentVirtualPath, const std::string& name, const Path& path) {
    assert(path.type() == Path::TYPE_DIR && "path.type() == Path::TYPE_DIR");
    if (path.type() != Path::TYPE_DIR)
        return false;
    return _hangItem(parentVirtualPath, new ShareItem(path, name));
}

bool ShareTree::_addFileToTree(const std::string& parentVirtualPath, const std::string& name,
                               const Path& path, const TTHValue& tth, uint64_t size, int64_t mtime,
                               const File::Stamp& stamp) {
    assert(path.type() == Path::TYPE_FILE && "path.type() == Path::TYPE_FILE");
    if (path.type() != Path::TYPE_FILE)
        return false;
    auto* item = new ShareItem(path, name);
    item->setTTH(tth);
    item->setSize(size);
    item->setMtime(mtime);
    item->setStamp(stamp);
    return _hangItem(parentVirtualPath, item);
}

// Takes the item; it is destroyed when it cannot be hung.
bool ShareTree::_hangItem(const std::string& parentVirtualPath, ShareItem* item) {
    const std::string name = item->getName();
    if (parentVirtualPath.empty()) {
        if (roots.find(name) != roots.end()) {
            delete item;
            return false;
        }
        roots.Add(name, item);
    } else {
        ShareItem* parent = _getItemByVirtualPath(parentVirtualPath);
        if (!parent || parent->isFile() || !parent->AddChild(item)) {
            delete item;
            return false;
        }
    }
    index.addItemToIndex(item);
    _updateShareSize(item);
    _changed();
    return true;
}

void ShareTree::_delShareItem(ShareItem* item) {
    _removeFromIndex(item);
    if (ShareItem* parent = item->parent()) {
        parent->DelChild(item->getName());
        _updateShareSize(parent);
    } else {
        roots.Del(item->getName());
    }
    delete item;
    _changed();
}

void ShareTree::_removeFromIndex(const ShareItem* item) {
    index.removeItemFromIndex(item);
    for (const auto& child : item->getChilds())
        _removeFromIndex(child.second);
}

// Only an existing entry is updated: a root that was removed while its scan
// ran must not come back.
void ShareTree::_updateShareSize(ShareItem* item) {
    ShareItem* root = item->getRootItem();
    auto share = shares.find(root->getName());
    if (share != shares.end() && share->second.path() == root->path())
        share->second.size(root->size());
}

// A re-hashed file keeps its item: it is unhooked, changed and hooked again
// so the size difference runs up the chain.
void ShareTree::_setFileData(ShareItem* item, const TTHValue& tth, uint64_t size, int64_t mtime,
                             const File::Stamp& stamp) {
    const TTHValue oldTTH = item->tth();
    ShareItem* parent = item->parent();
    if (parent)
        parent->DelChild(item->getName());
    item->setTTH(tth);
    item->setSize(size);
    item->setMtime(mtime);
    item->setStamp(stamp);
    if (parent)
        parent->AddChild(item);
    index.updateItemTTH(item, oldTTH);
    _updateShareSize(item);
    _changed();
}

void ShareTree::_rebuildIndex() {
    index.clearIndex();
    for (const ShareItem* root : sortedItems(roots))
        _addToIndex(root);
}

void ShareTree::_addToIndex(const ShareItem* item) {
    index.addItemToIndex(item);
    for (const ShareItem* child : sortedItems(item->getChilds()))
        _addToIndex(child);
}

void ShareTree::_changed() {
    ++listGeneration;
    unsaved = true;
    if (changeListener)
        changeListener();
}

bool ShareTree::_isCurrentRoot(const std::string& name, const Path& path) const {
    auto share = shares.find(name);
    return share != shares.end() && share->second.path() == path;
}

// ---- Rescans ----

ShareTree::RootScan::RootScan(const Path& aRoot) : root(aRoot) {
    if (root.type() != Path::TYPE_FILE)
        realRootPrefix = SharedFileOpener::rootPrefix(root);
}

std::unique_ptr<File> ShareTree::RootScan::open(const Path& aFile) const {
    if (root.type() == Path::TYPE_FILE)
        return SharedFileOpener::openFileRoot(root);
    return SharedFileOpener::openInside(realRootPrefix, aFile);
}

// A link to "/", or to a folder beside the share, would share what the user
// never chose to; only links that lead back into the same root are followed.
// Every component of the target is resolved, links on the way included.
bool ShareTree::RootScan::staysInside(const Path& entry) const {
    const std::string linkPath = withoutFinalSlash(entry.nativePath());
    struct stat st;
    if (::lstat(linkPath.c_str(), &st) != 0)
        return false;
    if (!S_ISLNK(st.st_mode))
        return true;
    const std::string target = File::realPath(linkPath);
    return !target.empty() && SharedFileOpener::isInside(target + "/", realRootPrefix);
}

void ShareTree::Update(int64_t now) {
    const ShareMap snapshot = List();
    for (const auto& share : snapshot) {
        if (scanAborted)
            break;
        const std::string& name = share.first;
        const Path& path = share.second.path();
        if (!isDue(name, now))
            continue;
        RootScan scan(path);
        const ScanResult result = _updateOrAddItem(std::string(), name, path, scan, 0);
        finishRootScan(name, path, result, now);
        flushShare();
    }
    flushShare();
}

bool ShareTree::isDue(const std::string& name, int64_t now) {
    Lock l(cs);
    if (!shares.count(name))
        return false;
    ShareItem* root = _getItemByVirtualPath(name);
    const bool wanted = rescanWanted.erase(name) != 0;
    return wanted || !root || root->updateTime() == 0 || root->updateTime() + RESCAN_INTERVAL < now;
}

void ShareTree::rescanSoon(const std::string& aRootName) {
    Lock l(cs);
    rescanWanted.insert(aRootName);
}

// A root whose folder or file is gone, or whose own folder cannot be listed,
// leaves the share. Only its own entry goes: Del and Add may have replaced
// it meanwhile.
void ShareTree::finishRootScan(const std::string& name, const Path& path, ScanResult result, int64_t now) {
    Lock l(cs);
    if (!_isCurrentRoot(name, path)) {
        ShareItem* stray = _getItemByVirtualPath(name);
        if (stray && !shares.count(name))
            _delShareItem(stray);
        return;
    }
    if (result == SCAN_OK) {
        if (ShareItem* root = _getItemByVirtualPath(name)) {
            root->setUpdateTime(now);
            _updateShareSize(root);
        }
    } else if (result == SCAN_FAILED) {
        // SCAN_UNREACHABLE keeps the root as it was, due again as before.
        if (ShareItem* root = _getItemByVirtualPath(name))
            _delShareItem(root);
        shares.erase(name);
        _changed();
    }
}

ShareTree::ScanResult ShareTree::_updateOrAddItem(const std::string& parentVirtualPath,
                                                  const std::string& name, const Path& path,
                                                  RootScan& scan, int depth) {
    const std::string virtualPath = joinVirtualPath(parentVirtualPath, name);
    const bool isFile = path.type() == Path::TYPE_FILE;
    // One hold for every look-up before the disk is asked: a scanner
    // preempted while holding the lock stalls the loop's searches, so the
    // fewer holds per file, the fewer such stalls.
    KnownFile knownFile;
    {
        Lock l(cs);
        if (!parentVirtualPath.empty() && !_getItemByVirtualPath(parentVirtualPath))
            return SCAN_FAILED;
        // A file that became a folder or the reverse starts afresh.
        ShareItem* item = _getItemByVirtualPath(virtualPath);
        if (item && item->isFile() != isFile) {
            _delShareItem(item);
            item = nullptr;
        }
        if (item && isFile) {
            knownFile.known = true;
            knownFile.mtime = item->mtime();
            knownFile.size = item->size();
            knownFile.stamped = item->stamped();
            knownFile.stamp = item->stamp();
        }
    }
    if (!File::exists(path.nativePath())) {
        if (errno == EIO)
            return SCAN_UNREACHABLE;
        removeIfPresent(virtualPath);
        return SCAN_FAILED;
    }
    if (isFile)
        return _updateFile(parentVirtualPath, name, path, knownFile, scan);

    std::pair<uint64_t, uint64_t> id;
    // Folders of proc, sysfs and the like hold views of the kernel, not files.
    if (!folderId(path, id) || !scan.visited.insert(id).second ||
        File::isOnPseudoFileSystem(path.nativePath())) {
        removeIfPresent(virtualPath);
        return SCAN_FAILED;
    }
    bool saveDue;
    {
        Lock l(cs);
        if (parentVirtualPath.empty() && !_isCurrentRoot(name, path))
            return SCAN_FAILED;
        if (!_getItemByVirtualPath(virtualPath) && !_addDirToTree(parentVirtualPath, name, path))
            return SCAN_FAILED;
        saveDue = _saveDue();
    }
    if (saveDue)
        serializeShare();
    return _scanDir(virtualPath, path, scan, depth);
}

// The file is opened once, as an upload opens it, and stamped before a
// byte of it is read: the hash is of that very file, and a change made
// while it is read shows as another stamp at the next upload or scan.
ShareTree::ScanResult ShareTree::_updateFile(const std::string& parentVirtualPath,
                                             const std::string& name, const Path& path,
                                             const KnownFile& known, const RootScan& scan) {
    const std::string virtualPath = joinVirtualPath(parentVirtualPath, name);
    errno = 0;
    const std::unique_ptr<File> file = scan.open(path);
    // A disk that failed under a file (EIO: shut down, turned read-only by
    // its errors, a dying stick) has not taken the file away: it stays
    // shared as hashed, and "share.xml" keeps it, so that it is there when
    // the disk is repaired. An upload meanwhile fails on its open.
    if (!file && errno == EIO)
        return SCAN_UNREACHABLE;
    File::Stamp stamp;
    if (!file || file->isOnPseudoFileSystem() || !File::stampOf(file->descriptor(), stamp)) {
        removeIfPresent(virtualPath);
        return SCAN_FAILED;
    }
    const auto size = static_cast<int64_t>(stamp.size);
    const int64_t mtime = mtimeOf(stamp);
    if (_keepsHash(virtualPath, known, stamp, mtime))
        return SCAN_OK;

    TTHValue tth;
    try {
        tth = TTHValue::calculate(*file, scanAborted);
    } catch (const TTHValueException&) {
        // Left as it was, so the next rescan tries again; a file whose hash
        // a stop cut short is not recorded either and is hashed afresh.
        return scanAborted ? SCAN_ABORTED : SCAN_OK;
    }

    bool saveDue;
    {
        Lock l(cs);
        if (parentVirtualPath.empty() ? !_isCurrentRoot(name, path) : !_getItemByVirtualPath(parentVirtualPath))
            return SCAN_FAILED;
        ShareItem* item = _getItemByVirtualPath(virtualPath);
        if (item && item->isFile())
            _setFileData(item, tth, static_cast<uint64_t>(size), mtime, stamp);
        else if (item || !_addFileToTree(parentVirtualPath, name, path, tth,
                                         static_cast<uint64_t>(size), mtime, stamp))
            return SCAN_FAILED;
        saveDue = _saveDue();
    }
    if (saveDue)
        serializeShare();
    return SCAN_OK;
}

bool ShareTree::_keepsHash(const std::string& virtualPath, const KnownFile& known,
                           const File::Stamp& now, int64_t mtime) {
    if (!known.known)
        return false;
    if (known.stamped && known.stamp == now)
        return true;
    const bool remounted = known.stamped && known.stamp.inode == now.inode &&
                           known.stamp.size == now.size &&
                           known.stamp.modifiedNanoseconds == now.modifiedNanoseconds &&
                           known.stamp.changedNanoseconds == now.changedNanoseconds;
    const bool olderEntry = !known.stamped && known.mtime == mtime && known.size == now.size;
    if (!remounted && !olderEntry)
        return false;
    Lock l(cs);
    ShareItem* item = _getItemByVirtualPath(virtualPath);
    if (!item || !item->isFile())
        return false;
    item->setStamp(now);
    unsaved = true;
    return true;
}

// A sub-folder that fails (gone, unreadable, a second way into a folder
// already scanned) loses its own items only; the rest of the folder and of
// its root goes on. Only a failure of the folder itself is reported up.
ShareTree::ScanResult ShareTree::_scanDir(const std::string& virtualPath, const Path& path,
                                          RootScan& scan, int depth) {
    std::set<std::string> known;
    {
        Lock l(cs);
        ShareItem* item = _getItemByVirtualPath(virtualPath);
        if (!item || item->isFile())
            return SCAN_FAILED;
        assert(virtualPath == item->virtualPath() && "virtualPath == item->virtualPath()");
        for (const auto& child : item->getChilds())
            known.insert(child.first);
    }

    std::vector<Path> entries;
    try {
        entries = File::findFiles(path, "*");
    } catch (const FileException& e) {
        if (e.errCode() == EIO)
            return SCAN_UNREACHABLE;
        removeIfPresent(virtualPath);
        return SCAN_FAILED;
    }

    for (const Path& entry : entries) {
        if (scanAborted)
            return SCAN_ABORTED;
        const ScanResult result = _scanEntry(virtualPath, entry, scan, depth);
        if (result == SCAN_ABORTED)
            return SCAN_ABORTED;
        // A skipped entry stays in `known`, so an item left from earlier
        // (say from an older "share.xml") goes below.
        if (result == SCAN_OK || result == SCAN_UNREACHABLE)
            known.erase(entry.baseName(true));
    }

    Lock l(cs);
    if (ShareItem* item = _getItemByVirtualPath(virtualPath)) {
        for (const std::string& gone : known) {
            if (ShareItem* child = item->getChild(gone))
                _delShareItem(child);
        }
    }
    return SCAN_OK;
}

// SCAN_FAILED for an entry that is not shared (skipped or failed).
ShareTree::ScanResult ShareTree::_scanEntry(const std::string& virtualPath, const Path& entry,
                                            RootScan& scan, int depth) {
    const std::string name = entry.baseName(true);
    // The file list and search results must carry every name as it is.
    if (!ShareItem::isShareableName(name))
        return SCAN_FAILED;
    if (!scan.staysInside(entry))
        return SCAN_FAILED;
    if (entry.type() == Path::TYPE_FILE) {
        // Unfinished downloads; the finished file gets its own name.
        if (entry.Ext() == PART_EXTENSION)
            return SCAN_FAILED;
        return _updateOrAddItem(virtualPath, name, entry, scan, depth + 1);
    }
    if (depth + 1 > MAX_FOLDER_DEPTH)
        return SCAN_FAILED;
    return _updateOrAddItem(virtualPath, name, entry, scan, depth + 1);
}

void ShareTree::removeIfPresent(const std::string& virtualPath) {
    Lock l(cs);
    if (ShareItem* item = _getItemByVirtualPath(virtualPath))
        _delShareItem(item);
}

bool ShareTree::_saveDue() const {
    return unsaved && std::chrono::steady_clock::now() - lastSave >= saveInterval;
}

// ---- Queries ----

// Hub searches arrive in the hubs' code page and the index holds UTF-8
// names; converted before the lock is taken.
std::vector<ShareIndex::ShareInfo> ShareTree::Find(const std::string& pattern, int fileType) const {
    const std::string utf8Pattern = NmdcCharset::toUtf8(pattern);
    Lock l(cs);
    return index.find(utf8Pattern, fileType);
}

bool ShareTree::Get(const TTHValue& tth, ShareIndex::ShareInfo& info) const {
    Lock l(cs);
    return index.get(tth, info);
}

bool ShareTree::GetHashed(const TTHValue& tth, HashedFile& aFile) const {
    Lock l(cs);
    const ShareItem* item = index.itemOf(tth);
    if (!item)
        return false;
    const ShareItem* root = item;
    while (root->parent())
        root = root->parent();
    aFile.path = item->path();
    aFile.root = root->path();
    aFile.rootName = root->getName();
    aFile.size = item->size();
    aFile.stamp = item->stamp();
    return true;
}

// ---- "share.xml" ----

void ShareTree::serializeShare() {
    std::lock_guard<std::mutex> saving(saveMutex);
    saveNow();
}

std::string ShareTree::saveNow() {
    {
        Lock l(cs);
        unsaved = false;
        lastSave = std::chrono::steady_clock::now();
    }
    // Built a folder's run of entries at a time: a change made meanwhile
    // marks the share unsaved again and reaches the next save.
    const std::string text = buildShareText();
    const std::string failed = writeShareFile(text);
    if (!failed.empty()) {
        Lock l(cs);
        unsaved = true;
    }
    return failed;
}

void ShareTree::setSaveRunner(SaveRunner aRunner) {
    std::lock_guard<std::mutex> guard(runnerMutex);
    saveRunner = std::move(aRunner);
}

void ShareTree::saveChange() {
    SaveRunner runner;
    {
        std::lock_guard<std::mutex> guard(runnerMutex);
        runner = saveRunner;
    }
    if (!runner) {
        serializeShare();
        return;
    }
    if (savePosted.exchange(true))
        return;
    // Cleared before the save looks at what changed: a change made after
    // that look queues a save of its own.
    runner([gate = saveGate] {
        std::lock_guard<std::mutex> guard(gate->mutex);
        if (!gate->tree)
            return;
        gate->tree->savePosted = false;
        gate->tree->flushShare();
    });
}

// Nothing unsaved may still mean a save of another thread's is being
// written: that save is waited for, since a caller orders later files
// after this flush (the sync thread drops a finished download from
// "unverified.xml" only once "share.xml" lists it).
std::string ShareTree::flushShare() {
    std::lock_guard<std::mutex> saving(saveMutex);
    bool dirty;
    {
        Lock l(cs);
        dirty = unsaved;
    }
    return dirty ? saveNow() : std::string();
}

ShareTree::Flush ShareTree::flushLater() {
    return [gate = saveGate]() -> std::string {
        std::lock_guard<std::mutex> guard(gate->mutex);
        if (!gate->tree)
            return "the share is closed";
        return gate->tree->flushShare();
    };
}

// The whole share's text takes milliseconds to build; holding the lock for
// all of it would stall the loop thread's searches behind a rescan. So the
// lock is held only to copy what a few entries say (a folder's child names
// once, then at most ENTRIES_PER_STEP entries at a time, up to its next
// non-empty sub-folder); names are sorted and the text is written outside
// it. Items are found again by their virtual path after each pause: an item
// removed meanwhile is left out, never read after its end, and one added
// meanwhile marks the share unsaved and reaches the next save.
std::string ShareTree::buildShareText() const {
    std::string text = SimpleXML::utf8Header;
    XMLTextWriter writer(text);
    std::vector<std::string> rootNames;
    {
        Lock l(cs);
        for (const ShareItem* root : sortedItems(roots))
            rootNames.push_back(root->getName());
    }
    if (rootNames.empty()) {
        writer.leaf("Shares", {});
        return text;
    }
    writer.open("Shares", {});
    for (const std::string& name : rootNames)
        writeShareItemInSteps(writer, name, true);
    writer.close("Shares");
    return text;
}

void ShareTree::writeShareItemInSteps(XMLTextWriter& writer, const std::string& virtualPath, bool isRoot) const {
    SavedItem self;
    std::vector<std::string> childNames;
    {
        Lock l(cs);
        const ShareItem* item = _getItemByVirtualPath(virtualPath);
        if (!item)
            return;
        self = savedItem(item, isRoot);
        if (!self.isLeaf) {
            childNames.reserve(item->getChilds().size());
            for (const auto& child : item->getChilds())
                childNames.emplace_back(child.first);
        }
    }
    if (self.isLeaf) {
        writeLeaf(writer, self);
        return;
    }
    openDir(writer, self);
    // Byte order, as strcmp gives it: the same file for the same share
    // whatever the hash table's order.
    std::sort(childNames.begin(), childNames.end());

    std::vector<SavedItem> batch;
    for (size_t next = 0; next < childNames.size();) {
        std::string nextFolder;
        batch.clear();
        {
            Lock l(cs);
            const ShareItem* item = _getItemByVirtualPath(virtualPath);
            if (!item)
                break;
            for (; next < childNames.size() && batch.size() < ENTRIES_PER_STEP; ++next) {
                const ShareItem* child = item->getChild(childNames[next]);
                if (!child)
                    continue; // removed meanwhile
                if (!child->isFile() && !child->getChilds().empty()) {
                    nextFolder = childNames[next++];
                    break;
                }
                batch.push_back(savedItem(child, false));
            }
        }
        for (const SavedItem& entry : batch)
            writeLeaf(writer, entry);
        if (!nextFolder.empty())
            writeShareItemInSteps(writer, joinVirtualPath(virtualPath, nextFolder), false);
    }
    writer.close("Dir");
}

namespace {

// The whole text, or an exception that says why not (a write cut short
// by a full disk is followed by one that tells).
void writeWhole(int aFd, const std::string& aText) {
    size_t done = 0;
    while (done < aText.size()) {
        const ssize_t written = ::write(aFd, aText.data() + done, aText.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            const int error = written < 0 ? errno : ENOSPC;
            throw FileException(Util::translateError(error), error);
        }
        done += static_cast<size_t>(written);
    }
}

} // namespace

// Never leaves a half-written "share.xml": the text goes to a temporary
// file that is synced before it replaces the old one. A failure keeps the
// old file and is retried at the next save.
std::string ShareTree::writeShareFile(const std::string& text) {
    const std::string temp = shareFile + TEMP_SUFFIX;
    try {
        File::ensureDirectory(shareFile);
        {
            File file(temp, File::WRITE, File::CREATE | File::TRUNCATE);
            writeWhole(file.descriptor(), text);
            file.flush();
        }
        File::renameFile(temp, shareFile);
    } catch (const FileException& e) {
        try {
            File::deleteFile(temp);
        } catch (const FileException&) {
        }
        return e.errCode() ? Util::translateError(e.errCode()) : e.what();
    }
    std::lock_guard<std::mutex> guard(statsMutex);
    ++stats.saves;
    stats.bytes += text.size();
    return std::string();
}

void ShareTree::deserializeShare() {
    SimpleXML xml;
    bool loaded = false;
    try {
        File file(shareFile, File::READ, File::OPEN);
        xml.fromXML(file.read());
        if (!xml.findChild("Shares"))
            throw SimpleXMLException("no Shares element");
        loaded = true;
    } catch (const Exception& e) {
        // No file is a first run. A broken one is copied aside before the
        // next save replaces it: the user's share must not vanish unseen.
        if (File::exists(shareFile))
            UnreadableFile::keepAside(shareFile, e.what(),
                                      "the share starts empty and the next change replaces it");
    }

    Lock l(cs);
    index.clearIndex();
    for (auto& root : roots)
        delete root.second;
    roots.clear();
    shares.clear();
    ++listGeneration;
    if (changeListener)
        changeListener();
    if (!loaded)
        return;
    xml.stepIn();
    _restoreFromXML(xml, nullptr);
    xml.stepOut();
    for (const auto& root : roots)
        shares.emplace(root.first, FileInfo(root.second->path(), root.second->size()));
    _rebuildIndex();
    unsaved = false;
}

// Elements that lack what they need, carry a name that the share would not
// take from disk, or do not parse are left out; the rest loads.
void ShareTree::_restoreFromXML(SimpleXML& xml, ShareItem* parent) {
    const std::string parentVirtualPath = parent ? parent->virtualPath() : std::string();
    xml.resetCurrentChild();
    while (xml.nextChild()) {
        const std::string& tag = xml.getChildName();
        const std::string pathText = xml.getChildAttrib("path");
        if (!parent && pathText.empty())
            continue;
        if (tag == "File") {
            const std::string& name = xml.getChildData();
            uint64_t size;
            int64_t mtime;
            const TTHValue tth(xml.getChildAttrib("tth"));
            if (!ShareItem::isShareableName(name) || !parseNumber(xml.getChildAttrib("size"), size) ||
                !parseNumber(xml.getChildAttrib("mtime"), mtime) || !tth.Valid())
                continue;
            const File::Stamp stamp = stampFromXML(xml, size);
            Path path(Path::TYPE_FILE);
            if (parent) {
                path = parent->path();
                path.appendFileName(name);
            } else {
                path = Path(pathText, Path::TYPE_FILE);
            }
            _addFileToTree(parentVirtualPath, name, path, tth, size, mtime, stamp);
        } else if (tag == "Dir") {
            const std::string name = xml.getChildAttrib("name");
            if (!ShareItem::isShareableName(name))
                continue;
            Path path(Path::TYPE_DIR);
            if (parent) {
                path = parent->path();
                path.appendSubDir(name);
            } else {
                path = Path(pathText, Path::TYPE_DIR);
            }
            if (!_addDirToTree(parentVirtualPath, name, path))
                continue;
            xml.stepIn();
            _restoreFromXML(xml, _getItemByVirtualPath(joinVirtualPath(parentVirtualPath, name)));
            xml.stepOut();
        }
    }
}

void ShareTree::setSaveInterval(std::chrono::milliseconds interval) {
    Lock l(cs);
    saveInterval = interval;
}

ShareTree::SaveStats ShareTree::saveStats() const {
    std::lock_guard<std::mutex> guard(statsMutex);
    return stats;
}

// ---- File list ----

void ShareTree::setChangeListener(std::function<void()> aListener) {
    Lock l(cs);
    changeListener = std::move(aListener);
}

std::string ShareTree::getFileList() const {
    return *sharedFileList();
}

std::string ShareTree::getFileListBZ2() const {
    return *sharedFileListBZ2();
}

std::shared_ptr<const std::string> ShareTree::sharedFileList() const {
    return currentFileLists()->plain;
}

std::shared_ptr<const std::string> ShareTree::sharedFileListBZ2() const {
    return currentFileLists()->compressed;
}

std::shared_ptr<const ShareTree::FileLists> ShareTree::currentFileLists() const {
    uint64_t generation;
    {
        Lock l(cs);
        generation = listGeneration;
    }
    std::shared_ptr<const FileLists> ready = readyFileLists();
    if (ready && ready->generation == generation)
        return ready;
    return buildFileLists();
}

std::shared_ptr<const ShareTree::FileLists> ShareTree::readyFileLists() const {
    std::lock_guard<std::mutex> guard(listsMutex);
    return lists;
}

// The compressor is fed a block at a time, so that a stop is seen within
// one block's compression.
std::shared_ptr<const ShareTree::FileLists> ShareTree::buildFileLists(const std::atomic<bool>* stop,
                                                                      const std::function<void()>& snapshotTaken) const {
    static constexpr size_t COMPRESS_BLOCK = 1024 * 1024;
    auto made = std::make_shared<FileLists>();
    FileListSnapshot snapshot;
    // A share that grew since gets a little more room.
    const size_t items = snapshotItems;
    const size_t nameBytes = snapshotNameBytes;
    snapshot.prepare(items + items / 16, nameBytes + nameBytes / 16);
    {
        Lock l(cs);
        made->generation = listGeneration;
        snapshot.take(roots);
        if (snapshotTaken)
            snapshotTaken();
    }
    snapshotItems = snapshot.itemCount();
    snapshotNameBytes = snapshot.nameBytes();
    auto plain = std::make_shared<const std::string>(snapshot.toXML());
    snapshot = FileListSnapshot();
    auto compressed = std::make_shared<std::string>();
    StringOutputStream sink(*compressed);
    FilteredOutputStream<BZFilter, false> compressor(&sink);
    for (size_t at = 0; at < plain->size(); at += COMPRESS_BLOCK) {
        if (stop && stop->load())
            return nullptr;
        compressor.write(plain->data() + at, std::min(COMPRESS_BLOCK, plain->size() - at));
    }
    compressor.flush();
    made->plain = std::move(plain);
    made->compressed = std::move(compressed);
    return publish(std::move(made));
}

std::shared_ptr<const ShareTree::FileLists> ShareTree::publish(std::shared_ptr<const FileLists> made) const {
    std::lock_guard<std::mutex> guard(listsMutex);
    if (!lists || lists->generation < made->generation)
        lists = std::move(made);
    return lists;
}
