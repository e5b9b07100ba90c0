/*
 * Keeps a path in one internal form: forward slashes, a leading '/', and a trailing '/' only for
 * folder kinds. normalize builds that form from constructor input, and the append methods extend
 * it, each followed by syncNative. The name, extension, parent and containment queries rely on
 * that form.
 */
#include "Path.h"

#include <algorithm>

const char* const Path::TypeStr[3] = {"Folder", "File", "MountPoint"};

Path::Path(Type aType) : kind(aType) {}

Path::Path(const std::string& aPath, Type aType) : kind(aType), internal(aPath) {
    normalize();
}

Path::~Path() = default;

void Path::normalize() {
    if (isFolderKind() && internal.empty())
        internal = "/";
    std::replace(internal.begin(), internal.end(), '\\', '/');
    if (internal.empty() || internal[0] != '/')
        internal.insert(internal.begin(), '/');
    if (isFolderKind()) {
        if (internal.back() != '/')
            internal += '/';
    } else {
        // A file given as "" or "/" ends up empty here, which empty() reports.
        while (!internal.empty() && internal.back() == '/')
            internal.pop_back();
    }
    syncNative();
}

std::string Path::typeStr() const {
    return TypeStr[kind];
}

void Path::appendSubDir(const std::string& name) {
    // Only a TYPE_DIR path takes a child. The name is appended as given, without normalizing.
    if (kind != TYPE_DIR)
        return;
    internal += name;
    internal += '/';
    syncNative();
}

void Path::appendFileName(const std::string& name) {
    if (kind != TYPE_DIR)
        return;
    internal += name;
    kind = TYPE_FILE;
    syncNative();
}

std::string Path::baseName(bool keepExtension) const {
    if (isFolderKind()) {
        if (internal.size() < 2)
            return std::string();
        std::string::size_type end = internal.size() - 1;
        // Searching from before the trailing slash: for "/a/b/", end is 4 and slash is 2, which
        // gives "b".
        std::string::size_type slash = internal.rfind('/', end - 1);
        std::string::size_type begin = (slash == std::string::npos) ? 0 : slash + 1;
        return internal.substr(begin, end - begin);
    }
    std::string name = getLastComponent();
    if (!keepExtension) {
        // Only the last dot is cut, so "a.tar.gz" gives "a.tar".
        std::string::size_type dot = name.rfind('.');
        if (dot != std::string::npos)
            name.erase(dot);
    }
    return name;
}

std::string Path::Ext() const {
    if (isFolderKind())
        return std::string();
    std::string name = getLastComponent();
    std::string::size_type dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

std::string Path::getLastComponent() const {
    std::string::size_type slash = internal.rfind('/');
    return slash == std::string::npos ? internal : internal.substr(slash + 1);
}

bool Path::contains(const Path& other) const {
    if (!isFolderKind())
        return false;
    // Other must be strictly longer, so a folder does not contain itself. The trailing slash keeps
    // "/a/" from matching "/ab/".
    return internal.size() < other.internal.size() &&
           other.internal.compare(0, internal.size(), internal) == 0;
}

Path Path::parent() const {
    std::string text = internal;
    // For "/a/b/" the text becomes "/a/b", so the parent is "/a", normalized as a folder. The
    // root's parent is the root.
    if (isFolderKind() && !text.empty() && text.back() == '/')
        text.pop_back();
    std::string::size_type slash = text.rfind('/');
    return Path(slash == std::string::npos ? std::string() : text.substr(0, slash), TYPE_DIR);
}

// Works on raw text: a backslash counts only when there is no '/'.
std::string Path::getFileName(const std::string& text) {
    std::string::size_type pos = text.rfind('/');
    if (pos == std::string::npos)
        pos = text.rfind('\\');
    return pos == std::string::npos ? text : text.substr(pos + 1);
}
