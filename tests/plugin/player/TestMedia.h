#pragma once

// Media files for the player's tests, made with ffmpeg in a folder when a
// test starts (nothing binary is kept in the repository): small, quick to
// make, square pixels.

#include <string>

struct TestMedia {
    // 3 s, 160x90 test pattern, the title "Velmo test film", two audio
    // tracks (English 440 Hz, French 880 Hz) and an English subtitle track.
    std::string film;
    // 8 s, 160x90, one constant-rate audio track: bytes grow with time,
    // for seeking and stalling.
    std::string longFilm;
    // Bytes no demuxer takes for media.
    std::string notMedia;

    // 12 s, 320x180 at 25 frames a second, H.264 (a keyframe every 2 s,
    // about 500 kbit/s) and AAC: each picture carries its frame number in
    // a band of 10 blocks across its top (block b white when bit b is set,
    // 32x16 pixels each). Its pictures as ffmpeg decodes them are in
    // numberedPictures: rgb24, one after the other.
    std::string numberedFilm;
    std::string numberedPictures;
    static constexpr unsigned NUMBERED_WIDTH = 320;
    static constexpr unsigned NUMBERED_HEIGHT = 180;
    static constexpr unsigned NUMBERED_BLOCK_WIDTH = 32;
    static constexpr unsigned NUMBERED_BAND_HEIGHT = 16;
    static constexpr unsigned NUMBERED_FRAMES = 300;

    // False (with the reason in error) when ffmpeg failed.
    bool make(const std::string& folder, std::string& error);
    // The numbered film and its pictures (a few seconds of ffmpeg's work).
    bool makeNumbered(const std::string& folder, std::string& error);

    static std::string readFile(const std::string& path);
};
