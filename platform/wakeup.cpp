/*
 * Makes and drives eventfd counters used as wake-ups: a signal adds one, a consume reads and so
 * zeroes the counter, and a descriptor's kind is told by its /proc link target.
 */
#include "platform/wakeup.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

int platform_wakeup_create(int* error) {
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0 && error) *error = errno;
    return fd;
}

int platform_wakeup_signal(int fd) {
    uint64_t one = 1;
    for (;;) {
        ssize_t n = write(fd, &one, sizeof one);
        if (n == (ssize_t)sizeof one) return 0;
        if (n < 0 && errno == EINTR) continue;
        // EAGAIN: the counter is at its maximum, so it is signalled already.
        if (n < 0 && errno == EAGAIN) return 0;
        return n < 0 ? errno : EIO;
    }
}

bool platform_wakeup_consume(int fd) {
    uint64_t count = 0;
    for (;;) {
        ssize_t n = read(fd, &count, sizeof count);
        // A read returns the whole count and resets it to zero; while the count is zero the read
        // fails with EAGAIN, which gives false.
        if (n == (ssize_t)sizeof count) return count > 0;
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

bool platform_wakeup_is_valid(int fd) {
    if (fd < 0) return false;
    char link[64], target[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    // readlink writes no terminator, so one byte is kept for it; a longer target is cut and cannot
    // match.
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = 0;
    return strcmp(target, "anon_inode:[eventfd]") == 0;
}

void platform_wakeup_close(int fd) {
    if (fd >= 0) close(fd);
}
