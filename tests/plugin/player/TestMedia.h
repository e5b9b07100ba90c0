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

    // False (with the reason in error) when ffmpeg failed.
    bool make(const std::string& folder, std::string& error);

    static std::string readFile(const std::string& path);
};
