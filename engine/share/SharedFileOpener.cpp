/*
 * Resolves the root and the requested file to real paths, checks the file against the root's
 * resolved prefix, and opens only the resolved path. A failed open becomes null with errno set.
 * open sends a single-file root to openFileRoot, and a folder root to rootPrefix and then
 * openInside.
 */
#include "share/SharedFileOpener.h"

#include "FileException.h"

#include <cerrno>

namespace {

// The path without the "/" a folder path ends in.
std::string withoutFinalSlash(const std::string& path) {
    // The size check keeps "/" itself whole: "/" stays "/", while "/a/" becomes "/a" before
    // realPath.
    if (path.size() > 1 && path.back() == '/')
        return path.substr(0, path.size() - 1);
    return path;
}

std::unique_ptr<File> openResolvedOrNull(const std::string& aResolved) {
    try {
        return File::openResolved(aResolved);
    } catch (const FileException& e) {
        // The scan tells a failing disk (EIO) from a file that is gone.
        errno = e.errCode();
        return nullptr;
    }
}

} // namespace

std::string SharedFileOpener::rootPrefix(const Path& aRoot) {
    const std::string real = File::realPath(withoutFinalSlash(aRoot.nativePath()));
    if (real.empty())
        return real;
    // The slash ends the prefix on a folder boundary, so the prefix "/srv/a/" cannot match
    // "/srv/ab/x".
    return real.back() == '/' ? real : real + "/";
}

std::unique_ptr<File> SharedFileOpener::openInside(const std::string& aRootPrefix,
                                                   const Path& aFile) {
    const std::string resolved = File::realPath(aFile.nativePath());
    if (resolved.empty() || !isInside(resolved, aRootPrefix))
        return nullptr;
    return openResolvedOrNull(resolved);
}

std::unique_ptr<File> SharedFileOpener::openFileRoot(const Path& aRoot) {
    // Only the parent folder is resolved. The base name is appended unresolved, so realPath never
    // follows a link that stands as the root's own name.
    const std::string folder = File::realPath(withoutFinalSlash(aRoot.parent().nativePath()));
    if (folder.empty())
        return nullptr;
    return openResolvedOrNull((folder.back() == '/' ? folder : folder + "/") +
                              aRoot.baseName(true));
}

std::unique_ptr<File> SharedFileOpener::open(const Path& aRoot, const Path& aFile) {
    if (aRoot.type() == Path::TYPE_FILE)
        return aRoot == aFile ? openFileRoot(aRoot) : nullptr;
    return openInside(rootPrefix(aRoot), aFile);
}
