#pragma once

#include <cstdint>
#include <vector>

#include "VideoFrame.h"

// Xlib's types without Xlib's macros (Bool, None, Status...), which would
// leak into every file that includes this one.
struct _XDisplay;

// Paints a video picture into an X drawable of the plug-in's size: scaled
// to fit with its aspect ratio kept, the bars around it in the background
// colour. Knows nothing of libvlc or the browser.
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
    void compose(const VideoFrame* frame, unsigned width, unsigned height);

    uint32_t backgroundRgb;
    std::vector<uint32_t> canvas; // the area's pixels, reused between paints
};
