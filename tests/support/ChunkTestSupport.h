#pragma once

// Helpers for tests of virtual files and downloads: a byte pattern that
// depends on the position in the file (never 0, so holes in a sparse file
// show), file reading and writing, test TTHs, and the chunks a state file
// lists, read independently of the engine's loader.

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "SimpleXML.h"
#include "TTHValue.h"
#include "virtualfile/VirtualFile.h"
#include "virtualfile/VirtualFileChunk.h"

namespace chunk_test {

typedef std::vector<std::pair<uint64_t, uint64_t>> Ranges;

inline uint8_t patternByte(uint64_t aOffset) {
    const uint64_t x = (aOffset + 1) * 0x9E3779B97F4A7C15ull;
    return static_cast<uint8_t>(1 + (x >> 56) % 255);
}

inline std::vector<uint8_t> pattern(uint64_t aOffset, uint64_t aLength) {
    std::vector<uint8_t> bytes(aLength);
    for (uint64_t i = 0; i < aLength; ++i)
        bytes[i] = patternByte(aOffset + i);
    return bytes;
}

// Appends pattern bytes after the chunk's filled part: aCount of them, or
// up to its end.
inline bool fill(VirtualFileChunk& aChunk, uint64_t aCount = UINT64_MAX) {
    const uint64_t left = aChunk.Size() - aChunk.SelfOffset();
    const uint64_t count = aCount < left ? aCount : left;
    const std::vector<uint8_t> bytes = pattern(aChunk.Offset() + aChunk.SelfOffset(), count);
    return aChunk.AddData(bytes.data(), bytes.size());
}

inline bool matchesPattern(const std::string& aBytes, uint64_t aOffset) {
    for (size_t i = 0; i < aBytes.size(); ++i) {
        if (static_cast<uint8_t>(aBytes[i]) != patternByte(aOffset + i))
            return false;
    }
    return true;
}

inline std::string readFile(const std::string& aPath) {
    std::ifstream in(aPath, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void writeFile(const std::string& aPath, const std::string& aText) {
    std::ofstream(aPath, std::ios::binary | std::ios::trunc) << aText;
}

inline bool exists(const std::string& aPath) {
    struct stat st;
    return ::stat(aPath.c_str(), &st) == 0;
}

inline std::string golden(const std::string& aRelative) {
    return readFile(std::string(VELMO_TEST_DATA_DIR) + "/" + aRelative);
}

// 39 characters of the base32 alphabet, different for each n below 676.
inline TTHValue tth(int n) {
    std::string text(TTHValue::TEXT_LENGTH, 'Q');
    text[37] = static_cast<char>('A' + n / 26 % 26);
    text[38] = static_cast<char>('A' + n % 26);
    return TTHValue(text);
}

inline Ranges chunksOf(const VirtualFile& aFile) {
    Ranges ranges;
    for (const auto& entry : aFile.Chunks())
        ranges.emplace_back(entry.second->Offset(), entry.second->Size());
    return ranges;
}

// The Chunk entries of a state file as written; throws on a broken file.
inline Ranges listedChunks(const std::string& aStateFile) {
    SimpleXML xml;
    xml.fromXML(readFile(aStateFile));
    Ranges ranges;
    if (!xml.findChild("File"))
        return ranges;
    xml.stepIn();
    if (!xml.findChild("Chunks"))
        return ranges;
    xml.stepIn();
    while (xml.findChild("Chunk"))
        ranges.emplace_back(std::stoull(xml.getChildAttrib("offset")),
                            std::stoull(xml.getChildAttrib("size")));
    return ranges;
}

} // namespace chunk_test
