/*
 * Each put updates two records from the caller's time: a last and previous pair of same-second
 * samples, and the ring of one-second buckets. The average adds up the ring buckets that started
 * within the window and divides by the time from the earliest of them to now.
 */
#include "netcore/BandwidthMeter.h"

BandwidthMeter::BandwidthMeter() : index(0) {}

int BandwidthMeter::cmpTimevals(const timeval& a, const timeval& b) {
    if (a.tv_sec != b.tv_sec)
        return a.tv_sec < b.tv_sec ? -1 : 1;
    if (a.tv_usec != b.tv_usec)
        return a.tv_usec < b.tv_usec ? -1 : 1;
    return 0;
}

uint64_t BandwidthMeter::uDifference(const timeval& a, const timeval& b) {
    // Unsigned arithmetic throughout: the wrap for b < a is intended.
    uint64_t secs = static_cast<uint64_t>(b.tv_sec) - static_cast<uint64_t>(a.tv_sec);
    uint64_t usecs = static_cast<uint64_t>(b.tv_usec) - static_cast<uint64_t>(a.tv_usec);
    return secs * 1000000u + usecs;
}

void BandwidthMeter::put(uint64_t bytes, const timeval& now) {
    putLastSample(bytes, now);
    putRing(bytes, now);
}

void BandwidthMeter::putLastSample(uint64_t bytes, const timeval& now) {
    // A new timestamp shifts last into previous and starts a new sample. An exactly equal
    // timestamp adds its bytes to last instead.
    if (last.empty() || cmpTimevals(last.time, now) != 0) {
        previous = last;
        last = StatItem(now, bytes);
    } else {
        last.bytes += bytes;
    }
}

void BandwidthMeter::putRing(uint64_t bytes, const timeval& now) {
    StatItem& current = ring[index];
    if (!current.empty()) {
        // If the current bucket opened at 10.0 s, a put at 10.7 s adds to it. A put at 11.2 s
        // moves to the next slot and overwrites the oldest bucket.
        if (uDifference(current.time, now) < BUCKET_USEC) {
            current.bytes += bytes;
            return;
        }
        index = (index + 1) % RING_SIZE;
    }
    ring[index] = StatItem(now, bytes);
}

uint64_t BandwidthMeter::getAverageSpeedBytes(const timeval& now) const {
    unsigned emptyCount = 0;
    uint64_t sum = 0;
    timeval earliest = now;
    for (const StatItem& item : ring) {
        if (item.empty()) {
            ++emptyCount;
            continue;
        }
        // A bucket stamped later than now wraps to a huge difference, so it is skipped as well.
        if (uDifference(item.time, now) > WINDOW_USEC)
            continue;
        sum += item.bytes;
        if (cmpTimevals(item.time, earliest) < 0)
            earliest = item.time;
    }
    if (emptyCount == RING_SIZE)
        return 0;
    uint64_t span = uDifference(earliest, now);
    // The span is zero when every counted bucket opened exactly at now. One second is then
    // assumed, so 500 bytes give 500 bytes per second.
    if (span == 0)
        span = BUCKET_USEC;
    // Buckets totalling 3000 bytes whose earliest opened 3 s ago give 3000 * 1000000 / 3000000 =
    // 1000 bytes per second.
    return sum * 1000000u / span;
}

uint64_t BandwidthMeter::getAverageSpeedBits(const timeval& now) const {
    return getAverageSpeedBytes(now) * 8;
}
