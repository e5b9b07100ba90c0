// Every test program built from tests/ runs in a network namespace of its
// own that has only loopback, however it is started (ctest, by hand, from a
// debugger): the engine listens on every interface and looks up its hub and
// gateways, and none of that may leave this machine. Child processes (the
// host program, the test hub, real clients) inherit the namespace.
//
// Runs before main, while the process has one thread. Without the right to
// make a namespace (not root) the tests run as they are and say so.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

bool bringLoopbackUp() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (up) {
        request.ifr_flags |= IFF_UP | IFF_RUNNING;
        up = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    close(fd);
    return up;
}

struct LoopbackOnlyNetwork {
    LoopbackOnlyNetwork() {
        if (unshare(CLONE_NEWNET) != 0) {
            std::fprintf(stderr, "tests: no network namespace of their own (%s); run as root\n",
                         std::strerror(errno));
            return;
        }
        if (!bringLoopbackUp())
            std::fprintf(stderr, "tests: loopback could not be brought up\n");
    }
};

const LoopbackOnlyNetwork isolation;

} // namespace
