#pragma once

#include <sys/time.h>

// Ordering and arithmetic on timeval, as the meters and time-outs use them.
// Values are expected with microseconds in 0..999999; differences may carry
// negative microseconds (see operator-).

bool operator<(const timeval& a, const timeval& b);
bool operator==(const timeval& a, const timeval& b);
bool operator>(const timeval& a, const timeval& b);
bool operator<=(const timeval& a, const timeval& b);
bool operator>=(const timeval& a, const timeval& b);

// Borrows a second only when the seconds difference is positive, so a
// difference below one second or a negative one keeps 0 or negative seconds
// and may have negative microseconds.
timeval operator-(const timeval& a, const timeval& b);

double toDouble(const timeval& a);
