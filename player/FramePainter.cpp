/*
 * Paints a video frame into an X drawable. fitted finds the largest centred rectangle with the
 * picture's shape. compose refills a reused canvas with the background and copies the frame into
 * that rectangle by nearest-neighbour scaling. paint then wraps the canvas in an XImage over the
 * same memory and sends it with a graphics context made and freed for that one call.
 */
#include "FramePainter.h"

#include <algorithm>
#include <cstring>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

// An image over our own pixel memory: 32 bits a pixel, 24 of depth, in this
// machine's byte order (X converts when the server's differs).
XImage imageOver(uint32_t* pixels, unsigned width, unsigned height) {
    XImage image;
    std::memset(&image, 0, sizeof(image));
    image.width = static_cast<int>(width);
    image.height = static_cast<int>(height);
    image.format = ZPixmap;
    image.data = reinterpret_cast<char*>(pixels);
    // Reads the first byte of a 32-bit 1: it is 1 only when this machine stores the low byte
    // first.
    const uint32_t probe = 1;
    const bool littleEndian = *reinterpret_cast<const uint8_t*>(&probe) == 1;
    image.byte_order = littleEndian ? LSBFirst : MSBFirst;
    image.bitmap_unit = 32;
    image.bitmap_bit_order = image.byte_order;
    image.bitmap_pad = 32;
    image.depth = 24;
    // Rows are packed with no padding, matching the canvas, which holds exactly width pixels a
    // row.
    image.bytes_per_line = static_cast<int>(width * 4);
    image.bits_per_pixel = 32;
    image.red_mask = 0xff0000;
    image.green_mask = 0x00ff00;
    image.blue_mask = 0x0000ff;
    // XInitImage fills in the image's manipulation routines; XPutImage needs them.
    XInitImage(&image);
    return image;
}

} // namespace

FramePainter::FramePainter(uint32_t rgb) : backgroundRgb(rgb) {}

FramePainter::Area FramePainter::fitted(unsigned pictureWidth, unsigned pictureHeight, unsigned areaWidth,
                                        unsigned areaHeight) {
    Area area;
    // A zero size gives the all-zero Area, which paint then skips.
    if (pictureWidth == 0 || pictureHeight == 0 || areaWidth == 0 || areaHeight == 0)
        return area;
    // Compare the two aspect ratios without rounding: w1/h1 against w2/h2.
    const uint64_t pictureWide = static_cast<uint64_t>(pictureWidth) * areaHeight;
    const uint64_t areaWide = static_cast<uint64_t>(areaWidth) * pictureHeight;
    // Example: a 1920x1080 picture in 800x600 gives 1,152,000 against 864,000, so the width fills
    // the area; height is 864000/1920 = 450 and y is (600-450)/2 = 75.
    if (pictureWide >= areaWide) {
        area.width = areaWidth;
        // At least one row, however wide the picture; the min keeps it inside the area.
        area.height = static_cast<unsigned>(std::max<uint64_t>(1, areaWide / pictureWidth));
        area.height = std::min(area.height, areaHeight);
    } else {
        area.height = areaHeight;
        area.width = static_cast<unsigned>(std::max<uint64_t>(1, pictureWide / pictureHeight));
        area.width = std::min(area.width, areaWidth);
    }
    // Integer halving puts any odd leftover pixel on the right or bottom.
    area.x = static_cast<int>((areaWidth - area.width) / 2);
    area.y = static_cast<int>((areaHeight - area.height) / 2);
    return area;
}

void FramePainter::paint(const VideoFrame* frame, Display* display, unsigned long drawable, const Area& area) {
    if (!display || !drawable || area.width == 0 || area.height == 0)
        return;
    // compose sizes the canvas to the area, so the XImage below covers exactly that memory.
    compose(frame, area.width, area.height);
    XImage image = imageOver(canvas.data(), area.width, area.height);
    GC gc = XCreateGC(display, drawable, 0, nullptr);
    XPutImage(display, drawable, gc, &image, 0, 0, area.x, area.y, area.width, area.height);
    XFreeGC(display, gc);
}

// Nearest-neighbour scaling into the fitted rectangle, background elsewhere.
void FramePainter::compose(const VideoFrame* frame, unsigned width, unsigned height) {
    // Every paint starts from the background, so a null or empty frame paints bars only.
    canvas.assign(static_cast<size_t>(width) * height, backgroundRgb);
    if (!frame || !frame->pixels || frame->width == 0 || frame->height == 0)
        return;
    // The display size sets the shape when both parts are nonzero; otherwise the stored size does.
    const bool shapeKnown = frame->displayWidth && frame->displayHeight;
    const Area picture = fitted(shapeKnown ? frame->displayWidth : frame->width,
                                shapeKnown ? frame->displayHeight : frame->height, width, height);
    std::vector<unsigned> sourceColumn(picture.width);
    for (unsigned x = 0; x < picture.width; ++x)
        sourceColumn[x] = static_cast<unsigned>(static_cast<uint64_t>(x) * frame->width / picture.width);
    for (unsigned y = 0; y < picture.height; ++y) {
        const unsigned sourceRow = static_cast<unsigned>(static_cast<uint64_t>(y) * frame->height / picture.height);
        const auto* source = reinterpret_cast<const uint32_t*>(frame->pixels + static_cast<size_t>(sourceRow) * frame->pitch);
        uint32_t* target = canvas.data() + static_cast<size_t>(picture.y + y) * width + picture.x;
        for (unsigned x = 0; x < picture.width; ++x)
            target[x] = source[sourceColumn[x]] & 0x00ffffff;
    }
}
