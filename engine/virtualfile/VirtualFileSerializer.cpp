#include "virtualfile/VirtualFileSerializer.h"

#include <cassert>
#include <charconv>

#include <unistd.h>

#include "File.h"
#include "SimpleXML.h"
#include "TTHValue.h"
#include "Util.h"
#include "virtualfile/SafeFileWriter.h"
#include "virtualfile/VirtualFile.h"

uint64_t VirtualFileSerializer::saveCount = 0;

namespace {

const char* const INFO_EXTENSION = ".xml";

// Plain decimal digits only, no sign, no blanks, no overflow.
bool parseUInt64(const std::string& aText, uint64_t& aValue) {
    const char* end = aText.data() + aText.size();
    auto result = std::from_chars(aText.data(), end, aValue);
    return !aText.empty() && result.ec == std::errc() && result.ptr == end;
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

bool VirtualFileSerializer::SaveState(const VirtualFile& aFile) {
    assert(!aFile.isMemoryOnly());
    const std::string info = InfoFile(aFile.TTH());
    if (info.empty())
        return false;
    try {
        SimpleXML xml;
        xml.addTag("File");
        xml.addChildAttrib("tth", aFile.TTH().toBase32());
        xml.stepIn();
        xml.addTag("Size", aFile.getSize());
        xml.addTag("Chunks");
        xml.stepIn();
        for (const auto& entry : aFile.Chunks()) {
            const VirtualFileChunk& chunk = *entry.second;
            if (!chunk.Flushed())
                continue;
            xml.addTag("Chunk");
            xml.addChildAttrib("offset", chunk.Offset());
            xml.addChildAttrib("size", chunk.Size());
        }
        xml.stepOut();
        xml.stepOut();
        File::ensureDirectory(info);
        SafeFileWriter::replace(info, SimpleXML::utf8Header + xml.toXML());
    } catch (const Exception&) {
        return false;
    }
    ++saveCount;
    return true;
}

void VirtualFileSerializer::LoadState(VirtualFile& aFile) {
    assert(!aFile.noDisk());
    const std::string info = InfoFile(aFile.TTH());
    if (info.empty() || !File::exists(info))
        return;
    const int64_t dataSize = aFile.dataFileSize();
    if (dataSize <= 0) {
        removeStale(info);
        return;
    }

    bool droppedAny = false;
    try {
        SimpleXML xml;
        xml.fromXML(File(info, File::READ, File::OPEN).read());
        if (!xml.findChild("File") || xml.getChildAttrib("tth") != aFile.TTH().toBase32()) {
            removeStale(info);
            return;
        }
        xml.stepIn();
        uint64_t size = 0;
        if (xml.findChild("Size") &&
            (!parseUInt64(xml.getChildData(), size) || size != aFile.getSize())) {
            removeStale(info);
            return;
        }
        xml.resetCurrentChild();
        if (!xml.findChild("Chunks"))
            return;
        xml.stepIn();
        while (xml.findChild("Chunk")) {
            uint64_t offset = 0;
            uint64_t length = 0;
            if (!parseUInt64(xml.getChildAttrib("offset"), offset) ||
                !parseUInt64(xml.getChildAttrib("size"), length)) {
                droppedAny = true;
                continue;
            }
            if (length == 0)
                continue;
            // Bytes past the data file's end were never written.
            const bool onDisk = offset <= static_cast<uint64_t>(dataSize) &&
                                length <= static_cast<uint64_t>(dataSize) - offset;
            if (!onDisk || !aFile.addLoadedChunk(offset, length))
                droppedAny = true;
        }
    } catch (const Exception&) {
        droppedAny = true;
    }

    if (!droppedAny)
        return;
    if (aFile.Chunks().empty())
        removeStale(info);
    else
        SaveState(aFile);
}

void VirtualFileSerializer::DeleteInfo(const TTHValue& aTTH) {
    const std::string info = InfoFile(aTTH);
    if (!info.empty())
        ::unlink(info.c_str());
}

void VirtualFileSerializer::removeStale(const std::string& aInfoFile) {
    ::unlink(aInfoFile.c_str());
}
