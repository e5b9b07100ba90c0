#pragma once

// When playback from a stream that arrives slower than the film should
// wait for data, and when it may go on. libvlc, when its input runs dry
// while its clock runs on, later finds its timing late, empties every
// decoder and starts again mid-picture-group, which shows grey smeared
// pictures until the next keyframe. Pausing it before it runs dry, while
// a few seconds of film are still here, avoids that; resuming only once
// enough has arrived keeps the pauses few: the slower the source against
// the film, the more is gathered first.
//
// Pure arithmetic on what the player measured; no thread of its own.
class PlaybackWaitPolicy {
public:
    struct Buffer {
        double aheadSeconds = 0;     // film received ahead of the playing position
        double remainingSeconds = 0; // film from the playing position to its end
        double arrivalRatio = 0;     // bytes arriving per second / the film's bytes per second
        double measuredSeconds = 0;  // how long the arrival ratio was measured over
        bool complete = false;       // the rest of the file is here
    };

    // Below this much film ahead, playback waits unless the rest would
    // arrive at least half of it before it is played. The same holds from
    // the first bytes on: the rate then is the average since the stream was
    // asked for, which the time to the first byte only makes lower, so a
    // source that is slow, or not yet known to be fast, makes playback wait
    // while libvlc still holds a few seconds (a slow machine's late notices
    // included); one arriving far faster than the film does not.
    static constexpr double LOW_SECONDS = 4.0;
    // Before the arrivals were measured this long, only the high resume
    // mark of a slow source ends a wait.
    static constexpr double MEASURE_SECONDS = 1.5;
    // The resume mark grows with the shortfall of the source: how many
    // seconds of playing a wait should buy.
    static constexpr double PLAY_SECONDS_PER_WAIT = 45.0;
    static constexpr double MAX_RESUME_SECONDS = 20.0;
    static constexpr double MIN_RESUME_SECONDS = LOW_SECONDS + 2.0;

    static bool shouldWait(const Buffer& buffer);
    static bool mayResume(const Buffer& buffer);
    // Film ahead at which a wait ends, for a source at this ratio.
    static double resumeSeconds(double arrivalRatio);
    // Whether, playing on without a pause from now, every byte arrives at
    // least margin seconds before it is played (arrivals at the measured
    // rate, less a tenth for safety).
    static bool restArrivesInTime(const Buffer& buffer, double marginSeconds);
};
