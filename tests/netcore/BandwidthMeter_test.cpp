#include <gtest/gtest.h>

#include "netcore/BandwidthMeter.h"

namespace {

timeval at(long sec, long usec = 0) {
    timeval t;
    t.tv_sec = sec;
    t.tv_usec = usec;
    return t;
}

TEST(BandwidthMeterTest, FreshMeterReportsZero) {
    BandwidthMeter meter;
    EXPECT_EQ(0u, meter.getAverageSpeedBytes(at(1000)));
    EXPECT_EQ(0u, meter.getAverageSpeedBits(at(1000)));
    EXPECT_TRUE(meter.getLast().empty());
    EXPECT_TRUE(meter.getPrevious().empty());
}

TEST(BandwidthMeterTest, SinglePutAveragesOverAtLeastOneSecond) {
    BandwidthMeter meter;
    meter.put(1000, at(100));
    EXPECT_EQ(1000u, meter.getAverageSpeedBytes(at(100)));
    EXPECT_EQ(8000u, meter.getAverageSpeedBits(at(100)));
    EXPECT_EQ(2000u, meter.getAverageSpeedBytes(at(100, 500000)));
    EXPECT_EQ(500u, meter.getAverageSpeedBytes(at(102)));
}

TEST(BandwidthMeterTest, SameMicrosecondAddsToLastSample) {
    BandwidthMeter meter;
    meter.put(10, at(5, 7));
    meter.put(20, at(5, 7));
    EXPECT_EQ(30u, meter.getLast().bytes);
    EXPECT_TRUE(meter.getPrevious().empty());

    meter.put(5, at(5, 8));
    EXPECT_EQ(5u, meter.getLast().bytes);
    EXPECT_EQ(30u, meter.getPrevious().bytes);
    EXPECT_EQ(7, meter.getPrevious().time.tv_usec);
}

TEST(BandwidthMeterTest, BucketsSpanOneSecondFromTheirFirstByte) {
    BandwidthMeter meter;
    meter.put(100, at(10, 0));
    meter.put(100, at(10, 300000));
    meter.put(100, at(10, 999999)); // still the first bucket
    // Only one bucket so far, started at 10 s: 300 bytes over 2 s.
    EXPECT_EQ(150u, meter.getAverageSpeedBytes(at(12)));

    meter.put(100, at(11, 0)); // exactly one second later opens a new bucket
    meter.put(100, at(11, 500000));
    EXPECT_EQ(250u, meter.getAverageSpeedBytes(at(12)));
}

TEST(BandwidthMeterTest, IdleTimeDoesNotAdvanceTheRing) {
    BandwidthMeter meter;
    meter.put(600, at(0));
    meter.put(600, at(30)); // second bucket opened at 30 s
    // Both buckets are within the minute; the span starts at the oldest one.
    EXPECT_EQ(1200ull * 1000000 / 40000000, meter.getAverageSpeedBytes(at(40)));
}

TEST(BandwidthMeterTest, EleventhBucketOverwritesTheFirst) {
    BandwidthMeter meter;
    // Puts 1.5 s apart each open a bucket; the eleventh wraps onto the first.
    for (int i = 0; i < 11; ++i)
        meter.put(1000, at(100 + (3 * i) / 2, (i % 2) * 500000));
    // Remaining buckets start at 101.5 s .. 115 s: ten buckets of 1000 bytes.
    timeval now = at(116, 500000);
    EXPECT_EQ(10000ull * 1000000 / 15000000, meter.getAverageSpeedBytes(now));
}

TEST(BandwidthMeterTest, BucketsOlderThanAMinuteDoNotCount) {
    BandwidthMeter meter;
    meter.put(6000, at(0));
    meter.put(500, at(50));
    // At 60 s the first bucket is exactly 60 s old and still counts.
    EXPECT_EQ(6500ull * 1000000 / 60000000, meter.getAverageSpeedBytes(at(60)));
    // One microsecond later it drops out; the span starts at 50 s.
    EXPECT_EQ(500ull * 1000000 / 10000001, meter.getAverageSpeedBytes(at(60, 1)));
    EXPECT_EQ(0u, meter.getAverageSpeedBytes(at(200)));
}

TEST(BandwidthMeterTest, BucketsAfterNowDoNotCount) {
    BandwidthMeter meter;
    meter.put(1000, at(100));
    EXPECT_EQ(0u, meter.getAverageSpeedBytes(at(99)));
}

TEST(BandwidthMeterTest, PutEarlierThanCurrentBucketOpensANewOne) {
    BandwidthMeter meter;
    meter.put(1000, at(100));
    meter.put(500, at(99)); // clock stepped back: not added to the 100 s bucket
    EXPECT_EQ(1500ull * 1000000 / 2000000, meter.getAverageSpeedBytes(at(101)));
}

TEST(BandwidthMeterTest, CompareAndDifferenceHelpers) {
    EXPECT_EQ(-1, BandwidthMeter::cmpTimevals(at(1, 5), at(1, 6)));
    EXPECT_EQ(1, BandwidthMeter::cmpTimevals(at(2, 0), at(1, 999999)));
    EXPECT_EQ(0, BandwidthMeter::cmpTimevals(at(3, 3), at(3, 3)));
    EXPECT_EQ(1500000u, BandwidthMeter::uDifference(at(1, 500000), at(3, 0)));
    // b earlier than a wraps to a huge value rather than a negative one.
    EXPECT_EQ(static_cast<uint64_t>(-1000000LL), BandwidthMeter::uDifference(at(3), at(2)));
}

} // namespace
