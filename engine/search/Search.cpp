/*
 * Holds one search query and renders it as an NMDC $Search line. The line carries the address or
 * Hub:nick, the size restriction, the numeric file type and the escaped pattern in the hubs' code
 * page. StringToFileType maps names back to enum values through FileTypeStr.
 */
#include "search/Search.h"

#include "NmdcCharset.h"
#include "netcore/str.h"

// Indexed by FileType value, so this order must follow the enum.
const char* const Search::FileTypeStr[FILE_TYPE_COUNT] = {"UNKNOWN", "ANY",    "AUDIO",  "ARCHIVE", "DOC", "EXE",
                                                          "IMAGE",   "VIDEO",  "FOLDER", "TTH",     "CD"};

Search::Search() : type(PASSIVE), port(0), restricted(false), size(0), fileType(TYPE_ANY) {}

Search::~Search() = default;

void Search::setRestriction(const std::string& aRestrictionType, uint64_t aSize) {
    restricted = true;
    restrictionType = aRestrictionType;
    size = aSize;
}

std::string Search::toString() const {
    std::string text = "$Search ";
    if (type == PASSIVE)
        text += "Hub:" + nick;
    else
        text += ip + ":" + str::toStr(static_cast<unsigned short>(port));
    text += " " + restrictionText();
    text += "?" + str::toStr(static_cast<int>(fileType)) + "?";
    if (fileType == TYPE_TTH)
        text += "TTH:";
    text += patternText();
    text += "|";
    return text;
}

std::string Search::restrictionText() const {
    if (!restricted)
        return "F?F?0";
    // Example: "LOWER" with 1000 gives "T?T?1000"; any other type with 1000 gives "T?F?1000".
    const char* bound = restrictionType == "LOWER" ? "T" : "F";
    return std::string("T?") + bound + "?" + str::toStr(static_cast<unsigned long long>(size));
}

// Bytes that would end the command or mark an escape cannot be sent; the
// protocol writes blanks as "$".
std::string Search::patternText() const {
    std::string text = pattern;
    for (char& c : text) {
        // Each byte is checked once, so a blank turned into "$" is never then turned into "_".
        if (c == '$' || c == '|' || c == '&')
            c = '_';
        else if (c == ' ')
            c = '$';
    }
    return NmdcCharset::fromUtf8(text);
}

Search::FileType Search::StringToFileType(const std::string& name) {
    for (int i = 0; i < FILE_TYPE_COUNT; ++i) {
        if (name == FileTypeStr[i])
            return static_cast<FileType>(i);
    }
    return TYPE_UNKNOWN;
}
