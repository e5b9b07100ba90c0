#include "UnreadableFile.h"

#include <cstdio>

#include <unistd.h>

#include "Exception.h"
#include "File.h"
#include "Util.h"
#include "virtualfile/SafeFileWriter.h"

const char* const UnreadableFile::ASIDE_SUFFIX = ".bad";

namespace {

// A file that cannot even be opened cannot be copied: it is kept by a second
// name for its inode instead, which needs no open. Every save of these files
// replaces the name with a new file (a temporary renamed over it), so the
// old inode stays whole at the second name. A file system without hard
// links (or a file another user owns, under protected_hardlinks) has it
// renamed aside. Returns 0 or the errno of the last try.
int keepByName(const std::string& aPath, const std::string& aAside) {
    ::unlink(aAside.c_str()); // what a copy cut short left
    if (::link(aPath.c_str(), aAside.c_str()) == 0)
        return 0;
    if (::rename(aPath.c_str(), aAside.c_str()) == 0)
        return 0;
    return errno;
}

} // namespace

bool UnreadableFile::keepAside(const std::string& aPath, const std::string& aReason,
                               const std::string& aConsequence) {
    const std::string aside = aPath + ASIDE_SUFFIX;
    // An older copy goes first: it may be a second name of this very file
    // (kept by keepByName), which a copy's truncation would empty.
    ::unlink(aside.c_str());
    try {
        File::copyFile(aPath, aside);
    } catch (const Exception& e) {
        const int err = keepByName(aPath, aside);
        if (err != 0) {
            std::fprintf(stderr, "%s cannot be read (%s) and no copy could be kept (%s; %s): %s\n",
                         aPath.c_str(), aReason.c_str(), e.what().c_str(), Util::translateError(err).c_str(),
                         aConsequence.c_str());
            return false;
        }
    }
    std::fprintf(stderr, "%s cannot be read (%s); a copy is kept as %s: %s\n", aPath.c_str(),
                 aReason.c_str(), aside.c_str(), aConsequence.c_str());
    return true;
}

const SimpleXML::Tag* UnreadableFile::readListFile(const std::string& aPath, const std::string& aRootName,
                                                   const std::string& aConsequence, SimpleXML::Tag& aHolder) {
    // A temporary that a stop left of a save cut short is nobody's: no save
    // of the list is queued before it is loaded, and the list itself is
    // the old or the new one in full.
    ::unlink((aPath + SafeFileWriter::TEMP_SUFFIX).c_str());
    if (!File::exists(aPath))
        return nullptr;
    try {
        const std::string text = File(aPath, File::READ, File::OPEN).read();
        SimpleXML::TagReader reader(&aHolder);
        SimpleXMLReader(&reader).fromXML(text);
        if (aHolder.children.size() != 1 || aHolder.children.front()->name != aRootName)
            throw SimpleXMLException("No " + aRootName + " root");
    } catch (const Exception& e) {
        // Kept before the next save replaces it.
        keepAside(aPath, e.what(), aConsequence);
        return nullptr;
    }
    return aHolder.children.front().get();
}
