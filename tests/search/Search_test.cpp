/*
 * Checks the NMDC $Search text a Search builds, that a copy keeps its fields, that DCParser reads
 * the text back, and how file type names map to numbers. active gives a search that answers to a
 * fixed address and port, so only the pattern, file type and size restriction change from case to
 * case.
 */
#include <gtest/gtest.h>

#include <string>

#include "DCParser.h"
#include "search/Search.h"

namespace {

const std::string BASE32 = "LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ";

Search active(const std::string& pattern, Search::FileType type) {
    Search search;
    search.setType(Search::ACTIVE);
    search.setIp("10.0.0.1");
    search.setPort(412);
    search.setFileType(type);
    search.setSearchString(pattern);
    return search;
}

TEST(SearchTest, Texts) {
    // A passive search puts "Hub:" and its nick where the address goes, and a TTH search writes
    // its hash after "TTH:" under file type 9.
    Search passiveTTH;
    passiveTTH.setNick("me");
    passiveTTH.setFileType(Search::TYPE_TTH);
    passiveTTH.setSearchString(BASE32);
    Search lower = active("x", Search::TYPE_ANY);
    lower.setRestriction("LOWER", 1000);
    Search bigger = active("x", Search::TYPE_ANY);
    bigger.setRestriction("BIGGER", 1000);
    Search other = active("x", Search::TYPE_ANY);
    other.setRestriction("whatever", 5000000000ULL);

    // After the address come: size-restricted (T/F), at-most (T/F), the size limit, the file type
    // number and the pattern. A blank becomes '$', and each '$', '|' and '&' becomes '_'. Only
    // "LOWER" sets at-most, while "BIGGER" and any other text give at-least. A limit past 32 bits,
    // such as 5000000000, is written in full. A default Search is passive with an empty nick, file
    // type 1 and an empty pattern. Each character with no cp1251 form becomes one '_'.
    const struct {
        const char* what;
        Search search;
        std::string expected;
    } cases[] = {
        {"default", Search(), "$Search Hub: F?F?0?1?|"},
        {"active, blank as $", active("a b", Search::TYPE_VIDEO), "$Search 10.0.0.1:412 F?F?0?7?a$b|"},
        {"NMDC bytes replaced", active("x$y|z&w", Search::TYPE_ANY), "$Search 10.0.0.1:412 F?F?0?1?x_y_z_w|"},
        {"passive TTH", passiveTTH, "$Search Hub:me F?F?0?9?TTH:" + BASE32 + "|"},
        {"at most", lower, "$Search 10.0.0.1:412 T?T?1000?1?x|"},
        {"at least", bigger, "$Search 10.0.0.1:412 T?F?1000?1?x|"},
        {"any other restriction", other, "$Search 10.0.0.1:412 T?F?5000000000?1?x|"},
        {"cp1251", active("\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 1", Search::TYPE_ANY),
         "$Search 10.0.0.1:412 F?F?0?1?\xcf\xf0\xe8\xe2\xe5\xf2$1|"},
        {"not in cp1251", active("\xe6\x97\xa5x\xff", Search::TYPE_ANY), "$Search 10.0.0.1:412 F?F?0?1?_x_|"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.search.toString(), c.expected) << c.what;
}

TEST(SearchTest, CopyKeepsEveryField) {
    Search original = active("a b", Search::TYPE_AUDIO);
    original.setRestriction("LOWER", 7);
    const Search copy(original);
    EXPECT_EQ(copy.toString(), original.toString());
    EXPECT_EQ(copy.getSearhString(), "a b");
    EXPECT_EQ(copy.getType(), Search::ACTIVE);
    EXPECT_EQ(copy.getFileType(), Search::TYPE_AUDIO);
}

TEST(SearchTest, TextReadsBackThroughTheParser) {
    const std::string text = active("foo bar", Search::TYPE_DOC).toString();
    DCParser parser;
    IParser::ParsedCommandBase* record = parser.ParseNext(text.data(), text.size());
    auto* search = dynamic_cast<DCParser::SearchCommand*>(record);
    ASSERT_NE(search, nullptr);
    EXPECT_EQ(search->length, text.size());
    EXPECT_EQ(search->passive, 0);
    EXPECT_EQ(search->searcherAddress.toStr(true), "10.0.0.1:412");
    EXPECT_EQ(search->fileType, Search::TYPE_DOC);
    // The parser hands the pattern back as written, with its blank still a '$'.
    EXPECT_EQ(search->pattern, "foo$bar");
    IParser::Free(record);
}

TEST(SearchTest, StringToFileType) {
    // Each name in FileTypeStr maps back to its own index. Matching is case-sensitive, so "video"
    // and the empty string give TYPE_UNKNOWN.
    for (int i = 0; i < Search::FILE_TYPE_COUNT; ++i)
        EXPECT_EQ(Search::StringToFileType(Search::FileTypeStr[i]), i);
    EXPECT_EQ(Search::StringToFileType("VIDEO"), Search::TYPE_VIDEO);
    EXPECT_EQ(Search::StringToFileType("video"), Search::TYPE_UNKNOWN);
    EXPECT_EQ(Search::StringToFileType(""), Search::TYPE_UNKNOWN);
    EXPECT_STREQ(Search::FileTypeStr[Search::TYPE_CD], "CD");
}

} // namespace
