/*
 * Orders timevals by seconds and then microseconds, and derives every other comparison from
 * operator< alone. It also subtracts with a conditional borrow and converts a timeval to
 * fractional seconds.
 */
#include "netcore/TimeUtils.h"

bool operator<(const timeval& a, const timeval& b) {
    if (a.tv_sec != b.tv_sec)
        return a.tv_sec < b.tv_sec;
    return a.tv_usec < b.tv_usec;
}

bool operator==(const timeval& a, const timeval& b) {
    return !(a < b) && !(b < a);
}

bool operator>(const timeval& a, const timeval& b) {
    return b < a;
}

bool operator<=(const timeval& a, const timeval& b) {
    return !(b < a);
}

bool operator>=(const timeval& a, const timeval& b) {
    return !(a < b);
}

timeval operator-(const timeval& a, const timeval& b) {
    timeval r;
    r.tv_sec = a.tv_sec - b.tv_sec;
    r.tv_usec = a.tv_usec - b.tv_usec;
    // Example: {5, 200000} - {3, 700000} first gives {2, -500000}, which is borrowed to {1,
    // 500000}. By contrast, {3, 200000} - {3, 700000} stays {0, -500000}.
    if (a.tv_usec < b.tv_usec && r.tv_sec > 0) {
        r.tv_sec -= 1;
        r.tv_usec += 1000000;
    }
    return r;
}

double toDouble(const timeval& a) {
    return static_cast<double>(a.tv_sec) + static_cast<double>(a.tv_usec) / 1000000.0;
}
