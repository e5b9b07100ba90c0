#include "netcore/DescriptorLimit.h"

#include <sys/resource.h>

bool DescriptorLimit::nearLimit(int fd, int reserve) {
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return false;
    const long long free = static_cast<long long>(limit.rlim_cur) - 1 - fd;
    return free < reserve;
}
