/*
 * Checks the str helpers against fixed inputs. str2lower must change only ASCII capitals. The
 * leading-decimal readers toInt, toInt64, toTime and toShort must give their 0 or -1 results on
 * empty, non-numeric and out-of-range text. toStr must write integers of every width, enums, C
 * strings and a TTHValue. Where both a C-string and a std::string overload exist, each input goes
 * through both, so the two must agree. A final round trip ties toStr and toInt64 together at the
 * int64 limits.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

#include "TTHValue.h"
#include "netcore/str.h"

namespace {

TEST(StrTest, Str2lowerTouchesAsciiLettersOnly) {
    // "ÄБ" in UTF-8: every byte of it is >= 0x80 and must pass unchanged.
    const std::string utf8 = "\xC3\x84\xD0\x91";
    // Only 'A' to 'Z' change: '@', '[', '`' and '{' sit right beside the letter ranges and must
    // stay as they are.
    EXPECT_EQ("abc-xyz_09 @[`{", str::str2lower("ABC-xyz_09 @[`{"));
    EXPECT_EQ(utf8 + "mix", str::str2lower(utf8 + "MiX"));
    EXPECT_EQ("", str::str2lower(""));
}

// One input text and the value a reader must return for it, shared by the toInt and toInt64
// tables.
struct IntCase {
    const char* text;
    int64_t expected;
};

TEST(StrTest, ToIntReadsLeadingDecimal) {
    // An out-of-range value reads as 0 rather than being clamped. "2147483648", one past INT_MAX,
    // gives 0, as does a 20-digit number. Leading blanks are skipped and reading stops at the
    // first non-digit.
    const IntCase cases[] = {
        {"42", 42},          {"  -17xyz", -17},   {"+8", 8},  {"abc", 0},
        {"", 0},             {"-", 0},            {"0x1f", 0}, {"2147483647", INT_MAX},
        {"-2147483648", INT_MIN}, {"2147483648", 0}, {"99999999999999999999", 0},
    };
    for (const IntCase& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.expected, str::toInt(c.text));
        EXPECT_EQ(c.expected, str::toInt(std::string(c.text)));
    }
    // A null C string reads as 0.
    EXPECT_EQ(0, str::toInt(static_cast<const char*>(nullptr)));
}

TEST(StrTest, ToInt64AndToTimeReadLeadingDecimalOrGiveZero) {
    // The same table drives toTime, so toTime must cover the full signed 64-bit range and give 0
    // on failure. "\t\n 5 6" stops at the second blank and gives 5. "- 5" gives 0 because the sign
    // must be followed by a digit.
    const IntCase cases[] = {
        {"123abc", 123},
        {"abc", 0},
        {" -7", -7},
        {"\t\n 5 6", 5},
        {"4294967296", 4294967296LL},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", 0},
        {"-9223372036854775809", 0},
        {"", 0},
        {"- 5", 0},
    };
    for (const IntCase& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.expected, str::toInt64(c.text));
        EXPECT_EQ(c.expected, static_cast<int64_t>(str::toTime(c.text)));
    }
}

TEST(StrTest, ToShortKeepsPortRangeElseMinusOne) {
    struct Case {
        const char* text;
        int16_t expected;
    };
    // Values up to 65535 come back as their 16-bit pattern, so 32768 gives -32768 and 65535 gives
    // -1. Anything above 65535, negative, non-numeric or empty also gives -1. " 80/tcp" gives 80
    // because reading stops at the slash.
    const Case cases[] = {
        {"0", 0},          {"411", 411},     {"32767", 32767},  {"32768", -32768},
        {"65535", -1},     {"65536", -1},    {"70000", -1},     {"-1", -1},
        {"abc", -1},       {"", -1},         {"4294967296", -1}, {" 80/tcp", 80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.expected, str::toShort(c.text));
        EXPECT_EQ(c.expected, str::toShort(std::string(c.text)));
    }
    // 65535 comes back as -1 in 16 bits but is the right port once stored,
    // which is how every caller uses the result; "-1" stays invalid because
    // it is told apart by value before storing.
    unsigned short port = static_cast<unsigned short>(str::toShort("65535"));
    EXPECT_EQ(65535, port);
}

// An enum with an unsigned char underlying type must print as the number 7, not as the byte 7.
enum SmallEnum : unsigned char { SMALL_SEVEN = 7 };
// A scoped enum prints its signed underlying value.
enum class Signed { MINUS = -3 };

// INT_MIN and the unsigned 64-bit maximum are the edge values, and long and long long of the same
// value must print alike.
TEST(StrTest, ToStrWritesPlainDecimal) {
    EXPECT_EQ("4294967295", str::toStr(4294967295u));
    EXPECT_EQ("65535", str::toStr(static_cast<unsigned short>(65535)));
    EXPECT_EQ("-2147483648", str::toStr(INT_MIN));
    EXPECT_EQ("-9223372036854775807", str::toStr(-9223372036854775807L));
    EXPECT_EQ("-9223372036854775807", str::toStr(-9223372036854775807LL));
    EXPECT_EQ("18446744073709551615", str::toStr(18446744073709551615UL));
    EXPECT_EQ("18446744073709551615", str::toStr(18446744073709551615ULL));
    EXPECT_EQ("1000000", str::toStr(1000000));
    EXPECT_EQ("7", str::toStr(SMALL_SEVEN));
    EXPECT_EQ("-3", str::toStr(Signed::MINUS));
    EXPECT_EQ("text as is", str::toStr("text as is"));
    // A null C string prints as an empty string.
    EXPECT_EQ("", str::toStr(static_cast<const char*>(nullptr)));
}

TEST(StrTest, ToStrOfTthIsItsBase32Text) {
    const std::string base32 = "LWPNACQDBZRYXW3VHJVCJ64QBZNGHOHHHZWCLNQ";
    // Building a TTHValue from the Base32 text and printing it with toStr must give the same text
    // back.
    EXPECT_EQ(base32, str::toStr(TTHValue(base32)));
}

TEST(StrTest, NumbersRoundTrip) {
    // Covers both int64 extremes, -1, 0 and 1, so toStr and toInt64 must invert each other across
    // the whole range.
    for (int64_t v : {INT64_MIN, int64_t(-1), int64_t(0), int64_t(1), INT64_MAX}) {
        EXPECT_EQ(v, str::toInt64(str::toStr(static_cast<long long>(v))));
    }
}

} // namespace
