/*
 * Holds the time up to which the rate is used, plus a carry below one microsecond. pulled caps an
 * idle gap first. allowed turns elapsed time times rate into bytes and commits the pulled state.
 * charge advances the clock by bytes*1e6/rate. waitFor only reads the state.
 */
#include "uploads/CreditClock.h"

#include <algorithm>

void CreditClock::reset(int64_t aNow) {
    usedUpTo = aNow;
    carry = 0;
}

void CreditClock::pulled(int64_t aNow, int64_t& aUsedUpTo, uint64_t& aCarry) const {
    aUsedUpTo = usedUpTo;
    aCarry = carry;
    if (aNow - usedUpTo > maxIdleCredit) {
        aUsedUpTo = aNow - maxIdleCredit;
        aCarry = 0;
    }
}

uint64_t CreditClock::allowed(int64_t aNow, int64_t aRate) {
    pulled(aNow, usedUpTo, carry);
    if (usedUpTo >= aNow)
        return 0;
    // 128-bit math keeps time times rate from overflowing. At 1000 B/s with 2500 µs elapsed and no
    // carry, earned is 2,500,000 byte-µs, which gives 2 bytes.
    const __int128 earned = static_cast<__int128>(aNow - usedUpTo) * aRate - carry;
    return earned <= 0 ? 0 : static_cast<uint64_t>(earned / USEC_PER_SEC);
}

void CreditClock::charge(uint64_t aBytes, int64_t aRate) {
    const unsigned __int128 owed = static_cast<unsigned __int128>(aBytes) * USEC_PER_SEC + carry;
    // With 1 byte at 300000 B/s, owed is 1,000,000. The clock moves 3 µs and the carry becomes
    // 100000.
    usedUpTo += static_cast<int64_t>(owed / static_cast<uint64_t>(aRate));
    carry = static_cast<uint64_t>(owed % static_cast<uint64_t>(aRate));
}

int64_t CreditClock::waitFor(int64_t aNow, int64_t aRate, uint64_t aBytes, int64_t aMaxUsec) const {
    int64_t from;
    uint64_t owedCarry;
    pulled(aNow, from, owedCarry);
    const unsigned __int128 owed =
        static_cast<unsigned __int128>(aBytes) * USEC_PER_SEC + owedCarry;
    const auto rate = static_cast<uint64_t>(aRate);
    const auto needed =
        static_cast<int64_t>(std::min<unsigned __int128>((owed + rate - 1) / rate, aMaxUsec));
    return std::min(std::max<int64_t>(from + needed - aNow, 0), aMaxUsec);
}
