#pragma once

#include <string>

// Tells whether a file was opened since the watch began, as another
// program sees it: inotify's IN_OPEN on that very file (a device node's
// own inode, say). The event is queued by the open call itself, so once
// the opener's call returned, or its effects were seen, the answer holds.
// An O_PATH descriptor is no open of the file and raises no event.
class OpenWatch {
public:
    explicit OpenWatch(const std::string& aPath);
    ~OpenWatch();

    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;

    // False when the watch could not be set up.
    bool watching() const { return watch >= 0; }
    // Whether the file was opened since the watch began.
    bool opened();

private:
    int inotify = -1;
    int watch = -1;
    bool seen = false;
};
