/*
 * Checks NmdcCharset's conversion between UTF-8 and cp1251 in both directions: ordinary and empty
 * text, characters with no counterpart, broken UTF-8 and a long text.
 */
#include <gtest/gtest.h>

#include <string>

#include "NmdcCharset.h"

namespace {

TEST(NmdcCharsetTest, ConvertsBothWays) {
    const std::string utf8 = "Ab \xd0\x81\xd1\x91 \xd0\x96";  // "Ab Ёё Ж"
    const std::string cp1251 = "Ab \xa8\xb8 \xc6";
    EXPECT_EQ(NmdcCharset::fromUtf8(utf8), cp1251);
    EXPECT_EQ(NmdcCharset::toUtf8(cp1251), utf8);
    EXPECT_EQ(NmdcCharset::fromUtf8(""), "");
}

TEST(NmdcCharsetTest, UnconvertibleCharactersBecomeOneUnderscore) {
    // Each character cp1251 lacks, and each broken or cut-short sequence, must become one
    // underscore. An embedded NUL, kept by giving std::string its length, must pass through.
    const struct {
        std::string in;
        std::string out;
    } toCp1251[] = {
        {"\xe6\x97\xa5\xe6\x9c\xac", "__"},   // two CJK characters
        {"a\xf0\x9f\x98\x80z", "a_z"},        // a four-byte character
        {"a\xffz", "a_z"},                    // not UTF-8
        {"a\xd0", "a_"},                      // cut short at the end
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : toCp1251)
        EXPECT_EQ(NmdcCharset::fromUtf8(c.in), c.out);
    // 0x98 has no character in cp1251.
    EXPECT_EQ(NmdcCharset::toUtf8("a\x98z"), "a_z");
}

TEST(NmdcCharsetTest, LongTextsConvertWhole) {
    std::string utf8;
    std::string cp1251;
    // 5000 two-byte characters against 5000 single bytes, so a result cut short anywhere fails the
    // comparison.
    for (int i = 0; i < 5000; ++i) {
        utf8 += "\xd0\xaf";
        cp1251 += "\xdf";
    }
    EXPECT_EQ(NmdcCharset::fromUtf8(utf8), cp1251);
    EXPECT_EQ(NmdcCharset::toUtf8(cp1251), utf8);
}

} // namespace
