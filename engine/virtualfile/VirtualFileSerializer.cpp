#include "virtualfile/VirtualFileSerializer.h"

#include <cassert>
#include <charconv>
#include <iterator>
#include <map>

#include <unistd.h>

#include "File.h"
#include "FileRecord.h"
#include "SimpleXML.h"
#include "TTHValue.h"
#include "UnreadableFile.h"
#include "Util.h"
#include "virtualfile/SafeFileWriter.h"
#include "virtualfile/VirtualFile.h"

std::atomic<uint64_t> VirtualFileSerializer::saveCount{0};

namespace {

const char* const INFO_EXTENSION = ".xml";

// Plain decimal digits only, no sign, no blanks, no overflow.
bool parseUInt64(const std::string& aText, uint64_t& aValue) {
    const char* end = aText.data() + aText.size();
    auto result = std::from_chars(aText.data(), end, aValue);
    return !aText.empty() && result.ec == std::errc() && result.ptr == end;
}

// Whether [aStart, aEnd) overlaps a range already taken (offset -> end).
bool overlaps(const std::map<uint64_t, uint64_t>& aTaken, uint64_t aStart, uint64_t aEnd) {
    auto next = aTaken.lower_bound(aStart);
    if (next != aTaken.end() && next->first < aEnd)
        return true;
    return next != aTaken.begin() && std::prev(next)->second > aStart;
}

} // namespace

