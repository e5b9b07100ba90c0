/*
 * Sets one inotify watch for IN_OPEN on the path. opened() drains the non-blocking event queue and
 * latches seen once any open event shows up. When inotify_init1 fails, no watch is added and
 * watching() stays false.
 */
#include "support/OpenWatch.h"

#include <sys/inotify.h>
#include <unistd.h>

OpenWatch::OpenWatch(const std::string& aPath) {
    inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify >= 0)
        watch = ::inotify_add_watch(inotify, aPath.c_str(), IN_OPEN);
}

OpenWatch::~OpenWatch() {
    if (inotify >= 0)
        ::close(inotify);
}

bool OpenWatch::opened() {
    alignas(inotify_event) char events[4096];
    while (watching()) {
        // On an empty non-blocking queue read fails with EAGAIN, which ends the drain.
        const ssize_t got = ::read(inotify, events, sizeof(events));
        if (got <= 0)
            break;
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            seen = seen || (event->mask & IN_OPEN) != 0;
            // Records have different lengths: each is the fixed header plus its name bytes.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return seen;
}
