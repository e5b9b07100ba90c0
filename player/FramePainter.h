#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "VideoFrame.h"

// Xlib's types without Xlib's macros (Bool, None, Status...), which would
// leak into every file that includes this one.
struct _XDisplay;
struct _XGC;

// Paints a video picture into an X drawable of the plug-in's size: scaled
// to fit with its aspect ratio kept, the bars around it in the background
// colour. Knows nothing of libvlc or the browser.
//
// A picture that already has the fitted size (libvlc scales to the plug-in's
// size) goes to the X server straight from the frame's memory; only a
// picture of another size (the box changed since libvlc settled on its
// format) is scaled here first.
//
// Threads: the browser's main thread (the paint events arrive there).
class FramePainter {
public:
    struct Area {
        int x = 0;
        int y = 0;
        unsigned width = 0;
        unsigned height = 0;
    };

    explicit FramePainter(uint32_t backgroundRgb = 0x000000);

    void setBackground(uint32_t rgb) { backgroundRgb = rgb; }
    uint32_t background() const { return backgroundRgb; }

    // Fills area of drawable (a 24-bit drawable on display) with frame, or
    // with the background alone when frame is null.
    // drawable is an X Drawable (a pixmap here).
    void paint(const VideoFrame* frame, _XDisplay* display, unsigned long drawable, const Area& area);

    // Where a picture of that size lands inside an area of that size (origin
    // at the area's corner): as large as fits, centred.
    static Area fitted(unsigned pictureWidth, unsigned pictureHeight, unsigned areaWidth, unsigned areaHeight);

private:
    void fillAround(_XDisplay* display, unsigned long drawable, _XGC* gc, const Area& area, const Area& picture);
    void put(const VideoFrame& frame, _XDisplay* display, unsigned long drawable, _XGC* gc, const Area& target);
    static void scale(const VideoFrame& frame, uint8_t* target, unsigned pitch, unsigned width, unsigned height);
    void keepAreaSizedBlocksInHeap(const Area& area);
    void count(const VideoFrame* frame);

    uint32_t backgroundRgb;
    std::vector<uint32_t> canvas; // a picture scaled here, reused between paints
    size_t heapKeepsBlocksOf = 0;

    // Pictures painted and pictures replaced before they could be, printed
    // to standard error at most once a second when VELMO_PLAYER_STATS=1
    // (the playback benchmark reads them).
    const bool reportStats;
    uint64_t lastPainted = 0;
    uint64_t painted = 0;
    uint64_t dropped = 0;
    double lastReport = 0;
};
