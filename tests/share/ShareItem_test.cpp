/*
 * Checks the folder tree of ShareItem: sizes summed through every ancestor, names unique within a
 * folder, virtual paths built from the root's given name down, and which names can be shared.
 * Children are made with new and handed to AddChild. A removed child is deleted by the test
 * itself.
 */
#include "share/ShareItem.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

Path dir(const std::string& text) {
    return Path(text, Path::TYPE_DIR);
}

ShareItem* fileItem(const std::string& text, uint64_t size) {
    auto* item = new ShareItem(Path(text, Path::TYPE_FILE), std::string());
    item->setSize(size);
    return item;
}

TEST(ShareItem, SizesRunUpTheWholeChainOfAncestors) {
    ShareItem root(dir("/r/"), "Root");
    auto* middle = new ShareItem(dir("/r/m/"), std::string());
    ASSERT_TRUE(root.AddChild(middle));
    ASSERT_TRUE(middle->AddChild(fileItem("/r/m/a.bin", 10)));
    ASSERT_TRUE(middle->AddChild(fileItem("/r/m/b.bin", 5)));
    EXPECT_EQ(15u, middle->size());
    EXPECT_EQ(15u, root.size());

    ShareItem* a = middle->getChild("a.bin");
    // DelChild detaches the child and clears its parent, and the caller frees it. Its 10 bytes
    // leave both middle and root, so 15 falls to 5.
    ASSERT_TRUE(middle->DelChild("a.bin"));
    EXPECT_EQ(nullptr, a->parent());
    delete a;
    EXPECT_EQ(5u, middle->size());
    EXPECT_EQ(5u, root.size());
    EXPECT_FALSE(middle->DelChild("a.bin"));
}

TEST(ShareItem, NamesAreUniqueWithinAFolder) {
    ShareItem root(dir("/r/"), "Root");
    ASSERT_TRUE(root.AddChild(fileItem("/r/x", 1)));
    // AddChild refuses a second "x", so the twin stays in its unique_ptr with no parent, and the
    // root's size stays at the first file's 1.
    std::unique_ptr<ShareItem> twin(fileItem("/r/x", 7));
    EXPECT_FALSE(root.AddChild(twin.get()));
    EXPECT_EQ(1u, root.size());
    EXPECT_EQ(nullptr, twin->parent());
}

TEST(ShareItem, VirtualPathJoinsNamesFromTheRootDown) {
    ShareItem root(dir("/srv/music/"), "My Music");
    auto* album = new ShareItem(dir("/srv/music/album/"), std::string());
    root.AddChild(album);
    album->AddChild(fileItem("/srv/music/album/01 intro.mp3", 1));
    ShareItem* track = album->getChild("01 intro.mp3");
    ASSERT_NE(nullptr, track);
    // The root's virtual path is just its given name, and each level below adds its own name after
    // a '/'.
    EXPECT_EQ("My Music", root.virtualPath());
    EXPECT_EQ("My Music/album/01 intro.mp3", track->virtualPath());
    EXPECT_EQ(&root, track->getRootItem());
    // An empty name falls back to the path's base name, extension kept.
    EXPECT_EQ("01 intro.mp3", track->getName());
}

TEST(ShareItem, OnlyNamesThatTravelUnchangedInXMLAreShareable) {
    struct Case {
        std::string name;
        bool shareable;
    };
    // A name must be non-empty, not "." or "..", and free of control characters, slashes and
    // backslashes. It must be valid UTF-8, with no overlong forms, no surrogates, nothing past
    // U+10FFFF and no U+FFFF. The XML special characters are allowed.
    const Case cases[] = {
        {"plain.txt", true},
        {"Blanks and & < > \" '", true},
        {"\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82", true}, // Cyrillic
        {"emoji \xf0\x9f\x98\x80.png", true},                       // four-byte sequence
        {"", false},
        {".", false},
        {"..", false},
        {"tab\there", false},
        {"line\nbreak", false},
        {"carriage\rreturn", false},
        {"del\x7f", false},
        {"c1 \xc2\x85 control", false},
        {"latin1 \xe9t\xe9", false},         // not UTF-8
        {"overlong \xc0\xaf", false},        // overlong "/"
        {"surrogate \xed\xa0\x80", false},   // UTF-16 surrogate
        {"truncated \xe2\x82", false},
        {"beyond \xf4\x90\x80\x80", false},  // above U+10FFFF
        {"nonchar \xef\xbf\xbf", false},     // U+FFFF
        {"slash/inside", false},
        {"back\\slash", false},
        {std::string("nul\0byte", 8), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.shareable, ShareItem::isShareableName(c.name)) << c.name;
}

} // namespace
