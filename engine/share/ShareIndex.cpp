/*
 * Keeps a searchable copy of the share. Each indexed item's search name is appended to one string,
 * and an entry records its byte range, its type and its item; slotOf maps each live item to its
 * entry. Files with a valid TTH are also filed by base32 text in one of 128 tables. Removal only
 * nulls the entry and drops the item from slotOf and the TTH table. Entries stay ordered by start,
 * through compaction too, so a match offset maps back to its entry by binary search.
 */
#include "ShareIndex.h"

#include <algorithm>
#include <cstring>

#include "FileType.h"
#include "ShareItem.h"
#include "Text.h"
#include "search/Search.h"

namespace {
// Below this many dead entries compaction is not worth a pass over the names.
const size_t MIN_DEAD_TO_COMPACT = 64;
const size_t TTH_PREFIX_LENGTH = 4;
} // namespace

ShareIndex::ShareInfo::ShareInfo() : path(Path::TYPE_FILE) {}

ShareIndex::ShareIndex() = default;

ShareIndex::~ShareIndex() = default;

std::string ShareIndex::searchName(const std::string& name) {
    std::string lower = Text::toLower(name);
    std::replace(lower.begin(), lower.end(), ' ', '$');
    return lower;
}

void ShareIndex::addItemToIndex(const ShareItem* item) {
    // Adding an item that is already indexed does nothing, so no name or TTH is listed twice.
    if (slotOf.contains(item))
        return;
    _shareIndexItem entry;
    entry.start = names.size();
    const std::string name = searchName(item->getName());
    names += name;
    entry.end = names.size();
    entry.item = item;
    if (item->isFile()) {
        // The type is picked from the lower-cased search name.
        entry.type = FileType::getType(name);
        if (item->tth().Valid())
            tthPart(item->tth().toBase32())[item->tth().toBase32()].push_back(item);
    } else {
        entry.type = Search::TYPE_FOLDER;
    }
    slotOf[item] = items.size();
    items.push_back(entry);
}

void ShareIndex::removeItemFromIndex(const ShareItem* item) {
    const size_t* slot = slotOf.find(item);
    if (!slot)
        return;
    items[*slot].item = nullptr;
    slotOf.erase(item);
    if (item->isFile())
        updateItemTTH(item, item->tth());
    compactIfMostlyDead();
}

void ShareIndex::updateItemTTH(const ShareItem* item, const TTHValue& oldTTH) {
    TTHTable& oldPart = tthPart(oldTTH.toBase32());
    auto old = oldPart.find(oldTTH.toBase32());
    if (old != oldPart.end()) {
        std::vector<const ShareItem*>& holders = old->second;
        holders.erase(std::remove(holders.begin(), holders.end(), item), holders.end());
        // A TTH whose last holder leaves is deleted from its table.
        if (holders.empty())
            oldPart.Del(old);
    }
    // Only a still-indexed item with a valid new TTH is filed again; removeItemFromIndex relies on
    // this.
    if (slotOf.contains(item) && item->tth().Valid())
        tthPart(item->tth().toBase32())[item->tth().toBase32()].push_back(item);
}

void ShareIndex::clearIndex() {
    names.clear();
    items.clear();
    for (TTHTable& part : byTTH)
        part.clear();
    slotOf.clear();
}

std::vector<ShareIndex::ShareInfo> ShareIndex::find(const std::string& pattern, int fileType) const {
    std::vector<ShareInfo> result;
    if (fileType == Search::TYPE_TTH) {
        ShareInfo info;
        // The first four characters are skipped; a pattern of four characters or fewer finds
        // nothing.
        if (pattern.size() > TTH_PREFIX_LENGTH && get(TTHValue(pattern.substr(TTH_PREFIX_LENGTH)), info))
            result.push_back(info);
        return result;
    }

    const std::string needle = Text::toLower(pattern);
    size_t candidates = 0;
    size_t pos = 0;
    while (candidates < MAX_CANDIDATES) {
        const size_t found = findFrom(needle, pos);
        if (found == std::string::npos || found >= names.size())
            break;
        const _shareIndexItem& entry = items[itemContaining(found)];
        // Names "ab" (0 to 2) and "cd" (2 to 4) with needle "bc": found at 1, 1 + 2 = 3 passes end
        // 2, so the search resumes at 2 and finds nothing.
        if (found + needle.size() > entry.end) {
            pos = found + 1; // runs into the next name: matches neither
            continue;
        }
        // Resuming at the entry's end makes each name a candidate at most once; dead entries are
        // skipped without counting.
        pos = entry.end;
        if (!entry.item)
            continue;
        ++candidates;
        // Items of another type still use up a candidate, so fewer than ten hits can come back
        // even when more names match.
        if (fileType == Search::TYPE_ANY || entry.type == fileType)
            result.push_back(infoOf(entry.item));
    }
    return result;
}

