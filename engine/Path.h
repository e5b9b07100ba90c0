#pragma once

#include <string>

// A file-system path that knows whether it names a folder or a file. Built
// from text, it is kept in one normal form: forward slashes, a leading "/",
// and a final "/" exactly for folders (and mount points). That lets paths be
// compared, joined and taken apart as plain strings. Doubled slashes, "." and
// ".." are not resolved.
class Path {
public:
    enum Type { TYPE_DIR = 0, TYPE_FILE = 1, TYPE_MOUNT_POINT = 2 };

    static const char* const TypeStr[3];

    // Empty texts, not normalised.
    explicit Path(Type aType);
    Path(const std::string& aPath, Type aType);
    virtual ~Path();

    Path(const Path&) = default;
    Path& operator=(const Path&) = default;

    Type type() const { return kind; }
    std::string typeStr() const;
    const std::string& internalPath() const { return internal; }
    const std::string& nativePath() const { return native; }
    bool empty() const { return internal.empty(); }

    bool operator==(const Path& other) const { return internal == other.internal; }
    bool operator!=(const Path& other) const { return !(*this == other); }
    bool operator<(const Path& other) const { return internal < other.internal; }

    // Both act on TYPE_DIR only and leave any other kind unchanged.
    void appendSubDir(const std::string& name);
    void appendFileName(const std::string& name);

    std::string baseName(bool keepExtension = true) const;
    // Without the dot; empty for folders and for names without a dot.
    std::string Ext() const;
    // Strictly below this folder; never true for files or for the path itself.
    bool contains(const Path& other) const;
    Path parent() const;

    static std::string getFileName(const std::string& text);

private:
    bool isFolderKind() const { return kind != TYPE_FILE; }
    void normalize();
    std::string getLastComponent() const;
    void syncNative() { native = internal; }

    Type kind;
    std::string internal;
    std::string native;
};
