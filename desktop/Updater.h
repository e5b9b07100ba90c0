#pragma once

#include <memory>

// Checks in the background for a newer version of the program. Nothing
// waits for it, and it never holds up start-up.
class Updater {
public:
    virtual ~Updater();
    virtual void checkForUpdatesInBackground() = 0;

    // The updater of this platform: packages are updated by the system's
    // package manager here, so it checks nothing.
    static std::unique_ptr<Updater> create();
};
