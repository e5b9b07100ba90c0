/*
 * Reads and raises RLIMIT_NOFILE through getrlimit and setrlimit. An unlimited hard limit is
 * replaced by the kernel's ceiling, read from /proc.
 */
#include "netcore/DescriptorLimit.h"

#include <cstdio>
#include <limits>

#include <sys/resource.h>

namespace {

// The kernel's ceiling on any process's descriptor limit: a hard limit of
// "unlimited" can only be raised to this.
rlim_t kernelCeiling() {
    unsigned long long value = 0;
    if (FILE* file = std::fopen("/proc/sys/fs/nr_open", "r")) {
        // An unreadable file or a missing number gives 0, which makes raiseToHard give up.
        if (std::fscanf(file, "%llu", &value) != 1)
            value = 0;
        std::fclose(file);
    }
    return static_cast<rlim_t>(value);
}

} // namespace

bool DescriptorLimit::nearLimit(int fd, int reserve) {
    // With a limit of 1024 and fd 1000, free is 1024 - 1 - 1000 = 23. With a reserve of 32 that
    // counts as near the limit.
    const long long free = current() - 1 - fd;
    return free < reserve;
}

bool DescriptorLimit::raiseToHard() {
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max)
        return false;
    rlim_t wanted = limit.rlim_max;
    if (wanted == RLIM_INFINITY) {
        wanted = kernelCeiling();
        // A ceiling no higher than the current soft limit leaves nothing to raise.
        if (wanted == 0 || wanted <= limit.rlim_cur)
            return false;
    }
    limit.rlim_cur = wanted;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

long long DescriptorLimit::current() {
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::numeric_limits<long long>::max() / 2;
    return static_cast<long long>(limit.rlim_cur);
}
