#pragma once
// Moves the calling thread (and what it starts or forks from then on) into
// a network namespace of its own with its loopback up, once per process:
// 127.0.0.0/8 and every fixed port are then the test's alone. False when the
// namespace cannot be made here.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace qvtest {

inline bool ownLoopbackNetwork() {
    static const bool done = [] {
        if (unshare(CLONE_NEWNET) != 0) return false;
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        struct ifreq ifr {};
        std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
        bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
        ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
        close(fd);
        return ok;
    }();
    return done;
}

}  // namespace qvtest
