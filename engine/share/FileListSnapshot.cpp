/*
 * Copies the share tree into a flat list of entries in file-list order, so the XML can be written
 * later without the tree. take walks the roots and each folder's children sorted by name, depth
 * first. It emits a file entry, an empty-folder entry, or a folder start followed by its children
 * and a folder end. Every name and TTH text goes into one buffer, which entries index by offset
 * and length. toXML replays the entries in order, so each start and end pair becomes one nested
 * Directory element.
 */
#include "share/FileListSnapshot.h"

#include <utility>

#include "share/ShareItem.h"
#include "share/XMLTextWriter.h"

// A root's name is its item's own (the roots' table is keyed by share
// name); below the roots, an item's name is its key in its folder.
void FileListSnapshot::take(const CHash<ShareItem*>& roots) {
    // Clearing keeps the capacity that prepare or the last take left.
    entries.clear();
    names.clear();
    for (const auto& root : ShareItem::byName(roots))
        addItem(root.second->getName(), root.second);
}

// resize writes every byte, clear keeps the capacity.
void FileListSnapshot::prepare(size_t items, size_t nameBytes) {
    entries.resize(items);
    entries.clear();
    names.resize(nameBytes);
    names.clear();
}

void FileListSnapshot::addItem(std::string_view name, const ShareItem* item) {
    if (item->isFile()) {
        addEntry(FILE_ITEM, name, item->size(), item->tth().toBase32());
        return;
    }
    if (item->getChilds().empty()) {
        addEntry(EMPTY_FOLDER, name);
        return;
    }
    addEntry(FOLDER_START, name);
    for (const auto& child : ShareItem::byName(item->getChilds()))
        addItem(child.first, child.second);
    // An end carries no name, so it adds nothing to the buffer.
    addEntry(FOLDER_END, {});
}

void FileListSnapshot::addEntry(Kind kind, std::string_view name, uint64_t size, std::string_view tth) {
    // nameStart is the buffer's size before appending: with 10 bytes already held and name
    // "a.txt", the name spans 10 to 15 and the TTH text starts at 15.
    entries.push_back(Entry{kind, static_cast<uint32_t>(name.size()), static_cast<uint32_t>(tth.size()),
                            names.size(), size});
    names.append(name);
    names.append(tth);
}

std::string_view FileListSnapshot::nameOf(const Entry& entry) const {
    return std::string_view(names).substr(entry.nameStart, entry.nameLength);
}

std::string_view FileListSnapshot::tthOf(const Entry& entry) const {
    return std::string_view(names).substr(entry.nameStart + entry.nameLength, entry.tthLength);
}

std::string FileListSnapshot::toXML() const {
    std::string text;
    XMLTextWriter writer(text);
    // An empty share gives a single self-closed FileListing element rather than an open and close
    // pair.
    if (entries.empty()) {
        writer.leaf("FileListing", {{"Version", "1"}, {"Base", "/"}});
        return text;
    }
    writer.open("FileListing", {{"Version", "1"}, {"Base", "/"}});
    for (const Entry& entry : entries)
        writeEntry(writer, entry);
    writer.close("FileListing");
    return text;
}

void FileListSnapshot::writeEntry(XMLTextWriter& writer, const Entry& entry) const {
    switch (entry.kind) {
    case FILE_ITEM:
        writer.leaf("File", {{"Name", nameOf(entry)}, {"Size", std::to_string(entry.size)}, {"TTH", tthOf(entry)}});
        break;
    case EMPTY_FOLDER:
        writer.leaf("Directory", {{"Name", nameOf(entry)}});
        break;
    case FOLDER_START:
        writer.open("Directory", {{"Name", nameOf(entry)}});
        break;
    case FOLDER_END:
        writer.close("Directory");
        break;
    }
}
