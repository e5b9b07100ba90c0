#pragma once

#include <cstdint>

// A send rate kept as a clock: the time, in microseconds, up to which the
// rate has been used. Every byte charged moves it on by 1/rate seconds; the
// part of a charge that is smaller than a microsecond is carried to the next
// charge, so small sends are paid for too. After an idle spell the clock is
// pulled up to at most the idle credit behind the time asked about, so a
// burst after a pause stays small.
//
// Plain arithmetic on the times its owner gives it; the owner's thread only.
// Rates are bytes per second and must be positive.
class CreditClock {
public:
    static constexpr int64_t USEC_PER_SEC = 1000000;

    explicit CreditClock(int64_t aMaxIdleCreditUsec) : maxIdleCredit(aMaxIdleCreditUsec) {}

    // No credit at aNow.
    void reset(int64_t aNow);
    // The bytes that may be sent at aNow under aRate.
    uint64_t allowed(int64_t aNow, int64_t aRate);
    // Pays for aBytes sent under aRate.
    void charge(uint64_t aBytes, int64_t aRate);
    // Microseconds from aNow until aBytes may be sent under aRate: 0 when
    // they may now, at most aMaxUsec.
    int64_t waitFor(int64_t aNow, int64_t aRate, uint64_t aBytes, int64_t aMaxUsec) const;

private:
    // Where the clock stands at aNow once an idle spell is capped.
    void pulled(int64_t aNow, int64_t& aUsedUpTo, uint64_t& aCarry) const;

    const int64_t maxIdleCredit;
    int64_t usedUpTo = 0;
    // Byte-microseconds paid but not yet a whole microsecond: below the rate.
    uint64_t carry = 0;
};
