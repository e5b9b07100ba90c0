#pragma once

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <unistd.h>

#include "File.h"

// A file system's clock moves in ticks (a jiffy on most): a write within
// the tick of an earlier one leaves the file's times as they were, so its
// stamp does not tell. Tests that change a file behind the engine's back,
// and expect the change to be seen, first wait here (bounded) until a file
// written now in aPath's folder gets a later modification and change time
// than aPath has.
inline bool fileClockPast(const std::string& aPath) {
    File::Stamp seen;
    if (!File::stampOf(aPath, seen))
        return false;
    const std::string probe = aPath + ".clock";
    for (int i = 0; i < 2000; ++i) {
        std::ofstream(probe) << "tick";
        File::Stamp now;
        const bool past = File::stampOf(probe, now) &&
                          now.modifiedNanoseconds > seen.modifiedNanoseconds &&
                          now.changedNanoseconds > seen.changedNanoseconds;
        ::unlink(probe.c_str());
        if (past)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}