bool ShareIndex::get(const TTHValue& tth, ShareInfo& info) const {
    const ShareItem* item = itemOf(tth);
    if (!item)
        return false;
    info = infoOf(item);
    return true;
}

const ShareItem* ShareIndex::itemOf(const TTHValue& tth) const {
    if (!tth.Valid())
        return nullptr;
    const TTHTable& part = tthPart(tth.toBase32());
    auto it = part.find(tth.toBase32());
    if (it == part.end() || it->second.empty())
        return nullptr;
    // When several files share a TTH, the last one pushed answers.
    return it->second.back();
}

namespace {

// A TTH's base32 digits are as good as random: the value of its first two
// picks the part. Any other text gives some part too (it is never found).
size_t tthPartIndex(const std::string& base32, size_t parts) {
    size_t value = 0;
    for (size_t i = 0; i < 2 && i < base32.size(); ++i) {
        const char c = base32[i];
        // Letters map to 0 to 25 and digits 2 to 7 map to 26 to 31; "ZZ" gives 25 * 32 + 25 = 825,
        // and 825 % 128 = 57.
        value = value * 32 + static_cast<size_t>(c >= 'A' ? c - 'A' : c - '2' + 26) % 32;
    }
    return value % parts;
}

} // namespace

ShareIndex::TTHTable& ShareIndex::tthPart(const std::string& base32) {
    return byTTH[tthPartIndex(base32, TTH_TABLE_PARTS)];
}

const ShareIndex::TTHTable& ShareIndex::tthPart(const std::string& base32) const {
    return byTTH[tthPartIndex(base32, TTH_TABLE_PARTS)];
}

// glibc's memmem is a two-way search with vector instructions; much faster
// than std::string::find on names that share their first letters.
size_t ShareIndex::findFrom(const std::string& needle, size_t pos) const {
    // An empty needle matches where it starts, so find's loop stops once pos reaches the end.
    if (pos > names.size())
        return std::string::npos;
    if (needle.empty())
        return pos;
    const void* found = ::memmem(names.data() + pos, names.size() - pos, needle.data(), needle.size());
    return found ? static_cast<size_t>(static_cast<const char*>(found) - names.data()) : std::string::npos;
}

// offset < names.size(); names are never empty, so exactly one entry holds it.
size_t ShareIndex::itemContaining(size_t offset) const {
    // upper_bound finds the first entry starting after offset, and the one before it holds offset:
    // starts 0, 2, 5 with offset 3 give entry 1.
    auto after = std::upper_bound(items.begin(), items.end(), offset,
                                  [](size_t value, const _shareIndexItem& e) { return value < e.start; });
    return static_cast<size_t>(after - items.begin()) - 1;
}

void ShareIndex::compactIfMostlyDead() {
    const size_t dead = items.size() - slotOf.size();
    // With 200 entries and 80 live there are 120 dead, at least 64 and more than 80, so it
    // compacts; with 130 live (70 dead) it waits.
    if (dead < MIN_DEAD_TO_COMPACT || dead <= slotOf.size())
        return;
    std::string liveNames;
    std::vector<_shareIndexItem> liveItems;
    liveItems.reserve(slotOf.size());
    for (const _shareIndexItem& entry : items) {
        if (!entry.item)
            continue;
        _shareIndexItem moved = entry;
        moved.start = liveNames.size();
        liveNames.append(names, entry.start, entry.end - entry.start);
        moved.end = liveNames.size();
        // Live entries keep their order, so starts stay ascending for itemContaining, and each
        // item's slot is renumbered to its new place.
        slotOf[entry.item] = liveItems.size();
        liveItems.push_back(moved);
    }
    names.swap(liveNames);
    items.swap(liveItems);
}

ShareIndex::ShareInfo ShareIndex::infoOf(const ShareItem* item) {
    ShareInfo info;
    // Read at answer time, so a folder's size is whatever the tree holds now.
    info.path = item->path();
    info.virtualPath = item->virtualPath();
    info.size = item->size();
    // Folders keep the default, invalid TTH.
    if (item->isFile())
        info.tth = item->tth();
    return info;
}
