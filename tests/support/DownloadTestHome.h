#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "support/ScopedEnv.h"
#include "support/TempDir.h"

// A private HOME for tests of the download side (virtual files, chunk state
// files, the queue): sets HOME to a fresh temp folder, runs Util::initialize
// so that the incomplete folder lies inside it, and puts the download
// settings of the Settings singleton at their documented defaults (download
// folder inside HOME). Restores the settings, the state save interval and
// HOME afterwards. Not for tests that run other threads reading HOME.
class DownloadTestHome {
public:
    static const int32_t DEFAULT_BUFFER_SIZE = 52428800;
    static const int32_t DEFAULT_MIN_CHUNK = 49152;
    static const int32_t DEFAULT_MAX_CHUNK = 4194304;

    DownloadTestHome();
    ~DownloadTestHome();

    DownloadTestHome(const DownloadTestHome&) = delete;
    DownloadTestHome& operator=(const DownloadTestHome&) = delete;

    // Ends with "/".
    const std::string& path() const { return dir.path(); }
    // Util::getIncompletePath() of this HOME, ending with "/".
    std::string incomplete() const;
    // A folder inside HOME for data files, made on construction.
    std::string downloads() const { return path() + "Downloads/"; }

    static void setBufferSize(int32_t aBytes);
    static void setMinChunk(int32_t aBytes);
    static void setMaxChunk(int32_t aBytes);

private:
    TempDir dir;
    std::string home;
    ScopedEnv homeEnv;
    std::chrono::milliseconds savedInterval;
};
