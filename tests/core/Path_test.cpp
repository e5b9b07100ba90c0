/*
 * Checks the Path value type through its public behaviour: how constructor text plus a type
 * becomes one normal internal string, how folders grow, how a path splits into base name,
 * extension and parent, when one path contains another, and how paths compare. Most tests run a
 * table of cases in a loop, each wrapped in SCOPED_TRACE so that a failure names the input text
 * and its type. The static getFileName helper is checked on raw strings, with no Path built.
 */
#include <gtest/gtest.h>

#include <string>

#include "Path.h"

namespace {

// One row of the normal-form table: the input text, the type it is built as, and the internal text
// expected from it.
struct NormalCase {
    const char* text;
    Path::Type type;
    const char* expected;
};

TEST(PathTest, NormalForm) {
    // Backslashes become slashes and a leading slash is added, so "music\\rock\\song.mp3" gives
    // "/music/rock/song.mp3". Folders and mount points end in exactly one slash, and files lose
    // trailing slashes. An empty or root-only file is empty, while an empty folder is "/". Dot
    // segments and a doubled leading slash are kept as written, so nothing is resolved.
    const NormalCase cases[] = {
        {"", Path::TYPE_DIR, "/"},
        {"", Path::TYPE_MOUNT_POINT, "/"},
        {"", Path::TYPE_FILE, ""},
        {"/", Path::TYPE_FILE, ""},
        {"music\\rock\\song.mp3", Path::TYPE_FILE, "/music/rock/song.mp3"},
        {"C:\\Share", Path::TYPE_DIR, "/C:/Share/"},
        {"/a/b.txt///", Path::TYPE_FILE, "/a/b.txt"},
        {"/a/b", Path::TYPE_DIR, "/a/b/"},
        {"a/b/", Path::TYPE_DIR, "/a/b/"},
        {"/a/b", Path::TYPE_MOUNT_POINT, "/a/b/"},
        {"//a/./b/../c", Path::TYPE_DIR, "//a/./b/../c/"},
        {"\\", Path::TYPE_DIR, "/"},
    };
    for (const NormalCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "'" << c.text << "' as " << Path::TypeStr[c.type]);
        Path p(c.text, c.type);
        EXPECT_EQ(c.expected, p.internalPath());
        // For every row the native text is expected to equal the internal text.
        EXPECT_EQ(p.internalPath(), p.nativePath());
        EXPECT_EQ(c.type, p.type());
        // empty() follows the normalised text, not the input, so "" built as a folder is not
        // empty.
        EXPECT_EQ(std::string(c.expected).empty(), p.empty());
    }
}

TEST(PathTest, KindOnlyConstructorLeavesTextEmpty) {
    // A type-only construction leaves the text empty even for a folder, unlike building "" as a
    // folder, which gives "/".
    Path p(Path::TYPE_DIR);
    EXPECT_TRUE(p.empty());
    EXPECT_EQ("", p.nativePath());
    EXPECT_EQ("Folder", p.typeStr());
    EXPECT_EQ("File", Path(Path::TYPE_FILE).typeStr());
    EXPECT_EQ("MountPoint", Path(Path::TYPE_MOUNT_POINT).typeStr());
}

// Appending a file name turns a folder into a file, so the type changes along with the text.
TEST(PathTest, AppendOnFolderOnly) {
    Path dir("/share", Path::TYPE_DIR);
    dir.appendSubDir("sub");
    EXPECT_EQ("/share/sub/", dir.internalPath());
    EXPECT_EQ("/share/sub/", dir.nativePath());
    EXPECT_EQ(Path::TYPE_DIR, dir.type());

    dir.appendFileName("a.txt");
    EXPECT_EQ("/share/sub/a.txt", dir.internalPath());
    EXPECT_EQ("/share/sub/a.txt", dir.nativePath());
    EXPECT_EQ(Path::TYPE_FILE, dir.type());

    // Once the path is a file, both appends must do nothing, so the changed copy still equals dir.
    Path file = dir;
    file.appendSubDir("x");
    file.appendFileName("y");
    EXPECT_EQ(dir, file);
    EXPECT_EQ(Path::TYPE_FILE, file.type());

    // A mount point ignores both appends and keeps its type.
    Path mount("/mnt", Path::TYPE_MOUNT_POINT);
    mount.appendSubDir("x");
    mount.appendFileName("y");
    EXPECT_EQ("/mnt/", mount.internalPath());
    EXPECT_EQ(Path::TYPE_MOUNT_POINT, mount.type());
}

