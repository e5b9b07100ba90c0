#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "CHash.h"

class ShareItem;
class XMLTextWriter;

// What the file list says about the share, copied out of the share tree
// while its lock is held, so that the list's XML text and its compression
// are made after the lock is let go: a scan, a search or the engine loop
// then waits for the copy only, never for a compression.
//
// The copy is flat, in the list's order (names sorted byte-wise at every
// level), and keeps every name and TTH text in one buffer, so that taking it
// costs few allocations however large the share is.
//
// Not locked: one thread takes it (with the tree's lock held) and uses it.
class FileListSnapshot {
public:
    // Without the lock: makes room for about this many items and bytes of
    // names (the last snapshot's), its memory touched already, so that
    // the copy under the lock neither grows nor faults its buffers in.
    void prepare(size_t items, size_t nameBytes);
    // The share tree's lock must be held.
    void take(const CHash<ShareItem*>& roots);
    size_t itemCount() const { return entries.size(); }
    size_t nameBytes() const { return names.size(); }

    // The plain list: the text "files.xml" serves, byte for byte.
    std::string toXML() const;

private:
    enum Kind : uint8_t { FILE_ITEM, EMPTY_FOLDER, FOLDER_START, FOLDER_END };
    // A file's TTH text follows its name in the buffer.
    struct Entry {
        Kind kind;
        uint32_t nameLength;
        uint32_t tthLength;
        size_t nameStart;
        uint64_t size;
    };

    void addItem(std::string_view name, const ShareItem* item);
    void addEntry(Kind kind, std::string_view name, uint64_t size = 0, std::string_view tth = {});
    std::string_view nameOf(const Entry& entry) const;
    std::string_view tthOf(const Entry& entry) const;
    void writeEntry(XMLTextWriter& writer, const Entry& entry) const;

    std::vector<Entry> entries;
    std::string names;
};
