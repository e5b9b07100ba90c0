/*
 * Holds one node of the share tree and the check that decides which names may enter it. A node
 * owns its children through a table made on first use, and it links back to its parent. Parent
 * links serve virtualPath and getRootItem, and they carry size changes. AddChild adds a child's
 * whole size to its new parent and every ancestor; DelChild subtracts it before unhooking.
 * isShareableName accepts a name only when every character decodes as shortest-form UTF-8 and is
 * neither a control character, a slash nor a backslash.
 */
#include "ShareItem.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Decodes one UTF-8 sequence at text[pos]; 0 for anything that is not the
// shortest form of a Unicode scalar value.
size_t decodeUtf8(const std::string& text, size_t pos, uint32_t& codePoint) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    size_t length;
    uint32_t minimum;
    if (lead < 0x80) {
        codePoint = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        minimum = 0x80;
        codePoint = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        minimum = 0x800;
        codePoint = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        minimum = 0x10000;
        codePoint = lead & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the string is invalid.
    if (pos + length > text.size())
        return 0;
    for (size_t i = 1; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[pos + i]);
        if ((byte & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: C3 A9 gives 0x03, then (0x03 << 6) | 0x29 = 0xE9,
        // which is at least 0x80, so the length is 2.
        codePoint = (codePoint << 6) | (byte & 0x3F);
    }
    // Rejects overlong forms (E0 80 80 yields 0, below 0x800), values past 0x10FFFF and UTF-16
    // surrogates.
    if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
        return 0;
    return length;
}

// C0 and C1 controls, DEL and the two non-characters XML refuses.
bool isForbiddenCharacter(uint32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xFFFE || c == 0xFFFF;
}

} // namespace

ShareItem::ShareItem(const Path& aPath, const std::string& aName) : itemPath(aPath), itemName(aName) {}

ShareItem::~ShareItem() {
    // Deletes every child still in the table, so a whole subtree goes with its top item.
    if (children) {
        for (auto& child : *children)
            delete child.second;
    }
}

const ShareItem::Children& ShareItem::getChilds() const {
    // One shared empty table lets items without children answer without allocating.
    static const Children none;
    return children ? *children : none;
}

std::string ShareItem::getName() const {
    return itemName.empty() ? itemPath.baseName(true) : itemName;
}

std::string ShareItem::virtualPath() const {
    std::vector<const ShareItem*> chain;
    // Walks up to the root, then joins from the root down: root "music", folder "a" and file
    // "x.mp3" give "music/a/x.mp3".
    for (const ShareItem* item = this; item; item = item->parentItem)
        chain.push_back(item);
    std::string result;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (!result.empty())
            result += '/';
        result += (*it)->getName();
    }
    return result;
}

bool ShareItem::AddChild(ShareItem* child) {
    const std::string name = child->getName();
    // A duplicate name is refused before the table, the sizes or the child's parent change.
    if (HasChild(name))
        return false;
    if (!children)
        children = std::make_unique<Children>();
    children->Add(name, child);
    child->setParent(this);
    // Starts at this folder and climbs through every ancestor.
    addSizeToAncestors(child->size());
    return true;
}

bool ShareItem::DelChild(const std::string& name) {
    if (!children)
        return false;
    auto it = children->find(name);
    if (it == children->end())
        return false;
    ShareItem* child = it->second;
    // Subtracted while the child is still hooked; the child is unhooked but not deleted, so the
    // caller then holds it.
    subtractSizeFromAncestors(child->size());
    children->Del(it);
    child->setParent(nullptr);
    return true;
}

bool ShareItem::HasChild(const std::string& name) const {
    return getChild(name) != nullptr;
}

ShareItem* ShareItem::getChild(const std::string& name) const {
    if (!children)
        return nullptr;
    auto it = children->find(name);
    return it == children->end() ? nullptr : it->second;
}

ShareItem* ShareItem::getRootItem() {
    ShareItem* item = this;
    while (item->parentItem)
        item = item->parentItem;
    return item;
}

void ShareItem::addSizeToAncestors(uint64_t amount) {
    for (ShareItem* item = this; item; item = item->parentItem)
        item->itemSize += amount;
}

void ShareItem::subtractSizeFromAncestors(uint64_t amount) {
    for (ShareItem* item = this; item; item = item->parentItem)
        item->itemSize -= amount;
}

bool ShareItem::isShareableName(const std::string& name) {
    // Empty, "." and ".." are refused before any decoding.
    if (name.empty() || name == "." || name == "..")
        return false;
    for (size_t pos = 0; pos < name.size();) {
        uint32_t c;
        const size_t length = decodeUtf8(name, pos, c);
        // "\" counts too: Path turns it into a separator.
        if (length == 0 || isForbiddenCharacter(c) || c == '/' || c == '\\')
            return false;
        pos += length;
    }
    return true;
}

std::vector<std::pair<const char*, const ShareItem*>> ShareItem::byName(const Children& aTable) {
    std::vector<std::pair<const char*, const ShareItem*>> named;
    named.reserve(aTable.size());
    for (const auto& entry : aTable)
        named.emplace_back(entry.first, entry.second);
    // strcmp orders by bytes, so the same names come out in the same order whatever the table's
    // layout.
    std::sort(named.begin(), named.end(),
              [](const auto& a, const auto& b) { return std::strcmp(a.first, b.first) < 0; });
    return named;
}
