#include <gtest/gtest.h>

#include "netcore/TimeUtils.h"

namespace {

// Builds the timeval without normalizing it, so cases can use negative microseconds.
timeval tv(long sec, long usec) {
    timeval t;
    t.tv_sec = sec;
    t.tv_usec = usec;
    return t;
}

TEST(TimeUtilsTest, ComparisonsOrderBySecondsThenMicroseconds) {
    struct Case {
        timeval a, b;
        bool less, equal;
    };
    const Case cases[] = {
        {tv(5, 100), tv(5, 200), true, false},
        {tv(5, 999999), tv(6, 0), true, false},
        {tv(6, 0), tv(5, 999999), false, false},
        {tv(5, 100), tv(5, 100), false, true},
        {tv(-1, 0), tv(0, 0), true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a.tv_sec << "." << c.a.tv_usec << " vs " << c.b.tv_sec
                                        << "." << c.b.tv_usec);
        EXPECT_EQ(c.less, c.a < c.b);
        EXPECT_EQ(c.equal, c.a == c.b);
        // The other three operators are checked against what less and equal imply, so each case
        // lists only two flags.
        EXPECT_EQ(!c.less && !c.equal, c.a > c.b);
        EXPECT_EQ(c.less || c.equal, c.a <= c.b);
        EXPECT_EQ(!c.less, c.a >= c.b);
    }
}

TEST(TimeUtilsTest, DifferenceBorrowsOnlyForPositiveSeconds) {
    struct Case {
        timeval a, b, expected;
    };
    const Case cases[] = {
        {tv(6, 100), tv(5, 100), tv(1, 0)},
        {tv(6, 100), tv(5, 200), tv(0, 999900)},
        {tv(5, 100), tv(5, 200), tv(0, -100)},
        {tv(10, 500000), tv(3, 250000), tv(7, 250000)},
        {tv(4, 100), tv(5, 200), tv(-1, -100)},
    };
    for (const Case& c : cases) {
        timeval d = c.a - c.b;
        SCOPED_TRACE(testing::Message() << c.a.tv_sec << "." << c.a.tv_usec << " - " << c.b.tv_sec
                                        << "." << c.b.tv_usec);
        EXPECT_EQ(c.expected.tv_sec, d.tv_sec);
        EXPECT_EQ(c.expected.tv_usec, d.tv_usec);
    }
}

TEST(TimeUtilsTest, ToDoubleAddsMicrosecondsAsFraction) {
    EXPECT_DOUBLE_EQ(12.5, toDouble(tv(12, 500000)));
    // The sign of the microseconds carries through: -100 us becomes -0.0001.
    EXPECT_DOUBLE_EQ(-0.0001, toDouble(tv(0, -100)));
    EXPECT_DOUBLE_EQ(0.0, toDouble(tv(0, 0)));
}

} // namespace