// Expected parts for each row: base name with and without extension, the extension alone, and the
// parent's internal text.
struct PartsCase {
    const char* text;
    Path::Type type;
    const char* baseKeep;
    const char* baseNoExt;
    const char* ext;
    const char* parent;
};

TEST(PathTest, BaseNameExtAndParent) {
    // The extension is what follows the last dot of a file's base name. ".bashrc" has an empty
    // stem and extension "bashrc"; "trailing." has stem "trailing" and no extension. A folder's
    // own name is never split ("b.c" keeps its dot). The parent of the root and of an empty file
    // is "/".
    const PartsCase cases[] = {
        {"/a/b/movie.part1.avi", Path::TYPE_FILE, "movie.part1.avi", "movie.part1", "avi", "/a/b/"},
        {"/a.d/README", Path::TYPE_FILE, "README", "README", "", "/a.d/"},
        {"/.bashrc", Path::TYPE_FILE, ".bashrc", "", "bashrc", "/"},
        {"/x/trailing.", Path::TYPE_FILE, "trailing.", "trailing", "", "/x/"},
        {"/a/b.c/", Path::TYPE_DIR, "b.c", "b.c", "", "/a/"},
        {"/top/", Path::TYPE_DIR, "top", "top", "", "/"},
        {"/", Path::TYPE_DIR, "", "", "", "/"},
        {"/mnt/disk", Path::TYPE_MOUNT_POINT, "disk", "disk", "", "/mnt/"},
        {"", Path::TYPE_FILE, "", "", "", "/"},
    };
    for (const PartsCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "'" << c.text << "' as " << Path::TypeStr[c.type]);
        Path p(c.text, c.type);
        EXPECT_EQ(c.baseKeep, p.baseName(true));
        EXPECT_EQ(c.baseNoExt, p.baseName(false));
        EXPECT_EQ(c.ext, p.Ext());
        Path parent = p.parent();
        EXPECT_EQ(c.parent, parent.internalPath());
        // Whatever the input type, parent() returns a folder.
        EXPECT_EQ(Path::TYPE_DIR, parent.type());
    }
}

// Only paths strictly below a folder count: the folder itself, a sibling sharing the text prefix
// ("/share/musical/") and an ancestor are all rejected.
TEST(PathTest, ContainsOnlyStrictDescendantsOfFolders) {
    const Path folder("/share/music", Path::TYPE_DIR);
    struct Case {
        Path other;
        bool contained;
    };
    const Case cases[] = {
        {Path("/share/music/a.mp3", Path::TYPE_FILE), true},
        {Path("/share/music/rock/", Path::TYPE_DIR), true},
        {Path("/share/music/", Path::TYPE_DIR), false},
        {Path("/share/musical/", Path::TYPE_DIR), false},
        {Path("/share/music2.mp3", Path::TYPE_FILE), false},
        {Path("/share/", Path::TYPE_DIR), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.other.internalPath());
        EXPECT_EQ(c.contained, folder.contains(c.other));
    }
    // An empty folder normalises to "/", so it contains any absolute path. A file contains
    // nothing, even where the text prefix matches.
    EXPECT_TRUE(Path("", Path::TYPE_DIR).contains(folder));
    EXPECT_FALSE(Path("/share/music", Path::TYPE_FILE).contains(Path("/share/music/x", Path::TYPE_FILE)));
}

// Equality and order follow the normalised internal text, so the backslash and slash forms of one
// file are equal, and "/a/" sorts before "/b" whatever the types.
TEST(PathTest, ComparesByInternalText) {
    EXPECT_EQ(Path("a\\b", Path::TYPE_FILE), Path("/a/b", Path::TYPE_FILE));
    EXPECT_TRUE(Path("/a/", Path::TYPE_DIR) < Path("/b", Path::TYPE_FILE));
    EXPECT_FALSE(Path("/b", Path::TYPE_FILE) < Path("/a/", Path::TYPE_DIR));
    // Folder and file of the same name differ by the final "/".
    EXPECT_NE(Path("/a", Path::TYPE_DIR), Path("/a", Path::TYPE_FILE));
}

// The text after the last "/" wins if there is one, otherwise the text after the last "\\". So
// "a/b\\c" yields "b\\c", and a trailing slash yields an empty name.
TEST(PathTest, GetFileNamePrefersSlashThenBackslash) {
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"/a/b/c.txt", "c.txt"}, {"C:\\dir\\f.avi", "f.avi"}, {"a\\b/c", "c"},
        {"a/b\\c", "b\\c"},      {"plain", "plain"},          {"/dir/", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.expected, Path::getFileName(c.text));
    }
}

} // namespace
