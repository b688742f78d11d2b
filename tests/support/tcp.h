// Plain TCP on loopback for tests of the IPC endpoint: a client and a one-connection listener.
#pragma once
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tcp {

using bytes = std::vector<uint8_t>;

inline sockaddr_in address(const std::string& host, int port) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    return a;
}

// Reads exactly n bytes from fd (fewer when the peer closes or wait_ms passes without data).
inline bytes read_bytes(int fd, size_t n, int wait_ms) {
    bytes out;
    while (out.size() < n) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, wait_ms) != 1) break;
        uint8_t buf[65536];
        ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (got <= 0) break;
        out.insert(out.end(), buf, buf + got);
    }
    return out;
}

// True when the peer closes the connection within wait_ms (bytes sent before are skipped).
inline bool closed_within(int fd, int wait_ms) {
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, wait_ms) != 1) return false;
        uint8_t buf[4096];
        ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        if (got <= 0) return true;
    }
}

// A socket connected to 127.0.0.1:port: an IPv4 one, or with `v6` an IPv6 one connected to the
// IPv4-mapped address ::ffff:127.0.0.1 (the default of several runtimes' socket libraries); made
// as `maker` (the calling thread's file-system user meanwhile: another user needs root). Its
// descriptor, to close; -1 when it could not connect.
inline int connect_as(uid_t maker, int port, bool v6 = false) {
    const int previous = maker != geteuid() ? (int)syscall(SYS_setfsuid, maker) : -1;
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (previous >= 0) syscall(SYS_setfsuid, previous);
    if (fd < 0) return -1;
    sockaddr_in at = address("127.0.0.1", port);
    sockaddr_in6 at6 = {};
    at6.sin6_family = AF_INET6;
    at6.sin6_port = at.sin_port;
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &at6.sin6_addr);
    const int rc = v6 ? connect(fd, reinterpret_cast<sockaddr*>(&at6), sizeof at6)
                      : connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
    if (rc != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

struct client {
    int fd = -1;
    client() = default;
    client(const std::string& host, int port) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in a = address(host, port);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~client() {
        if (fd >= 0) close(fd);
    }
    client(const client&) = delete;
    client& operator=(const client&) = delete;
    void write(const bytes& b) const { ASSERT_EQ(::send(fd, b.data(), b.size(), MSG_NOSIGNAL), (ssize_t)b.size()); }
    bytes read(size_t n, int wait_ms) const { return read_bytes(fd, n, wait_ms); }
};

// A listener on a free loopback port.
struct listener {
    int fd = -1;
    int port = 0;
    explicit listener(const std::string& host = "127.0.0.1") {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = address(host, 0);
        socklen_t len = sizeof a;
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            ADD_FAILURE() << "cannot listen on " << host;
            return;
        }
        port = ntohs(a.sin_port);
    }
    ~listener() {
        if (fd >= 0) close(fd);
    }
    listener(const listener&) = delete;
    listener& operator=(const listener&) = delete;
    // The next connection (its descriptor, to close), -1 when none came within wait_ms.
    int accept_one(int wait_ms) const {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, wait_ms) != 1) return -1;
        return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
};

}  // namespace tcp
