// When playback waits for data and when it goes on, for sources slower and
// faster than the film.

#include <gtest/gtest.h>

#include "PlaybackWaitPolicy.h"

namespace {

// Builds a Buffer from its five fields, with measuredSeconds defaulting to 4 and complete to
// false, so most rows name only what differs. For example, buffer(3, 100, 0.65) is 3 s ahead, 100
// s remaining and an arrival ratio of 0.65, which the cases call a slow source.
PlaybackWaitPolicy::Buffer buffer(double ahead, double remaining, double ratio, double measured = 4,
                                  bool complete = false) {
    PlaybackWaitPolicy::Buffer result;
    result.aheadSeconds = ahead;
    result.remainingSeconds = remaining;
    result.arrivalRatio = ratio;
    result.measuredSeconds = measured;
    result.complete = complete;
    return result;
}

// The rows set the expected boundaries. A slow source (0.65) waits at 3 s but not at 5 s, and a
// stalled one waits even at 3.9 s. A fast one (2) waits only near 1 s. A complete file never
// waits, and neither does a buffer whose 3 s ahead covers the 2.5 s remaining. With only 0.5 s
// measured, 3.5 s ahead still waits at 0.65, while ratio 10 goes on.
TEST(PlaybackWaitPolicyTest, WaitsOnlyWhenTheFilmWouldRunOut) {
    const struct {
        const char* what;
        PlaybackWaitPolicy::Buffer state;
        bool wait;
    } cases[] = {
        {"slow source, 3 s ahead", buffer(3, 100, 0.65), true},
        {"slow source, 5 s ahead", buffer(5, 100, 0.65), false},
        {"stalled source, 3.9 s ahead", buffer(3.9, 100, 0), true},
        {"fast source, 3 s ahead: the rest arrives in time", buffer(3, 100, 2), false},
        {"fast source, nearly nothing ahead", buffer(1, 100, 2), true},
        {"the whole file is here", buffer(0, 100, 0, 4, true), false},
        {"the rest of the film is here", buffer(3, 2.5, 0), false},
        {"just started, slow so far, 2 s ahead", buffer(2, 100, 0.65, 0.5), true},
        {"just started, slow so far, 3.5 s ahead", buffer(3.5, 100, 0.65, 0.5), true},
        {"just started, nothing arrived yet", buffer(0, 100, 0, 0.1), true},
        {"just started, far faster than the film", buffer(3, 100, 10, 0.5), false},
        {"just started, the whole file is here", buffer(0, 100, 50, 0.2, true), false},
    };
    // Each row's text is streamed into the failure message, so a failing case is named.
    for (const auto& c : cases)
        EXPECT_EQ(PlaybackWaitPolicy::shouldWait(c.state), c.wait) << c.what;
}

// resumeSeconds must fall as the ratio rises. It gives the maximum at ratio 0 and the minimum at
// 1.5, and at 0.65 the mark must lie between 12 and 20 s.
TEST(PlaybackWaitPolicyTest, ResumesLaterTheSlowerTheSource) {
    EXPECT_DOUBLE_EQ(PlaybackWaitPolicy::resumeSeconds(0), PlaybackWaitPolicy::MAX_RESUME_SECONDS);
    EXPECT_DOUBLE_EQ(PlaybackWaitPolicy::resumeSeconds(1.5), PlaybackWaitPolicy::MIN_RESUME_SECONDS);
    EXPECT_GT(PlaybackWaitPolicy::resumeSeconds(0.5), PlaybackWaitPolicy::resumeSeconds(0.8));
    const double mark = PlaybackWaitPolicy::resumeSeconds(0.65);
    EXPECT_GE(mark, 12);
    EXPECT_LE(mark, 20);

    // mayResume is checked at the slow source's own mark: it resumes at the mark but not one
    // second below it. A fast source resumes at 5 s but not at 3 s, and a stalled source stays
    // paused even at 19 s.
    const struct {
        const char* what;
        PlaybackWaitPolicy::Buffer state;
        bool resume;
    } cases[] = {
        {"slow source, below its mark", buffer(mark - 1, 100, 0.65), false},
        {"slow source, at its mark", buffer(mark, 100, 0.65), true},
        {"fast source, 5 s ahead: the rest arrives in time", buffer(5, 100, 2), true},
        {"fast source, 3 s ahead: still below the low mark", buffer(3, 100, 2), false},
        {"the whole file is here", buffer(0, 100, 0, 4, true), true},
        {"the rest of the film is here", buffer(3, 3, 0), true},
        {"stalled source, 19 s ahead", buffer(19, 100, 0), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PlaybackWaitPolicy::mayResume(c.state), c.resume) << c.what;
}

} // namespace
