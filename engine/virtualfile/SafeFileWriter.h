#pragma once

#include <string>

// Replaces a small state file so that, whenever the process or the machine
// stops, the file holds either its old or its new content in full: the text
// goes to the name followed by ".new", is synced, and is then renamed over
// the old file, and the folder is synced. Used for the chunk state files and
// the download queue; any thread, no shared state.
class SafeFileWriter {
public:
    static const char* const TEMP_SUFFIX;

    // Throws FileException; the old file then stays as it was and no ".new"
    // file is left behind.
    static void replace(const std::string& aPath, const std::string& aContent);
    // Syncs the folder holding aPath, so that a rename or removal made there
    // survives a crash of the machine. 0, or the errno of a sync that
    // failed (EIO: the rename may be lost with the machine). A folder this
    // user cannot open for reading, or a file system that cannot sync a
    // folder (EINVAL, ENOTSUP, ENOSYS), gives 0: nothing more can be done
    // there. replace ignores the outcome; a caller for which the rename is
    // a step that must hold (a download's final name) looks at it.
    static int syncFolderOf(const std::string& aPath);
};
