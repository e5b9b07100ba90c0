/*
 * Checks FileType::getType, which classifies a name by the text after its last dot,
 * case-insensitively, and typeStr and getTypeStr, which name a type. A dot in a folder part, a
 * trailing dot, or an unlisted final extension such as "tar" or "part" gives TYPE_UNKNOWN. ".mp4"
 * with no stem still counts as video.
 */
#include <gtest/gtest.h>

#include <string>

#include "FileType.h"

namespace {

TEST(FileTypeTest, GetTypeByLastExtension) {
    struct Case {
        const char* name;
        Search::FileType expected;
    };
    const Case cases[] = {
        {"song.mp3", Search::TYPE_AUDIO},
        {"/music/Track.FLAC", Search::TYPE_AUDIO},
        {"backup.tar.gz", Search::TYPE_ARCHIVE},
        {"x.Z", Search::TYPE_ARCHIVE},
        {"paper.pdf", Search::TYPE_DOC},
        {"setup.exe", Search::TYPE_EXE},
        {"photo.JPEG", Search::TYPE_IMAGE},
        {"MOVIE.MKV", Search::TYPE_VIDEO},
        {"clip.f4v", Search::TYPE_VIDEO},
        {"disc.iso", Search::TYPE_CD},
        {"README", Search::TYPE_UNKNOWN},
        {"", Search::TYPE_UNKNOWN},
        {"dir.avi/file", Search::TYPE_UNKNOWN},
        {"name.", Search::TYPE_UNKNOWN},
        {"archive.tar", Search::TYPE_UNKNOWN},
        {"movie.avi.part", Search::TYPE_UNKNOWN},
        {".mp4", Search::TYPE_VIDEO},
        {"\xD0\xBF\xD0\xB5\xD1\x81\xD0\xBD\xD1\x8F.MP3", Search::TYPE_AUDIO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, FileType::getType(c.name));
    }
}

// Each extension is appended directly to "file", so a listed extension must include its dot; "mp3"
// alone would give "filemp3", which is unknown.
TEST(FileTypeTest, EveryListedExtensionMapsToItsType) {
    struct List {
        const char* const* exts;
        size_t count;
        Search::FileType type;
    };
    const List lists[] = {
        {FileType::audio, 11, Search::TYPE_AUDIO},  {FileType::archive, 9, Search::TYPE_ARCHIVE},
        {FileType::doc, 6, Search::TYPE_DOC},       {FileType::exe, 4, Search::TYPE_EXE},
        {FileType::image, 8, Search::TYPE_IMAGE},   {FileType::video, 11, Search::TYPE_VIDEO},
        {FileType::cd, 1, Search::TYPE_CD},
    };
    size_t total = 0;
    for (const List& list : lists) {
        for (size_t i = 0; i < list.count; ++i, ++total) {
            SCOPED_TRACE(list.exts[i]);
            EXPECT_EQ(list.type, FileType::getType(std::string("file") + list.exts[i]));
        }
    }
    // 11+9+6+4+8+11+1 = 50.
    EXPECT_EQ(50u, total);
}

// typeStr is indexed by the Search::FileType value, so its entries must follow the enum's order.
TEST(FileTypeTest, TypeStrNamesFollowEnumOrder) {
    EXPECT_STREQ("UNKNOWN", FileType::typeStr[Search::TYPE_UNKNOWN]);
    EXPECT_STREQ("ANY", FileType::typeStr[Search::TYPE_ANY]);
    EXPECT_STREQ("FOLDER", FileType::typeStr[Search::TYPE_FOLDER]);
    EXPECT_STREQ("TTH", FileType::typeStr[Search::TYPE_TTH]);
    EXPECT_STREQ("CD", FileType::typeStr[Search::TYPE_CD]);
    // getTypeStr gives the typeStr name of getType's result.
    EXPECT_EQ("CD", FileType::getTypeStr("image.iso"));
    EXPECT_EQ("VIDEO", FileType::getTypeStr("a.Avi"));
    EXPECT_EQ("UNKNOWN", FileType::getTypeStr("noext"));
}

} // namespace
