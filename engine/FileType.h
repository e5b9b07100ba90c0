#pragma once

#include <string>

#include "CHash.h"
#include "search/Search.h"

// Classifies a file name by its extension into the protocol's search file
// types. Only AUDIO, ARCHIVE, DOC, EXE, IMAGE, VIDEO and CD can come from a
// name; everything else is UNKNOWN.
class FileType {
public:
    FileType() = delete;

    static const char* const typeStr[11];

    // Lower-case extensions with their leading dot.
    static const char* const audio[11];
    static const char* const archive[9];
    static const char* const doc[6];
    static const char* const exe[4];
    static const char* const image[8];
    static const char* const video[11];
    static const char* const cd[1];

    static Search::FileType getType(const std::string& name);
    static std::string getTypeStr(const std::string& name);

private:
    // Fills the extension table from the lists above.
    struct HashInitializer {
        explicit HashInitializer(CHash<Search::FileType>& table);
    };

    // Built on first use, so a look-up from another file's static
    // initialisation never meets an empty table. Read-only afterwards, which
    // makes it safe for the loop and the share thread alike.
    static const CHash<Search::FileType>& hash();
};
