#include "UnreadableFile.h"

#include <cstdio>

#include "Exception.h"
#include "File.h"

const char* const UnreadableFile::ASIDE_SUFFIX = ".bad";

bool UnreadableFile::keepAside(const std::string& aPath, const std::string& aReason,
                               const std::string& aConsequence) {
    const std::string aside = aPath + ASIDE_SUFFIX;
    try {
        File::copyFile(aPath, aside);
    } catch (const Exception& e) {
        std::fprintf(stderr, "%s cannot be read (%s) and no copy could be kept (%s): %s\n",
                     aPath.c_str(), aReason.c_str(), e.what().c_str(), aConsequence.c_str());
        return false;
    }
    std::fprintf(stderr, "%s cannot be read (%s); a copy is kept as %s: %s\n", aPath.c_str(),
                 aReason.c_str(), aside.c_str(), aConsequence.c_str());
    return true;
}
