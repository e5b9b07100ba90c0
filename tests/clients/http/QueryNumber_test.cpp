/*
 * Table-driven check of QueryNumber::toInt32 and toInt64: each text is paired with whether each
 * width accepts it and the value it gives. Outputs start at 99, so a call that refuses a text yet
 * writes its output fails the test.
 */
#include "clients/http/QueryNumber.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace {

// The expected outcome for one text: acceptance and value at 32 bits, then at 64 bits.
struct NumberCase {
    std::string text;
    bool is32;
    int32_t value32;
    bool is64;
    int64_t value64;
};

TEST(QueryNumberTest, AcceptsOnlyWholeDecimalNumbersInRange) {
    // Only digits with at most one leading minus are taken, and the result must fit: "2147483648"
    // passes at 64 bits only, and one past INT64_MAX fails both. The last row's trailing zero byte
    // counts in the string's length, so it must be refused.
    const NumberCase cases[] = {
        {"0", true, 0, true, 0},
        {"42", true, 42, true, 42},
        {"-7", true, -7, true, -7},
        {"007", true, 7, true, 7},
        {"2147483647", true, 2147483647, true, 2147483647},
        {"-2147483648", true, INT32_MIN, true, INT32_MIN},
        {"2147483648", false, 0, true, 2147483648LL},
        {"9223372036854775807", false, 0, true, INT64_MAX},
        {"-9223372036854775808", false, 0, true, INT64_MIN},
        {"9223372036854775808", false, 0, false, 0},
        {"99999999999999999999999", false, 0, false, 0},
        {"", false, 0, false, 0},
        {"-", false, 0, false, 0},
        {"+5", false, 0, false, 0},
        {" 5", false, 0, false, 0},
        {"5 ", false, 0, false, 0},
        {"1e3", false, 0, false, 0},
        {"12abc", false, 0, false, 0},
        {"0x10", false, 0, false, 0},
        {"1.5", false, 0, false, 0},
        {"--1", false, 0, false, 0},
        {std::string("5\0", 2), false, 0, false, 0},
    };
    for (const NumberCase& c : cases) {
        SCOPED_TRACE("text \"" + c.text + "\"");
        int32_t value32 = 99;
        EXPECT_EQ(QueryNumber::toInt32(c.text, value32), c.is32);
        EXPECT_EQ(value32, c.is32 ? c.value32 : 99) << "a refused text leaves the value alone";
        int64_t value64 = 99;
        EXPECT_EQ(QueryNumber::toInt64(c.text, value64), c.is64);
        EXPECT_EQ(value64, c.is64 ? c.value64 : 99);
    }
}

} // namespace
