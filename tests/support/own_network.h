// A network namespace of a test's own, for the tests that count races on loopback (quick clients
// judged within the moment their close takes to be acknowledged, another user's connections
// racing the owner's): no other program's connections share its loopback, its TCP tables hold
// only what the test makes, and no socket an earlier test left waiting out its end holds a port.
// Making one needs root (CAP_SYS_ADMIN); where none can be made, the test skips and says so.
#pragma once
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/tcp.h"

// Moves the calling thread into a new network namespace and brings its loopback device up: the
// threads and processes it starts afterwards share it. False when that cannot be done.
inline bool own_loopback() {
    if (unshare(CLONE_NEWNET) != 0) return false;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq lo{};
    std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &lo) == 0;
    lo.ifr_flags |= IFF_UP;
    up = up && ioctl(fd, SIOCSIFFLAGS, &lo) == 0;
    if (fd >= 0) close(fd);
    return up;
}

// The reason a test gives when it skips for want of a namespace of its own.
constexpr const char* NO_OWN_NETWORK =
    "counts races on loopback, which needs a network namespace of its own (root, unshare(CLONE_NEWNET)); none "
    "could be made here";

// For a test that runs in its own process (or a child of the test): the calling thread in a
// network namespace of its own for the object's life, then back in the one it left (the sockets
// made meanwhile stay in the new one, and so do the threads started meanwhile).
struct own_network {
    bool entered = false;
    own_network() {
        previous_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        entered = previous_ >= 0 && own_loopback();
    }
    ~own_network() {
        if (entered) setns(previous_, CLONE_NEWNET);
        if (previous_ >= 0) close(previous_);
    }
    own_network(const own_network&) = delete;
    own_network& operator=(const own_network&) = delete;

private:
    int previous_ = -1;
};

// Leaves `n` time-wait records in the TCP tables of the calling thread's namespace (a busy
// server's, which every read of the tables goes through for a minute), holding no descriptor:
// each connection is closed by its client first, then accepted and closed. Spread over a few
// listeners, so that no client port is needed twice for one of them. The records made.
inline int leave_time_wait_records(int n) {
    std::vector<tcp::listener> listeners(8);
    int made = 0;
    for (int i = 0; i < n; i++) {
        const tcp::listener& l = listeners[(size_t)i % listeners.size()];
        int c = tcp::connect_as(geteuid(), l.port);
        if (c < 0) continue;
        int a = accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
        close(c);
        if (a >= 0) close(a);
        made += a >= 0;
    }
    return made;
}
