/*
 * Checks the Text module's UTF-8 handling: utf8ToWc decodes one sequence or returns a negative
 * count of bytes to skip, wcToUtf8 appends an encoding, and toLower folds case with one underscore
 * per rejected sequence. It also checks that the charset conversions hand bytes back unchanged
 * while the system charset is UTF-8. The suite setup runs Text::initialize once before any test.
 * The locale test initializes again under the C locale and then once more, so later tests see the
 * normal state.
 */
#include "Text.h"

#include "support/ScopedEnv.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Placed in the output before each decode; finding it afterwards shows that a rejected sequence
// left the output untouched.
constexpr wchar_t UNTOUCHED = 0x7777;

class TextTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so every test starts from an initialized Text
    // state.
    static void SetUpTestSuite() { Text::initialize(); }
};

} // namespace

// A positive result is the number of bytes consumed. A negative result is minus the number of
// bytes to skip. The overlong two-byte case gives -2, so both bytes go. A lead byte followed by
// 'A' gives -1, so the 'A' is decoded next rather than swallowed. Four-, five- and six-byte forms
// are skipped whole even where valid.
TEST_F(TextTest, Utf8ToWcDecodesOrSaysHowFarToSkip) {
    const struct {
        const char* bytes;
        int result;
        wchar_t code; // UNTOUCHED for rejected sequences
    } cases[] = {
        {"A", 1, L'A'},
        {"\xD0\x96", 2, 0x416},        // Ж
        {"\xE2\x82\xAC", 3, 0x20AC},   // €
        {"\xE0\xA0\x80", 3, 0x800},    // smallest three-byte code point
        {"\xED\x9F\xBF", 3, 0xD7FF},   // just below the surrogates
        {"\xEF\xBF\xBF", 3, 0xFFFF},
        {"\x80", -1, UNTOUCHED},       // continuation byte first
        {"\xC3", -1, UNTOUCHED},       // truncated by the end of the text
        {"\xC3" "A", -1, UNTOUCHED},
        {"\xC0\x80", -2, UNTOUCHED},   // overlong NUL
        {"\xC1\xBF", -2, UNTOUCHED},
        {"\xE2" "A", -1, UNTOUCHED},
        {"\xE2\x82", -2, UNTOUCHED},
        {"\xED\xA0\x80", -3, UNTOUCHED}, // surrogate
        {"\xE0\x80\x80", -3, UNTOUCHED}, // overlong
        {"\xF0\x9F\x98\x80", -4, UNTOUCHED}, // valid, but above U+FFFF
        {"\xF0\x9F\x98\x80\x80", -4, UNTOUCHED},
        {"\xF0" "A", -1, UNTOUCHED},
        {"\xF8\x88\x80\x80\x80\x80", -5, UNTOUCHED},
        {"\xFC\x84\x80\x80\x80\x80\x80", -6, UNTOUCHED},
        {"\xFE\x80", -1, UNTOUCHED},
        {"\xFF", -1, UNTOUCHED},
    };
    for (const auto& c : cases) {
        wchar_t code = UNTOUCHED;
        // PrintToString shows the case's bytes escaped, so a failure names the sequence.
        EXPECT_EQ(Text::utf8ToWc(c.bytes, code), c.result) << testing::PrintToString(c.bytes);
        EXPECT_EQ(code, c.code) << testing::PrintToString(c.bytes);
    }
}

// Covers both sides of each one/two/three-byte limit and both sides of the surrogate gap. Each
// code is then decoded again to prove the encoding is read back with the same length.
TEST_F(TextTest, WcToUtf8RoundTripsEveryLengthBoundary) {
    const struct {
        wchar_t code;
        size_t length;
    } cases[] = {
        {0x41, 1}, {0x7F, 1}, {0x80, 2}, {0x7FF, 2}, {0x800, 3}, {0xD7FF, 3}, {0xE000, 3}, {0xFFFF, 3},
    };
    for (const auto& c : cases) {
        // The leading "x" proves wcToUtf8 appends rather than overwrites; decoding therefore
        // starts one byte in.
        std::string encoded = "x";
        Text::wcToUtf8(c.code, encoded);
        ASSERT_EQ(encoded.size(), 1 + c.length) << c.code;
        wchar_t decoded = 0;
        EXPECT_EQ(Text::utf8ToWc(encoded.c_str() + 1, decoded), int(c.length)) << c.code;
        EXPECT_EQ(decoded, c.code);
    }
}

// Each rejected sequence becomes a single underscore whose width follows utf8ToWc's skip count. An
// embedded NUL is kept, so toLower works on the whole std::string, not up to the first zero.
TEST_F(TextTest, ToLowerMapsLettersAndMarksInvalidSequences) {
    const struct {
        std::string text;
        std::string lower;
    } cases[] = {
        {"Hello, World! 123 ~[]", "hello, world! 123 ~[]"},
        {"ПРИВЕТ Мир", "привет мир"},
        {"ÄÖÜ É", "äöü é"},
        {"a\xF0\x9F\x98\x80" "b", "a_b"}, // above U+FFFF: one "_" for all four bytes
        {"a\x80" "b", "a_b"},
        {"a\xED\xA0\x80" "b", "a_b"},
        {"\xC3", "_"},
        {std::string("a\0B", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Text::toLower(c.text), c.lower) << c.text;
}

TEST_F(TextTest, ToLowerAppendsToTheOutput) {
    std::string out = "keep";
    // toLower returns the output it was given; empty input appends nothing.
    EXPECT_EQ(&Text::toLower("", out), &out);
    EXPECT_EQ(out, "keep");
    Text::toLower("AB", out);
    EXPECT_EQ(out, "keepab");
}

TEST_F(TextTest, ConversionsPassBytesThrough) {
    const std::string notUtf8 = "\xFF\xFE name \xC0\x80";
    std::string scratch;
    EXPECT_EQ(Text::toUtf8(notUtf8), notUtf8);
    EXPECT_EQ(Text::fromUtf8(notUtf8, "CP1251"), notUtf8);
    // The reference returned is the input itself, not scratch, so nothing was converted or copied.
    EXPECT_EQ(&Text::convert(notUtf8, scratch, "CP1251", Text::utf8), &notUtf8);
    EXPECT_EQ(Text::systemCharset, "UTF-8");
}

TEST_F(TextTest, LowerCasesCyrillicUnderTheCLocale) {
    {
        // The inner scope limits LC_ALL=C to the first initialize.
        ScopedEnv cLocale("LC_ALL", "C");
        Text::initialize();
    }
    // Cyrillic must still be lowered after initializing under the C locale.
    EXPECT_EQ(Text::toLower("ЖУРНАЛ Ёлка"), "журнал ёлка");
    // Initializes again with the normal environment so later tests do not inherit the C-locale
    // state.
    Text::initialize();
}
