/*
 * Maps a file name's extension to a search type through a hash table built once from the extension
 * lists below; getTypeStr turns that type into its name.
 */
#include "FileType.h"

#include <iterator>

#include "netcore/str.h"

// Indexed by the Search::FileType value getType returns, so its order follows that enum's; ANY,
// FOLDER and TTH have no extensions here and never come from getType.
const char* const FileType::typeStr[11] = {"UNKNOWN", "ANY",   "AUDIO",  "ARCHIVE", "DOC", "EXE",
                                           "IMAGE",   "VIDEO", "FOLDER", "TTH",     "CD"};

// Keys as stored: lower case with the leading dot, matching what getType extracts.
const char* const FileType::audio[11] = {".mp3", ".mp2", ".wav", ".au",  ".rm", ".mid",
                                         ".sm",  ".flac", ".aac", ".ogg", ".wma"};
const char* const FileType::archive[9] = {".zip", ".arj", ".rar", ".lzh", ".gz",
                                          ".z",   ".arc", ".pak", ".7z"};
const char* const FileType::doc[6] = {".doc", ".txt", ".wri", ".pdf", ".ps", ".tex"};
const char* const FileType::exe[4] = {".pm", ".exe", ".bat", ".com"};
const char* const FileType::image[8] = {".gif", ".jpg", ".jpeg", ".bmp",
                                        ".pcx", ".png", ".wmf",  ".psd"};
const char* const FileType::video[11] = {".mpg", ".mp4",  ".mpeg", ".avi", ".asf", ".mov",
                                         ".mkv", ".divx", ".f4v",  ".flv", ".wmv"};
const char* const FileType::cd[1] = {".iso"};

namespace {

// The array length is taken from its reference type, so a list can grow with no count to update.
template <size_t N>
void addAll(CHash<Search::FileType>& table, const char* const (&exts)[N], Search::FileType type) {
    for (const char* ext : exts)
        table.Add(ext, type);
}

} // namespace

FileType::HashInitializer::HashInitializer(CHash<Search::FileType>& table) {
    addAll(table, audio, Search::TYPE_AUDIO);
    addAll(table, archive, Search::TYPE_ARCHIVE);
    addAll(table, doc, Search::TYPE_DOC);
    addAll(table, exe, Search::TYPE_EXE);
    addAll(table, image, Search::TYPE_IMAGE);
    addAll(table, video, Search::TYPE_VIDEO);
    addAll(table, cd, Search::TYPE_CD);
}

// Function-local statics: on the first call the table is built, then filled once by init's
// constructor; the language runs this initialisation once even with concurrent callers.
const CHash<Search::FileType>& FileType::hash() {
    static CHash<Search::FileType> table;
    static HashInitializer init(table);
    return table;
}

// The extension starts at the last dot and is lower-cased: "Song.MP3" gives ".mp3" and TYPE_AUDIO,
// "a.tar.gz" gives ".gz" and TYPE_ARCHIVE, and "README" has no dot and is TYPE_UNKNOWN.
Search::FileType FileType::getType(const std::string& name) {
    std::string::size_type dot = name.rfind('.');
    if (dot == std::string::npos)
        return Search::TYPE_UNKNOWN;
    std::string ext = str::str2lower(name.substr(dot));
    const CHash<Search::FileType>& table = hash();
    auto it = table.find(ext.c_str());
    return it == table.end() ? Search::TYPE_UNKNOWN : it->second;
}

std::string FileType::getTypeStr(const std::string& name) {
    return typeStr[getType(name)];
}
