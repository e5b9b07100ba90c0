#pragma once

// Whether the process is close to its limit of open descriptors, judged
// from a descriptor it was just given: the system always hands out the
// lowest free number, so every number below a new descriptor is in use.
// Cheap enough to ask for every new connection (one getrlimit).
class DescriptorLimit {
public:
    // True when fewer than reserve descriptors would stay free above fd.
    static bool nearLimit(int fd, int reserve);
};
