#include "FramePainter.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <malloc.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

// An image over pixel memory of ours: 32 bits a pixel, 24 of depth, in this
// machine's byte order (X converts when the server's differs).
XImage imageOver(uint8_t* pixels, unsigned width, unsigned height, unsigned pitch) {
    XImage image;
    std::memset(&image, 0, sizeof(image));
    image.width = static_cast<int>(width);
    image.height = static_cast<int>(height);
    image.format = ZPixmap;
    image.data = reinterpret_cast<char*>(pixels);
    const uint32_t probe = 1;
    const bool littleEndian = *reinterpret_cast<const uint8_t*>(&probe) == 1;
    image.byte_order = littleEndian ? LSBFirst : MSBFirst;
    image.bitmap_unit = 32;
    image.bitmap_bit_order = image.byte_order;
    image.bitmap_pad = 32;
    image.depth = 24;
    image.bytes_per_line = static_cast<int>(pitch);
    image.bits_per_pixel = 32;
    image.red_mask = 0xff0000;
    image.green_mask = 0x00ff00;
    image.blue_mask = 0x0000ff;
    XInitImage(&image);
    return image;
}

double monotonicSeconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

bool statsWanted() {
    const char* wanted = std::getenv("VELMO_PLAYER_STATS");
    return wanted && std::strcmp(wanted, "1") == 0;
}

} // namespace

FramePainter::FramePainter(uint32_t rgb) : backgroundRgb(rgb), reportStats(statsWanted()) {}

FramePainter::Area FramePainter::fitted(unsigned pictureWidth, unsigned pictureHeight, unsigned areaWidth,
                                        unsigned areaHeight) {
    Area area;
    if (pictureWidth == 0 || pictureHeight == 0 || areaWidth == 0 || areaHeight == 0)
        return area;
    // Compare the two aspect ratios without rounding: w1/h1 against w2/h2.
    const uint64_t pictureWide = static_cast<uint64_t>(pictureWidth) * areaHeight;
    const uint64_t areaWide = static_cast<uint64_t>(areaWidth) * pictureHeight;
    if (pictureWide >= areaWide) {
        area.width = areaWidth;
        area.height = static_cast<unsigned>(std::max<uint64_t>(1, areaWide / pictureWidth));
        area.height = std::min(area.height, areaHeight);
    } else {
        area.height = areaHeight;
        area.width = static_cast<unsigned>(std::max<uint64_t>(1, pictureWide / pictureHeight));
        area.width = std::min(area.width, areaWidth);
    }
    area.x = static_cast<int>((areaWidth - area.width) / 2);
    area.y = static_cast<int>((areaHeight - area.height) / 2);
    return area;
}

void FramePainter::paint(const VideoFrame* frame, Display* display, unsigned long drawable, const Area& area) {
    if (!display || !drawable || area.width == 0 || area.height == 0)
        return;
    keepAreaSizedBlocksInHeap(area);
    const bool havePicture = frame && frame->pixels && frame->width != 0 && frame->height != 0;
    Area picture;
    if (havePicture) {
        const bool shapeKnown = frame->displayWidth && frame->displayHeight;
        picture = fitted(shapeKnown ? frame->displayWidth : frame->width,
                         shapeKnown ? frame->displayHeight : frame->height, area.width, area.height);
    }
    picture.x += area.x;
    picture.y += area.y;
    GC gc = XCreateGC(display, drawable, 0, nullptr);
    fillAround(display, drawable, gc, area, picture);
    if (havePicture)
        put(*frame, display, drawable, gc, picture);
    XFreeGC(display, gc);
    if (reportStats)
        count(frame);
}

