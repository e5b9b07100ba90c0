/*
 * Tests the base IParser: it returns all given bytes as one CommandBase record pointing at the
 * caller's data, a new record is empty, and its Exception reports "Not whole command".
 */
#include <gtest/gtest.h>

#include "IParser.h"

TEST(IParserTest, RawParserHandsAllBytesOnAsOneRecord) {
    IParser parser("IParser");
    const char data[] = "abcde";
    // A one-byte length comes back unchanged too, so the record spans exactly the length given.
    for (size_t length : {size_t(5), size_t(1)}) {
        IParser::ParsedCommandBase* record = parser.ParseNext(data, length);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->Name(), "CommandBase");
        EXPECT_EQ(record->length, length);
        EXPECT_EQ(record->data, data);
        IParser::Free(record);
    }
}

TEST(IParserTest, NewRecordIsAnEmptyCommandBase) {
    IParser::ParsedCommandBase record;
    EXPECT_EQ(record.Name(), "CommandBase");
    EXPECT_EQ(record.length, 0u);
    EXPECT_EQ(record.data, nullptr);
    // Free is given null as well.
    IParser::Free(nullptr);
}

TEST(IParserTest, ExceptionCarriesNotWholeCommand) {
    IParser::Exception error;
    EXPECT_STREQ(error.what(), "Not whole command");
    const std::exception& asStd = error;
    EXPECT_STREQ(asStd.what(), "Not whole command");
}
