#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "VideoFrame.h"

// The two picture buffers libvlc decodes into: it writes the back buffer
// while the GUI thread may read the front one, and each finished picture is
// swapped to the front under the mutex.
//
// Threads: configure, release, lockBack and present run on libvlc's video
// output thread (one at a time, in that order per picture); readFront and
// the display shape's calls run on the browser's main thread. The mutex guards both buffers, their size
// and the have-a-picture flag; it is held while the main thread reads the
// front picture, so a reader never sees a half-swapped or freed buffer.
class VideoFrames {
public:
    // Pictures larger than this are scaled down by libvlc before they reach
    // us: a media file cannot make the player allocate without bound.
    static constexpr unsigned MAX_PIXELS = 3840u * 2160u;

    // The size libvlc offers; width and height become the size used (kept
    // within MAX_PIXELS, aspect ratio kept). Both buffers are reallocated.
    void configure(unsigned& width, unsigned& height, unsigned& pitch, unsigned& lines);
    // The format is no longer used (playback stopped): no picture to show.
    void release();

    uint8_t* lockBack();
    // The picture in the back buffer is complete: it becomes the front one.
    void present();

    // Runs reader with the front picture, or null when there is none yet.
    void readFront(const std::function<void(const VideoFrame*)>& reader) const;

    // Counts the formats configured; the display shape belongs to one.
    unsigned formatGeneration() const;
    // The shape the pictures of that format are shown in; ignored when a
    // newer format has come meanwhile.
    void setDisplayShape(unsigned generation, unsigned width, unsigned height);

private:
    mutable std::mutex mutex;
    std::vector<uint8_t> front;
    std::vector<uint8_t> back;
    unsigned width = 0;
    unsigned height = 0;
    unsigned pitch = 0;
    unsigned displayWidth = 0;
    unsigned displayHeight = 0;
    unsigned generation = 0;
    bool havePicture = false;
};
