#pragma once

#include <string>

#include "SimpleXML.h"

// What the engine does with one of its own files that exists but cannot be
// read back ("conf.xml", "share.xml", "downloads.xml", a chunk state file):
// it keeps a copy beside it under the name followed by ".bad" before anything
// can replace it, and says so on stderr, so that the user's settings, share
// and queue are never lost without a word. Any thread; no shared state.
class UnreadableFile {
public:
    static const char* const ASIDE_SUFFIX; // ".bad"

    // Copies aPath to aPath + ASIDE_SUFFIX (replacing an older copy) and
    // writes one line naming the file, the reason and what happens next to
    // stderr. A file that cannot be opened to be copied gets that name as a
    // hard link instead (renamed there where no link can be made), so that
    // the next save, which renames a new file over aPath, leaves it whole.
    // False when nothing could be kept; the line says so.
    static bool keepAside(const std::string& aPath, const std::string& aReason,
                          const std::string& aConsequence);

    // Reads the XML list file aPath into aHolder and returns its one root
    // element, which must be named aRootName. Null when the file is missing,
    // or when it cannot be read or parsed: then it is kept aside first. The
    // temporary of a save cut short (aPath followed by ".new") is removed.
    static const SimpleXML::Tag* readListFile(const std::string& aPath, const std::string& aRootName,
                                              const std::string& aConsequence, SimpleXML::Tag& aHolder);
};
