#pragma once

#include <memory>
#include <string>

#include "File.h"
#include "Path.h"

// Opens a shared file for reading the way the scan reaches it, for the
// scan's hash and for every upload alike: a symbolic link on the way is
// followed only when its fully resolved target lies inside the same shared
// folder, and a root that is a single file is never a link itself (a link
// put in place of a shared download would lead anywhere). The path is
// resolved first and the result opened without following any link, so a
// link swapped in meanwhile makes the open fail instead of leading out; and
// only a regular file is opened (File::openResolved), so a FIFO or a device
// node in a shared folder is never opened, not even to be refused.
//
// Any thread; no state. Nothing outside the root is ever opened.
class SharedFileOpener {
public:
    // A folder root's resolved path followed by "/": every file of the
    // root must begin with it. Empty when the folder cannot be resolved.
    static std::string rootPrefix(const Path& aRoot);
    // Whether a resolved path lies inside the folder root of that prefix.
    static bool isInside(const std::string& aResolved, const std::string& aRootPrefix) {
        return !aRootPrefix.empty() && aResolved.compare(0, aRootPrefix.size(), aRootPrefix) == 0;
    }

    // A file of the folder root whose prefix is given; null when it is
    // gone, unreadable, not a regular file or resolves outside the root.
    static std::unique_ptr<File> openInside(const std::string& aRootPrefix, const Path& aFile);
    // A root that is a file: its folders are followed, its own name is not.
    static std::unique_ptr<File> openFileRoot(const Path& aRoot);
    // A file of the root aRoot (a folder, or the file itself).
    static std::unique_ptr<File> open(const Path& aRoot, const Path& aFile);
};
