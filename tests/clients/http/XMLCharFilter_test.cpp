/*
 * Checks that XMLCharFilter::clean replaces each byte XML cannot carry with REPLACEMENT and keeps
 * the rest. Those bytes are C0 controls other than tab, CR and LF, malformed or overlong UTF-8,
 * surrogates, and code points that are noncharacters or too large. isClean must be true exactly
 * when clean changes nothing, and clean's output must always pass isClean.
 */
#include "clients/http/XMLCharFilter.h"

#include <string>

#include <gtest/gtest.h>

namespace {

const std::string R = XMLCharFilter::REPLACEMENT;

struct FilterCase {
    const char* label;
    std::string text;
    std::string cleaned;
};

TEST(XMLCharFilterTest, ReplacesWhatXMLForbidsAndKeepsTheRest) {
    // Each bad byte gets its own replacement: the cut sequence "a\xe2\x82" yields "a" and two R. A
    // bad lead is replaced alone, so a well-formed sequence right after it survives.
    const FilterCase cases[] = {
        {"markup and plain text", "<a b=\"c\">d &amp; e</a>\r\n\t",
         "<a b=\"c\">d &amp; e</a>\r\n\t"},
        {"empty", "", ""},
        {"control characters",
         std::string("a\x01"
                     "b\x1f"
                     "c\x0b\x0c",
                     7),
         "a" + R + "b" + R + "c" + R + R},
        {"zero byte", std::string("a\0b", 3), "a" + R + "b"},
        {"DEL and C1 controls are allowed", "\x7f\xc2\x85", "\x7f\xc2\x85"},
        {"two, three and four byte characters", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
         "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"cp1251 byte",
         "\xe0"
         "bc",
         R + "bc"},
        {"lone continuation byte", "a\x80", "a" + R},
        {"sequence cut short at the end", "a\xe2\x82", "a" + R + R},
        {"sequence broken by ASCII",
         "\xe2"
         "a",
         R + "a"},
        {"good sequence right after a bad lead", "\xe2\xe2\x82\xac", R + "\xe2\x82\xac"},
        {"overlong slash", "\xc0\xaf", R + R},
        {"overlong three-byte", "\xe0\x80\xaf", R + R + R},
        {"surrogate", "\xed\xa0\x80", R + R + R},
        {"U+FFFE and U+FFFF", "\xef\xbf\xbe\xef\xbf\xbf", R + R + R + R + R + R},
        {"U+FFFD itself stays", R, R},
        {"above U+10FFFF", "\xf4\x90\x80\x80", R + R + R + R},
        {"five-byte lead", "\xf8\x88\x80\x80\x80", R + R + R + R + R},
    };
    for (const FilterCase& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(XMLCharFilter::clean(c.text), c.cleaned);
        EXPECT_EQ(XMLCharFilter::isClean(c.text), c.text == c.cleaned);
        // A second pass over cleaned text finds nothing left to replace.
        EXPECT_TRUE(XMLCharFilter::isClean(XMLCharFilter::clean(c.text)));
    }
}

} // namespace
