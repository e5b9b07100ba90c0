/*
 * Checks how a SearchResult is written as an NMDC $SR reply and read back by DCParser, how its
 * display name comes from the result name, and what a new result holds. fileResult and
 * folderResult build the two kinds of reply with fixed numbers, so each expected text can be spelt
 * out.
 */
#include <gtest/gtest.h>

#include <string>

#include "DCParser.h"
#include "search/SearchResult.h"

namespace {

const std::string BASE32 = "LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ";

SearchResult fileResult(const std::string& name) {
    SearchResult result;
    result.setType(Path::TYPE_FILE);
    result.setSize(4096);
    result.setTTH(TTHValue(BASE32));
    result.setFreeSlots(10);
    result.setSlots(30);
    result.setResultName(name);
    return result;
}

SearchResult folderResult(const std::string& name) {
    SearchResult result;
    result.setType(Path::TYPE_DIR);
    result.setFreeSlots(2);
    result.setSlots(5);
    result.setResultName(name);
    return result;
}

TEST(SearchResultTest, SRTexts) {
    // A file reply is nick, result name, 0x05, size, a blank, free/total slots, 0x05, then TTH:
    // and the hash, then the hub address in brackets. A folder reply puts a blank and the slots
    // straight after the name, and the hub name where the hash would be. A searcher nick follows
    // after one more 0x05, and '|' ends each reply. '|' and '$' in names become &#124; and &#36;,
    // and a UTF-8 name is written in cp1251.
    const struct {
        const char* what;
        std::string text;
        std::string expected;
    } cases[] = {
        {"file", fileResult("dir\\file.avi").toSR("me", "Hub", "1.2.3.4:411", ""),
         "$SR me dir\\file.avi\x05" "4096 10/30\x05TTH:" + BASE32 + " (1.2.3.4:411)|"},
        {"file to a passive searcher", fileResult("f").toSR("me", "Hub", "1.2.3.4:411", "alice"),
         "$SR me f\x05" "4096 10/30\x05TTH:" + BASE32 + " (1.2.3.4:411)\x05" "alice|"},
        {"folder", folderResult("my dir").toSR("me", "The Hub", "1.2.3.4:411", ""),
         "$SR me my dir 2/5\x05The Hub (1.2.3.4:411)|"},
        {"NMDC bytes escaped", folderResult("a|b$c").toSR("me", "H$|", "h:1", ""),
         "$SR me a&#124;b&#36;c 2/5\x05H&#36;&#124; (h:1)|"},
        {"cp1251", folderResult("\xd0\x9f\xd0\xb0\xd0\xbf\xd0\xba\xd0\xb0").toSR("me", "H", "h:1", ""),
         "$SR me \xcf\xe0\xef\xea\xe0 2/5\x05H (h:1)|"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.text, c.expected) << c.what;
}

TEST(SearchResultTest, NameIsTheLastComponent) {
    SearchResult result;
    result.setResultName("dir\\sub\\file.avi");
    EXPECT_EQ(result.getName(), "file.avi");
    EXPECT_EQ(result.getResultName(), "dir\\sub\\file.avi");
    // When the text holds a '/', the name is what follows the last '/', even if a backslash comes
    // later, so "a/b\c" gives "b\c". With only backslashes the name follows the last one, and with
    // neither separator it is the whole text.
    result.setResultName("a/b\\c");
    EXPECT_EQ(result.getName(), "b\\c");
    result.setResultName("plain");
    EXPECT_EQ(result.getName(), "plain");
}

TEST(SearchResultTest, NewResultIsEmpty) {
    const SearchResult result;
    // A default result has no valid TTH, is not marked valid, has size 0, and has empty name and
    // type text.
    EXPECT_FALSE(result.getTTH().Valid());
    EXPECT_FALSE(result.getValid());
    EXPECT_EQ(result.getSize(), 0);
    EXPECT_TRUE(result.getResultName().empty());
    EXPECT_TRUE(result.getTypeStr().empty());
}

TEST(SearchResultTest, SRReadsBackThroughTheParser) {
    const std::string file = fileResult("dir\\my file.avi").toSR("me", "Hub", "1.2.3.4:411", "alice");
    const std::string folder = folderResult("my dir").toSR("me", "Hub", "1.2.3.4:411", "");
    DCParser parser;

    IParser::ParsedCommandBase* record = parser.ParseNext(file.data(), file.size());
    auto* sr = dynamic_cast<DCParser::SRCommand*>(record);
    ASSERT_NE(sr, nullptr);
    // A length equal to the text size shows the parser took the whole reply, closing '|' included,
    // as one command.
    EXPECT_EQ(sr->length, file.size());
    EXPECT_EQ(sr->type, Path::TYPE_FILE);
    EXPECT_EQ(sr->resultName, "dir\\my file.avi");
    EXPECT_EQ(sr->fileSize, 4096);
    EXPECT_EQ(sr->freeSlots, 10);
    EXPECT_EQ(sr->slots, 30);
    EXPECT_EQ(sr->tthText, BASE32);
    EXPECT_EQ(sr->answerNick, "me");
    EXPECT_EQ(sr->searchingNick, "alice");
    IParser::Free(record);

    record = parser.ParseNext(folder.data(), folder.size());
    sr = dynamic_cast<DCParser::SRCommand*>(record);
    ASSERT_NE(sr, nullptr);
    EXPECT_EQ(sr->type, Path::TYPE_DIR);
    EXPECT_EQ(sr->resultName, "my dir");
    EXPECT_EQ(sr->slots, 5);
    // A folder reply carries no hash, so the parsed TTH text is empty.
    EXPECT_TRUE(sr->tthText.empty());
    IParser::Free(record);
}

} // namespace
