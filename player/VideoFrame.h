#pragma once

#include <cstdint>

// One decoded picture as the painter reads it: width x height pixels of 32
// bits each (0x00RRGGBB in native byte order, the layout libvlc's "RV32"
// gives), rows pitch bytes apart. The memory belongs to whoever hands the
// frame out and stays valid only for the call it is handed to.
//
// displayWidth x displayHeight is the shape the picture is meant to have on
// screen, which may differ from the buffer's: libvlc fills a buffer of the
// decoder's padded size (160x96 for a 160x90 film), and pixels need not be
// square. Zero when unknown (the buffer's own shape is used then).
struct VideoFrame {
    const uint8_t* pixels = nullptr;
    unsigned width = 0;
    unsigned height = 0;
    unsigned pitch = 0;
    unsigned displayWidth = 0;
    unsigned displayHeight = 0;
};
