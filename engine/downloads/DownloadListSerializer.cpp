#include "downloads/DownloadListSerializer.h"

#include <cerrno>
#include <charconv>
#include <new>
#include <set>

#include <sys/stat.h>

#include "Exception.h"
#include "SimpleXML.h"
#include "UnreadableFile.h"
#include "Util.h"
#include "downloads/Download.h"
#include "downloads/DownloadList.h"
#include "downloads/DownloadManager.h"
#include "downloads/FinalName.h"
#include "netcore/str.h"
#include "virtualfile/VirtualFile.h"
#include "virtualfile/VirtualFileSerializer.h"

namespace {

const char* const QUEUE_FILE_NAME = "downloads.xml";

bool parseUInt64(const std::string& aText, uint64_t& aValue) {
    const char* end = aText.data() + aText.size();
    auto result = std::from_chars(aText.data(), end, aValue);
    return !aText.empty() && result.ec == std::errc() && result.ptr == end;
}

enum class EntryResult { LOADED, DROPPED, UNLOADABLE, FINISHED };

// No ".part" of the queued name: what the download made has got its
// final name.
bool partGone(const Path& aFolder, const std::string& aName) {
    if (!VirtualFile::isPlainFileName(aName))
        return false;
    Path part(aFolder.internalPath(), Path::TYPE_DIR);
    part.appendFileName(aName + Download::PART_SUFFIX);
    struct stat info;
    return ::stat(part.nativePath().c_str(), &info) != 0 && errno == ENOENT;
}

// The download got its final name before the stop, but the lists were not
// rewritten: no ".part", and the final file at full size. Made into a
// download, it would make a new, empty ".part" and fetch the file again.
bool finishedWithoutPart(const Path& aFolder, const std::string& aName, uint64_t aSize) {
    if (!VirtualFile::isPlainFileName(aName))
        return false;
    Path final(aFolder.internalPath(), Path::TYPE_DIR);
    final.appendFileName(aName);
    struct stat info;
    if (::stat((final.nativePath() + Download::PART_SUFFIX).c_str(), &info) == 0 || errno != ENOENT)
        return false;
    // The name itself: the rename gave a regular file, never a link.
    return ::lstat(final.nativePath().c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           static_cast<uint64_t>(info.st_size) == aSize;
}

// The name under which the queued download lies finished, or empty. The
// rename may have given another name than the entry's (a numbered one, the
// safe form of an old entry's), and the queued name may then hold another
// program's file, even one of the very same size: where the record of the
// name the rename gave exists, that name is looked at first. Whichever file
// is found here is only a candidate: it is listed once its check passes.
std::string finishedName(const Path& aFolder, const std::string& aName, const TTHValue& aTTH,
                         uint64_t aSize) {
    if (!partGone(aFolder, aName))
        return std::string();
    const std::string recorded = FinalName::recorded(aTTH);
    if (!recorded.empty() && finishedWithoutPart(aFolder, recorded, aSize))
        return recorded;
    return finishedWithoutPart(aFolder, aName, aSize) ? aName : std::string();
}

// A download the last run held with an error is shown held with it after
// a start, rather than paused with nothing to say why, until "continue"
// (which opens its file again, as after any error). Its file's own error at
// this opening says more and wins. Only while it is paused, and not once
// its file is complete: a start takes a finished file's end up again by
// itself (a rename or a list that failed).
void keepHeld(Download& aDownload, const std::string& aError) {
    if (!aError.empty() && aDownload.Priority() == Download::PRIORITY_PAUSE &&
        !aDownload.isCompleted())
        aDownload.setError(aError);
}

// The text a held download is shown with; empty when none.
std::string heldText(const Download& aDownload) {
    if (aDownload.isError())
        return aDownload.getErrorText();
    // An error its end left (a failed check); none while the queue loads,
    // before the manager exists.
    return DownloadManager::hasInstance() ? DownloadManager::instance()->errorText(&aDownload)
                                          : std::string();
}

EntryResult loadEntry(DownloadList& aList, const SimpleXML::Tag& aTag, Download*& aDownload,
                      DownloadList::FinishedEntry& aFinished) {
    const std::string& tthText = aTag.getAttrib("tth", Util::emptyString);
    const TTHValue tth(tthText);
    if (tth.toBase32() != tthText || !VirtualFileSerializer::isSafeName(tth))
        return EntryResult::UNLOADABLE;
    if (aList.Get(tth))
        return EntryResult::DROPPED;

    uint64_t size = 0;
    if (!parseUInt64(aTag.getAttrib("size", Util::emptyString), size) || size == 0)
        return EntryResult::UNLOADABLE;
    const std::string& folder = aTag.getAttrib("path", Util::emptyString);
    if (folder.empty())
        return EntryResult::UNLOADABLE;
    Download::DownloadPriority priority =
        Download::StringToPriority(aTag.getAttrib("priority", Util::emptyString));
    // A download played when the engine stopped is not being played now.
    if (priority == Download::PRIORITY_HIGH)
        priority = Download::PRIORITY_LOW;
    timeval added;
    added.tv_sec = str::toTime(aTag.getAttrib("time_sec", Util::emptyString));
    added.tv_usec =
        static_cast<suseconds_t>(str::toTime(aTag.getAttrib("time_usec", Util::emptyString)));

    const std::string& name = aTag.getAttrib("name", Util::emptyString);
    const std::string finalName = finishedName(Path(folder, Path::TYPE_DIR), name, tth, size);
    if (!finalName.empty()) {
        aFinished.file.tth = tth;
        aFinished.file.name = finalName;
        aFinished.file.size = size;
        aFinished.file.folder = Path(folder, Path::TYPE_DIR);
        aFinished.file.added = added;
        aFinished.priority = priority;
        return EntryResult::FINISHED;
    }
    Download* download = nullptr;
    try {
        download = new Download(tth, name, size, added, priority, Path(folder, Path::TYPE_DIR));
    } catch (const Exception&) {
        return EntryResult::UNLOADABLE;
    } catch (const std::bad_alloc&) {
        return EntryResult::UNLOADABLE;
    }
    // A download whose last chunk was written just before the engine
    // stopped is loaded like any other: the download manager finishes it
    // (final name, completed list, verification) at its next tick.
    if (download->isError())
        download->Priority(Download::PRIORITY_PAUSE);
    else
        keepHeld(*download, aTag.getAttrib("error", Util::emptyString));
    aDownload = download;
    return EntryResult::LOADED;
}

} // namespace

std::string DownloadListSerializer::QueueFile() {
    return Util::getIncompletePath() + QUEUE_FILE_NAME;
}

void DownloadListSerializer::LoadState(DownloadList& aList) {
    SimpleXML::Tag holder("", std::string(), nullptr);
    const SimpleXML::Tag* root =
        UnreadableFile::readListFile(QueueFile(), "Downloads", "the download queue starts empty", holder);
    if (!root)
        return;

    for (const auto& tag : root->children) {
        if (tag->name != "Download")
            continue;
        Download* download = nullptr;
        DownloadList::FinishedEntry finished;
        switch (loadEntry(aList, *tag, download, finished)) {
        case EntryResult::LOADED:
            aList.addLoaded(download);
            break;
        case EntryResult::FINISHED:
            if (!aList.getFinished(finished.file.tth)) {
                finished.raw = DownloadList::RawEntry(tag->attribs);
                aList.keepFinished(std::move(finished));
            }
            break;
        case EntryResult::UNLOADABLE:
            aList.keepUnloaded(DownloadList::RawEntry(tag->attribs));
            break;
        case EntryResult::DROPPED:
            break;
        }
    }
    aList.sort();
    SaveState(aList);
}

void DownloadListSerializer::SaveState(const DownloadList& aList) {
    const std::string path = QueueFile();
    try {
        SimpleXML xml;
        xml.addTag("Downloads");
        xml.stepIn();
        std::set<std::string> queued;
        for (const Download* download : aList) {
            if (download->noDisk())
                continue;
            queued.insert(download->TTH().toBase32());
            const timeval& added = download->addedTime();
            xml.addTag("Download");
            xml.addChildAttrib("tth", download->TTH().toBase32());
            xml.addChildAttrib("size", download->getSize());
            xml.addChildAttrib("path", download->getPath().nativePath());
            xml.addChildAttrib("name", download->getName());
            xml.addChildAttrib("priority", Download::PriorityToString(download->Priority()));
            xml.addChildAttrib("time_sec", static_cast<int64_t>(added.tv_sec));
            xml.addChildAttrib("time_usec", static_cast<int64_t>(added.tv_usec));
            const std::string held = heldText(*download);
            if (!held.empty())
                xml.addChildAttrib("error", held);
        }
        std::vector<const DownloadList::RawEntry*> kept;
        for (const DownloadList::RawEntry& entry : aList.Unloaded())
            kept.push_back(&entry);
        for (const DownloadList::FinishedEntry& entry : aList.FinishedUnlisted())
            kept.push_back(&entry.raw);
        for (const DownloadList::RawEntry* entry : kept) {
            if (queued.count(DownloadList::tthOf(*entry)))
                continue;
            xml.addTag("Download");
            for (const auto& attribute : *entry)
                xml.addChildAttrib(attribute.first, attribute.second);
        }
        xml.stepOut();
        DownloadManager::replaceListFile(path, SimpleXML::utf8Header + xml.toXML());
    } catch (const Exception& e) {
        DownloadManager::listFileFailed(path, e.what());
    }
}
