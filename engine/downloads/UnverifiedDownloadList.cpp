/*
 * Keeps the finished downloads that still await a hash check as entries in memory, mirrored to an
 * XML list file in the incomplete folder. load replaces the entries with the file's, dropping
 * malformed tags and any later tag whose TTH is already listed. add and remove change the vector,
 * then save rewrites the whole file through DownloadManager::replaceListFile. An entry is keyed by
 * its TTH alone, so the list holds at most one entry per TTH.
 */
#include "downloads/UnverifiedDownloadList.h"

#include <algorithm>
#include <charconv>

#include "Exception.h"
#include "FileRecord.h"
#include "SimpleXML.h"
#include "UnreadableFile.h"
#include "Util.h"
#include "downloads/DownloadInfo.h"
#include "downloads/DownloadManager.h"
#include "netcore/str.h"
#include "virtualfile/VirtualFileSerializer.h"

namespace {

const char* const LIST_FILE_NAME = "unverified.xml";

// Accepts only text that is a number from its first character to its last: "12" parses, while "",
// "12x" or " 12" fail, and so does a value too large for Number.
template <typename Number> bool parseNumber(const std::string& aText, Number& aValue) {
    const char* end = aText.data() + aText.size();
    auto result = std::from_chars(aText.data(), end, aValue);
    return !aText.empty() && result.ec == std::errc() && result.ptr == end;
}

// The placed file's record; inode 0 unless every part of it is there.
File::Stamp readPlaced(const SimpleXML::Tag& aTag, uint64_t aSize) {
    return FileRecord::fromFields(
        [&](const char* aName) { return aTag.getAttrib(aName, Util::emptyString); }, aSize);
}

// Only what the download manager itself would have written: a TTH that can
// name a file, a plain file name, a folder and a size.
bool readEntry(const SimpleXML::Tag& aTag, UnverifiedDownloadList::Entry& aEntry) {
    const std::string& tthText = aTag.getAttrib("tth", Util::emptyString);
    aEntry.tth = TTHValue(tthText);
    // The text must come back exactly from toBase32, so only the form that save writes loads; a
    // TTH that VirtualFileSerializer refuses as a name is dropped too.
    if (aEntry.tth.toBase32() != tthText || !VirtualFileSerializer::isSafeName(aEntry.tth))
        return false;
    aEntry.name = aTag.getAttrib("name", Util::emptyString);
    // A name that safeFileName would alter is refused rather than repaired, so a loaded name never
    // differs from what the manager would have written.
    if (aEntry.name.empty() || DownloadManager::safeFileName(aEntry.name, aEntry.tth) != aEntry.name)
        return false;
    if (!parseNumber(aTag.getAttrib("size", Util::emptyString), aEntry.size) || aEntry.size == 0)
        return false;
    const std::string& folder = aTag.getAttrib("path", Util::emptyString);
    if (folder.empty())
        return false;
    aEntry.folder = Path(folder, Path::TYPE_DIR);
    // The times are taken as str::toTime gives them, without any check.
    aEntry.added.tv_sec = str::toTime(aTag.getAttrib("time_sec", Util::emptyString));
    aEntry.added.tv_usec =
        static_cast<suseconds_t>(str::toTime(aTag.getAttrib("time_usec", Util::emptyString)));
    aEntry.placed = readPlaced(aTag, aEntry.size);
    return true;
}

// Compares every stored field, the placed file's volume included, so that add can tell a repeat of
// the same listing from a changed one.
bool isSameFile(const UnverifiedDownloadList::Entry& a, const UnverifiedDownloadList::Entry& b) {
    return a.tth == b.tth && a.name == b.name && a.size == b.size &&
           a.folder.nativePath() == b.folder.nativePath() && a.added.tv_sec == b.added.tv_sec &&
           a.added.tv_usec == b.added.tv_usec && a.placed == b.placed &&
           a.placed.volume == b.placed.volume;
}

} // namespace

std::string UnverifiedDownloadList::ListFile() {
    return Util::getIncompletePath() + LIST_FILE_NAME;
}

void UnverifiedDownloadList::load() {
    list.clear();
    SimpleXML::Tag holder("", std::string(), nullptr);
    const SimpleXML::Tag* root = UnreadableFile::readListFile(
        ListFile(), "Unverified", "the finished downloads it lists are not checked again", holder);
    // The list was cleared above, so with no readable file it stays empty.
    if (!root)
        return;
    for (const auto& tag : root->children) {
        Entry entry;
        if (tag->name != "Download" || !readEntry(*tag, entry))
            continue;
        // The first tag of a TTH wins; later tags of the same TTH are dropped.
        auto same = [&](const Entry& other) { return other.tth == entry.tth; };
        if (std::none_of(list.begin(), list.end(), same))
            list.push_back(std::move(entry));
    }
}

void UnverifiedDownloadList::add(const DownloadInfo& aInfo, const File::Stamp& aPlaced,
                                 Saved aSaved) {
    Entry entry;
    entry.tth = aInfo.TTH();
    entry.name = aInfo.getName();
    entry.size = aInfo.getSize();
    entry.folder = aInfo.getPath();
    entry.added = aInfo.addedTime();
    entry.placed = aPlaced;
    auto found = std::find_if(list.begin(), list.end(),
                              [&](const Entry& other) { return other.tth == entry.tth; });
    if (found == list.end()) {
        list.push_back(std::move(entry));
    } else if (isSameFile(*found, entry) && !aSaved) {
        return; // a check made again after a start: listed already
    } else {
        *found = std::move(entry);
    }
    save(std::move(aSaved));
}

void UnverifiedDownloadList::remove(const TTHValue& aTTH, const std::string& aName) {
    auto found = std::find_if(list.begin(), list.end(), [&](const Entry& entry) {
        return entry.tth == aTTH && entry.name == aName;
    });
    // An entry of this TTH under another name stays, and nothing is saved.
    if (found == list.end())
        return;
    list.erase(found);
    save();
}

const UnverifiedDownloadList::Entry* UnverifiedDownloadList::find(const TTHValue& aTTH) const {
    for (const Entry& entry : list) {
        if (entry.tth == aTTH)
            return &entry;
    }
    return nullptr;
}

void UnverifiedDownloadList::save(Saved aSaved) const {
    const std::string path = ListFile();
    try {
        SimpleXML xml;
        xml.addTag("Unverified");
        xml.stepIn();
        // The document is rebuilt from the whole list on each save, in list order.
        for (const Entry& entry : list) {
            xml.addTag("Download");
            xml.addChildAttrib("tth", entry.tth.toBase32());
            xml.addChildAttrib("size", entry.size);
            xml.addChildAttrib("path", entry.folder.nativePath());
            xml.addChildAttrib("name", entry.name);
            xml.addChildAttrib("time_sec", static_cast<int64_t>(entry.added.tv_sec));
            xml.addChildAttrib("time_usec", static_cast<int64_t>(entry.added.tv_usec));
            // Without a known placement the stamp fields are left out, as in an older engine's
            // list, and readPlaced gives inode 0 for them again.
            if (entry.placed.inode != 0) {
                for (const auto& field : FileRecord::fields(entry.placed))
                    xml.addChildAttrib(field.first, field.second);
            }
        }
        xml.stepOut();
        DownloadManager::replaceListFile(path, SimpleXML::utf8Header + xml.toXML(),
                                         std::move(aSaved));
    } catch (const Exception& e) {
        // The entries stay in memory, so the next save writes them again.
        DownloadManager::listFileFailed(path, e.what());
        if (aSaved)
            aSaved(e.what());
    }
}