// The background where the picture does not go (all of the area without one).
void FramePainter::fillAround(Display* display, unsigned long drawable, GC gc, const Area& area, const Area& picture) {
    XRectangle bars[4];
    int count = 0;
    auto add = [&](int x, int y, unsigned width, unsigned height) {
        if (width != 0 && height != 0)
            bars[count++] = {static_cast<short>(x), static_cast<short>(y), static_cast<unsigned short>(width),
                             static_cast<unsigned short>(height)};
    };
    if (picture.width == 0 || picture.height == 0) {
        add(area.x, area.y, area.width, area.height);
    } else {
        const int areaRight = area.x + static_cast<int>(area.width);
        const int areaBottom = area.y + static_cast<int>(area.height);
        const int pictureRight = picture.x + static_cast<int>(picture.width);
        const int pictureBottom = picture.y + static_cast<int>(picture.height);
        add(area.x, area.y, area.width, static_cast<unsigned>(picture.y - area.y));
        add(area.x, pictureBottom, area.width, static_cast<unsigned>(areaBottom - pictureBottom));
        add(area.x, picture.y, static_cast<unsigned>(picture.x - area.x), picture.height);
        add(pictureRight, picture.y, static_cast<unsigned>(areaRight - pictureRight), picture.height);
    }
    if (count == 0)
        return;
    XSetForeground(display, gc, backgroundRgb);
    XFillRectangles(display, drawable, gc, bars, count);
}

// The frame into the target rectangle: straight from the frame's memory
// when it has the target's size, scaled first otherwise.
void FramePainter::put(const VideoFrame& frame, Display* display, unsigned long drawable, GC gc, const Area& target) {
    auto* pixels = const_cast<uint8_t*>(frame.pixels);
    unsigned pitch = frame.pitch;
    if (frame.width != target.width || frame.height != target.height) {
        canvas.resize(static_cast<size_t>(target.width) * target.height);
        pixels = reinterpret_cast<uint8_t*>(canvas.data());
        pitch = target.width * 4;
        scale(frame, pixels, pitch, target.width, target.height);
    }
    XImage image = imageOver(pixels, target.width, target.height, pitch);
    XPutImage(display, drawable, gc, &image, 0, 0, target.x, target.y, target.width, target.height);
}

// Nearest-neighbour scaling of the whole frame to width x height.
void FramePainter::scale(const VideoFrame& frame, uint8_t* target, unsigned pitch, unsigned width, unsigned height) {
    std::vector<unsigned> sourceColumn(width);
    for (unsigned x = 0; x < width; ++x)
        sourceColumn[x] = static_cast<unsigned>(static_cast<uint64_t>(x) * frame.width / width);
    for (unsigned y = 0; y < height; ++y) {
        const unsigned sourceRow = static_cast<unsigned>(static_cast<uint64_t>(y) * frame.height / height);
        const auto* source = reinterpret_cast<const uint32_t*>(frame.pixels + static_cast<size_t>(sourceRow) * frame.pitch);
        auto* row = reinterpret_cast<uint32_t*>(target + static_cast<size_t>(y) * pitch);
        for (unsigned x = 0; x < width; ++x)
            row[x] = source[sourceColumn[x]];
    }
}

// For every paint QtWebKit reads the drawable back into a new block of the
// area's size and copies it once more, then frees both. glibc would map and
// unmap blocks that large each time, or hand the top of the heap back, and
// faulting the fresh pages in costs most of a core at 25 pictures a second.
// Thresholds above a few areas' bytes keep such blocks in the heap for
// reuse. They only ever rise, and apply to the whole process.
void FramePainter::keepAreaSizedBlocksInHeap(const Area& area) {
    const size_t areaBytes = static_cast<size_t>(area.width) * area.height * 4;
    if (areaBytes <= heapKeepsBlocksOf)
        return;
    heapKeepsBlocksOf = areaBytes;
    // Never below glibc's own starting values (128 KiB), nor above the
    // largest mapping threshold it takes on 64-bit machines (32 MiB).
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(std::clamp<size_t>(2 * areaBytes, 4u << 20, 32u << 20)));
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(std::clamp<size_t>(4 * areaBytes, 8u << 20, 1u << 30)));
}

// A picture counts once however often it is painted; the numbers it skips
// were never painted.
void FramePainter::count(const VideoFrame* frame) {
    if (frame && frame->number > lastPainted) {
        ++painted;
        dropped += frame->number - lastPainted - 1;
        lastPainted = frame->number;
    }
    const double now = monotonicSeconds();
    if (now - lastReport < 1.0)
        return;
    lastReport = now;
    std::fprintf(stderr, "player stats %.3f decoded %llu painted %llu dropped %llu\n", now,
                 static_cast<unsigned long long>(lastPainted), static_cast<unsigned long long>(painted),
                 static_cast<unsigned long long>(dropped));
}