bool VirtualFileSerializer::isSafeName(const TTHValue& aTTH) {
    const std::string& text = aTTH.toBase32();
    // The placeholder of a text that was no TTH at all is 39 'A's.
    if (!aTTH.Valid() || text.size() != TTHValue::TEXT_LENGTH)
        return false;
    for (char c : text) {
        if (!((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7')))
            return false;
    }
    return true;
}

std::string VirtualFileSerializer::InfoFile(const TTHValue& aTTH) {
    if (!isSafeName(aTTH))
        return std::string();
    return Util::getIncompletePath() + aTTH.toBase32() + INFO_EXTENSION;
}

VirtualFileSerializer::ChunkList VirtualFileSerializer::FlushedChunks(const VirtualFile& aFile) {
    ChunkList chunks;
    for (const auto& entry : aFile.Chunks()) {
        const VirtualFileChunk& chunk = *entry.second;
        if (chunk.Flushed())
            chunks.emplace_back(chunk.Offset(), chunk.Size());
    }
    return chunks;
}

std::string VirtualFileSerializer::StateText(const TTHValue& aTTH, uint64_t aSize,
                                             const ChunkList& aChunks,
                                             const File::Stamp& aDataFile) {
    SimpleXML xml;
    xml.addTag("File");
    xml.addChildAttrib("tth", aTTH.toBase32());
    if (FileRecord::namesFile(aDataFile)) {
        for (const auto& field : FileRecord::fields(aDataFile))
            xml.addChildAttrib(field.first, field.second);
    }
    xml.stepIn();
    xml.addTag("Size", aSize);
    xml.addTag("Chunks");
    xml.stepIn();
    for (const auto& chunk : aChunks) {
        xml.addTag("Chunk");
        xml.addChildAttrib("offset", chunk.first);
        xml.addChildAttrib("size", chunk.second);
    }
    xml.stepOut();
    xml.stepOut();
    return SimpleXML::utf8Header + xml.toXML();
}

std::string VirtualFileSerializer::WriteState(const std::string& aInfoFile, const std::string& aText) {
    try {
        File::ensureDirectory(aInfoFile);
        SafeFileWriter::replace(aInfoFile, aText);
    } catch (const Exception& e) {
        return e.what();
    }
    ++saveCount;
    return std::string();
}

VirtualFileSerializer::ChunkList VirtualFileSerializer::LoadState(const TTHValue& aTTH, uint64_t aSize,
                                                                  int64_t aDataSize) {
    ChunkList chunks;
    const std::string info = InfoFile(aTTH);
    if (info.empty() || !File::exists(info))
        return chunks;
    if (aDataSize <= 0) {
        removeStale(info);
        return chunks;
    }

    std::string problem;
    File::Stamp dataFile;
    try {
        SimpleXML xml;
        problem = readDocument(File(info, File::READ, File::OPEN).read(), xml);
        const std::string chunkProblem =
            loadChunks(aTTH, aSize, xml, static_cast<uint64_t>(aDataSize), chunks, dataFile);
        if (problem.empty())
            problem = chunkProblem;
    } catch (const Exception& e) {
        problem = e.what();
    }
    if (problem.empty())
        return chunks;

    // The original stays beside it; what is kept here is written back at
    // once, so that a listing dropped now can never count later, when the
    // data file has grown past it.
    UnreadableFile::keepAside(info, problem,
                              "the download keeps its data file and fetches again what is not listed");
    if (chunks.empty())
        removeStale(info);
    else
        WriteState(info, StateText(aTTH, aSize, chunks, dataFile));
    return chunks;
}

File::Stamp VirtualFileSerializer::LoadRecord(const TTHValue& aTTH) {
    const std::string info = InfoFile(aTTH);
    if (info.empty() || !File::exists(info))
        return File::Stamp();
    try {
        SimpleXML xml;
        readDocument(File(info, File::READ, File::OPEN).read(), xml);
        if (xml.findChild("File") && xml.getChildAttrib("tth") == aTTH.toBase32())
            return recordOf(xml);
    } catch (const Exception&) {
        // Nothing known of it: LoadState reports the file.
    }
    return File::Stamp();
}

File::Stamp VirtualFileSerializer::recordOf(SimpleXML& aXml) {
    File::Stamp record = FileRecord::fromFields(
        [&](const char* aName) { return aXml.getChildAttrib(aName); }, 0);
    if (FileRecord::namesFile(record))
        return record;
    // An older state file: the folder's device (its folderFileSystem, the
    // statfs f_fsid, is no identity that lasts on every file system).
    record = File::Stamp();
    parseUInt64(aXml.getChildAttrib("folderDevice"), record.device);
    return record;
}

// A state file cut short (its end lost on disk) still holds the complete
// "Chunk" elements the engine wrote before the cut, and those are as true as
// in the whole file. Closing the open elements after the last complete one
// gives them back; empty when not even the "Chunks" element began.
std::string VirtualFileSerializer::closeTruncated(const std::string& aText) {
    static const std::string CHUNKS_OPEN = "<Chunks>";
    const std::string::size_type chunks = aText.find(CHUNKS_OPEN);
    if (chunks == std::string::npos)
        return std::string();
    const std::string::size_type lastEnd = aText.rfind("/>");
    const std::string::size_type cut =
        lastEnd != std::string::npos && lastEnd > chunks ? lastEnd + 2 : chunks + CHUNKS_OPEN.size();
    return aText.substr(0, cut) + "</Chunks></File>";
}

std::string VirtualFileSerializer::readDocument(const std::string& aText, SimpleXML& aXml) {
    try {
        aXml.fromXML(aText);
        return std::string();
    } catch (const SimpleXMLException& e) {
        const std::string closed = closeTruncated(aText);
        if (closed.empty())
            throw;
        const std::string problem = e.what() + ", read up to its last whole chunk";
        aXml.fromXML(closed); // still broken: nothing of it is used
        return problem;
    }
}

// Adds the listed chunks that are usable to aChunks; the problem found, or empty.
std::string VirtualFileSerializer::loadChunks(const TTHValue& aTTH, uint64_t aSize, SimpleXML& aXml,
                                              uint64_t aDataSize, ChunkList& aChunks,
                                              File::Stamp& aDataFile) {
    if (!aXml.findChild("File"))
        return "no File element";
    if (aXml.getChildAttrib("tth") != aTTH.toBase32())
        return "it names another TTH";
    aDataFile = recordOf(aXml);
    aXml.stepIn();
    uint64_t size = 0;
    if (aXml.findChild("Size") && (!parseUInt64(aXml.getChildData(), size) || size != aSize))
        return "it gives another file size";
    aXml.resetCurrentChild();
    if (!aXml.findChild("Chunks"))
        return std::string();
    aXml.stepIn();
    size_t dropped = 0;
    std::map<uint64_t, uint64_t> taken; // offset -> end
    while (aXml.findChild("Chunk")) {
        uint64_t offset = 0;
        uint64_t length = 0;
        if (!parseUInt64(aXml.getChildAttrib("offset"), offset) ||
            !parseUInt64(aXml.getChildAttrib("size"), length)) {
            ++dropped;
            continue;
        }
        if (length == 0)
            continue;
        // Bytes past the data file's end were never written.
        const bool onDisk = offset <= aDataSize && length <= aDataSize - offset;
        const bool inside = offset <= aSize && length <= aSize - offset;
        if (!onDisk || !inside || overlaps(taken, offset, offset + length)) {
            ++dropped;
            continue;
        }
        taken.emplace(offset, offset + length);
    }
    for (const auto& chunk : taken)
        aChunks.emplace_back(chunk.first, chunk.second - chunk.first);
    if (dropped == 0)
        return std::string();
    return std::to_string(dropped) + " chunk entries are unusable";
}

void VirtualFileSerializer::DeleteInfo(const TTHValue& aTTH) {
    const std::string info = InfoFile(aTTH);
    if (!info.empty())
        ::unlink(info.c_str());
}

void VirtualFileSerializer::removeStale(const std::string& aInfoFile) {
    ::unlink(aInfoFile.c_str());
}
