#pragma once

// The process's limit of open descriptors (RLIMIT_NOFILE): how close to it
// the process is, and raising it at the engine's start.
class DescriptorLimit {
public:
    // Whether fewer than reserve descriptors would stay free above fd, a
    // descriptor the process was just given: the system always hands out
    // the lowest free number, so every number below a new descriptor is in
    // use. Cheap enough to ask for every new connection (one getrlimit).
    static bool nearLimit(int fd, int reserve);

    // Raises the soft limit to the hard one (a desktop session's soft limit
    // is often 1024, its hard one many times that). Start-up thread, before
    // any client opens a socket; the limit is the whole process's (also the
    // plug-in's browser). False when it stays as it was.
    static bool raiseToHard();

    // The soft limit now; a large number when there is none.
    static long long current();
};
