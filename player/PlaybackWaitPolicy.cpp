#include "PlaybackWaitPolicy.h"

#include <algorithm>

namespace {

const double RATE_SAFETY = 0.9;

} // namespace

bool PlaybackWaitPolicy::shouldWait(const Buffer& buffer) {
    if (buffer.complete || buffer.aheadSeconds >= buffer.remainingSeconds)
        return false;
    return buffer.aheadSeconds < LOW_SECONDS && !restArrivesInTime(buffer, LOW_SECONDS / 2);
}

bool PlaybackWaitPolicy::mayResume(const Buffer& buffer) {
    if (buffer.complete || buffer.aheadSeconds >= buffer.remainingSeconds)
        return true;
    if (buffer.aheadSeconds >= resumeSeconds(buffer.arrivalRatio))
        return true;
    return buffer.measuredSeconds >= MEASURE_SECONDS && buffer.aheadSeconds >= LOW_SECONDS &&
           restArrivesInTime(buffer, LOW_SECONDS);
}

double PlaybackWaitPolicy::resumeSeconds(double arrivalRatio) {
    const double shortfall = std::max(0.0, 1.0 - arrivalRatio);
    return std::min(MAX_RESUME_SECONDS, std::max(MIN_RESUME_SECONDS, LOW_SECONDS + shortfall * PLAY_SECONDS_PER_WAIT));
}

// The film second s arrives (s - ahead) / ratio seconds from now and is
// played s seconds from now; both are straight lines in s, so checking the
// first missing second and the last one covers every second between.
bool PlaybackWaitPolicy::restArrivesInTime(const Buffer& buffer, double marginSeconds) {
    const double ratio = buffer.arrivalRatio * RATE_SAFETY;
    if (ratio <= 0)
        return false;
    const double missing = std::max(0.0, buffer.remainingSeconds - buffer.aheadSeconds);
    return buffer.aheadSeconds >= marginSeconds && missing / ratio <= buffer.remainingSeconds - marginSeconds;
}
