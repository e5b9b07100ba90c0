#pragma once

#include <cstdint>

#include <sys/time.h>

// Transfer-rate meter: a ring of ten one-second buckets. A bucket opens at
// the first byte after the previous one's second has passed, so idle time
// does not advance the ring and the rate covers at most the last ten busy
// seconds within the last minute. Owned and used by one thread (the loop
// thread of its connection); callers pass the time in, so the meter never
// reads a clock itself.
class BandwidthMeter {
public:
    struct StatItem {
        timeval time;
        uint64_t bytes;

        StatItem() : time{-1, -1}, bytes(0) {}
        StatItem(const timeval& t, uint64_t b) : time(t), bytes(b) {}

        bool empty() const { return time.tv_sec == -1; }
    };

    static const unsigned RING_SIZE = 10;

    BandwidthMeter();

    void put(uint64_t bytes, const timeval& now);

    uint64_t getAverageSpeedBytes(const timeval& now) const;
    uint64_t getAverageSpeedBits(const timeval& now) const;

    // -1, 0 or 1 as a is earlier than, equal to or later than b.
    static int cmpTimevals(const timeval& a, const timeval& b);
    // (b - a) in microseconds; wraps to a huge value when b is earlier than a,
    // which the callers rely on to treat "earlier" as "too far away".
    static uint64_t uDifference(const timeval& a, const timeval& b);

    const StatItem& getPrevious() const { return previous; }
    const StatItem& getLast() const { return last; }

private:
    static const uint64_t BUCKET_USEC = 1000000;
    static const uint64_t WINDOW_USEC = 60000000;

    void putLastSample(uint64_t bytes, const timeval& now);
    void putRing(uint64_t bytes, const timeval& now);

    StatItem ring[RING_SIZE];
    uint32_t index;
    StatItem previous;
    StatItem last;
};
