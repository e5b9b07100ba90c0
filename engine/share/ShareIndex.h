#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "CHash.h"
#include "Path.h"
#include "TTHValue.h"
#include "share/ShardedHashMap.h"

class ShareItem;

// The flat copy of the share that searches run over: every item's search
// name (lower case, blanks as "$", the way NMDC patterns carry them)
// concatenated into one string with each item's offsets, plus a table of
// files by TTH.
//
// It follows the tree change by change (ShareTree calls addItemToIndex,
// removeItemFromIndex and updateItemTTH under its lock), so a search sees
// every file the moment it is added. Entries point at their tree items;
// sizes, paths and virtual paths of hits are read from the items when a
// search answers, which keeps a folder's size current without touching its
// entry. A removed item leaves a dead entry behind until the dead entries
// outnumber the live ones; then the names are compacted.
//
// No lock of its own: only ShareTree calls it, holding the tree's lock.
class ShareIndex {
public:
    // One hit, copied out to the caller.
    class ShareInfo {
    public:
        ShareInfo();

        Path path;
        // Root name and names below it joined by "/"; the result's name.
        std::string virtualPath;
        // A folder's is the sum of the files below it.
        uint64_t size = 0;
        // Empty (invalid) for folders.
        TTHValue tth;
    };

    // Candidates looked at per name search.
    static constexpr size_t MAX_CANDIDATES = 10;

    ShareIndex();
    virtual ~ShareIndex();

    ShareIndex(const ShareIndex&) = delete;
    ShareIndex& operator=(const ShareIndex&) = delete;

    void addItemToIndex(const ShareItem* item);
    // The item itself only; the tree removes a subtree item by item.
    void removeItemFromIndex(const ShareItem* item);
    // The item's TTH changed from oldTTH (a re-hashed file).
    void updateItemTTH(const ShareItem* item, const TTHValue& oldTTH);
    void clearIndex();

    // The pattern is UTF-8 (ShareTree::Find converts the hub's text).
    // Type 9 (TTH): the pattern after its first 4 characters ("TTH:") is
    // the TTH; the one file with it is the answer. Any other type: the first
    // MAX_CANDIDATES items, in index order, whose search name contains the
    // lower-cased pattern are the candidates, and those of the asked type
    // (or all, for type 1) are the answer. An occurrence running across two
    // names matches neither.
    std::vector<ShareInfo> find(const std::string& pattern, int fileType) const;
    // The file with that TTH (the one indexed last when several share it).
    bool get(const TTHValue& tth, ShareInfo& info) const;
    // The same file's item itself; null when none has that TTH.
    const ShareItem* itemOf(const TTHValue& tth) const;

    size_t liveCount() const { return slotOf.size(); }

    static std::string searchName(const std::string& name);

private:
    struct _shareIndexItem {
        uint64_t start;
        uint64_t end;
        int32_t type;
        const ShareItem* item; // null once removed
    };

    size_t findFrom(const std::string& needle, size_t pos) const;
    size_t itemContaining(size_t offset) const;
    void compactIfMostlyDead();
    static ShareInfo infoOf(const ShareItem* item);

    std::string names;
    std::vector<_shareIndexItem> items;
    typedef CHash<std::vector<const ShareItem*>> TTHTable;
    // Both tables grow a part at a time, never rehashing every entry at
    // once: they are filled under the tree's lock while a scan adds file
    // after file, and the loop thread's searches wait for that lock.
    static constexpr size_t TTH_TABLE_PARTS = 128;
    TTHTable& tthPart(const std::string& base32);
    const TTHTable& tthPart(const std::string& base32) const;

    // Files by base32 TTH, each in the part its text picks; several files
    // may share content, the last one added answers.
    std::array<TTHTable, TTH_TABLE_PARTS> byTTH;
    ShardedHashMap<const ShareItem*, size_t> slotOf;
};
