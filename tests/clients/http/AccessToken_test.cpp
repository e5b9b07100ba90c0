#include "clients/http/AccessToken.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "engine/EngineTestSupport.h"

namespace {

TEST(AccessTokenTest, IsDecimal64BitTextWithoutLeadingZeros) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string token = AccessToken::generate();
        ASSERT_TRUE(engine_test::isDecimalWithoutLeadingZero(token)) << token;
        // Fits in 64 bits: decimal text of a 64-bit value reads back unchanged.
        EXPECT_EQ(std::to_string(std::stoull(token)), token);
        seen.insert(token);
    }
    // A repeat among 200 draws of 64 bits means the source is not random.
    EXPECT_EQ(seen.size(), 200u);
}

TEST(AccessTokenTest, MatchesOnlyTheWholeToken) {
    struct Case {
        const char* token;
        const char* candidate;
        bool matches;
    };
    const Case cases[] = {
        {"1234567890", "1234567890", true},
        {"0", "0", true},
        {"1234567890", "1234567891", false},
        {"1234567890", "0234567890", false},
        {"1234567890", "123456789", false},   // prefix
        {"1234567890", "12345678901", false}, // longer
        {"123", "123123", false},             // the token repeated
        {"1234567890", "", false},
        {"", "", false}, // no token made: nothing passes
        {"", "1", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AccessToken::matches(c.token, c.candidate), c.matches)
            << "token '" << c.token << "' candidate '" << c.candidate << "'";
}

} // namespace
