/*
 * Double-buffers decoded pictures between libvlc's video output thread and the main thread.
 * configure sizes and clears both buffers, lockBack hands out the back one, present swaps it to
 * the front, and readFront lends the front one to a reader while holding the mutex. A generation
 * counter tags each configured format, so a display shape learned for an older format is dropped.
 */
#include "VideoFrames.h"

#include <algorithm>
#include <cmath>

namespace {

// Row and height alignment libvlc's converters are happy with.
unsigned roundUp(unsigned value, unsigned step) {
    return (value + step - 1) / step * step;
}

} // namespace

void VideoFrames::configure(unsigned& w, unsigned& h, unsigned& rowPitch, unsigned& lines) {
    // When no size is offered, 16x16 keeps the buffers non-empty.
    if (w == 0 || h == 0) {
        w = 16;
        h = 16;
    }
    const double pixels = static_cast<double>(w) * h;
    if (pixels > MAX_PIXELS) {
        // For example, 7680x4320 is four times MAX_PIXELS, so scale is 0.5 and the size becomes
        // 3840x2160; each side is then made even and at least 2.
        const double scale = std::sqrt(MAX_PIXELS / pixels);
        w = std::max(2u, static_cast<unsigned>(w * scale) & ~1u);
        h = std::max(2u, static_cast<unsigned>(h * scale) & ~1u);
    }
    // With w=1366 a row takes 5464 bytes, padded to 5472, and a height of 90 gives 96 lines.
    rowPitch = roundUp(w * 4, 32);
    lines = roundUp(h, 16);
    std::lock_guard<std::mutex> lock(mutex);
    width = w;
    height = h;
    pitch = rowPitch;
    displayWidth = 0;
    displayHeight = 0;
    ++generation;
    front.assign(static_cast<size_t>(rowPitch) * lines, 0);
    back.assign(static_cast<size_t>(rowPitch) * lines, 0);
    havePicture = false;
}

void VideoFrames::release() {
    std::lock_guard<std::mutex> lock(mutex);
    havePicture = false;
}

// The back buffer is only ever touched by the output thread between
// configure calls, and present swaps under the mutex, so the pointer stays
// valid until present.
uint8_t* VideoFrames::lockBack() {
    std::lock_guard<std::mutex> lock(mutex);
    return back.data();
}

void VideoFrames::present() {
    std::lock_guard<std::mutex> lock(mutex);
    front.swap(back);
    havePicture = true;
}

void VideoFrames::readFront(const std::function<void(const VideoFrame*)>& reader) const {
    std::lock_guard<std::mutex> lock(mutex);
    // The mutex stays held while reader runs, so reader must not call back into this object.
    if (!havePicture || front.empty()) {
        reader(nullptr);
        return;
    }
    VideoFrame frame;
    frame.pixels = front.data();
    frame.width = width;
    frame.height = height;
    frame.pitch = pitch;
    frame.displayWidth = displayWidth;
    frame.displayHeight = displayHeight;
    reader(&frame);
}

unsigned VideoFrames::formatGeneration() const {
    std::lock_guard<std::mutex> lock(mutex);
    return generation;
}

void VideoFrames::setDisplayShape(unsigned aGeneration, unsigned w, unsigned h) {
    std::lock_guard<std::mutex> lock(mutex);
    if (aGeneration != generation)
        return;
    displayWidth = w;
    displayHeight = h;
}
