#include "platform/thread_event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

int platform_event_create(platform_event* ev) {
    ev->fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return ev->fd < 0 ? errno : 0;
}

void platform_event_destroy(platform_event* ev) {
    if (ev->fd >= 0) close(ev->fd);
    ev->fd = -1;
}

void platform_event_set(const platform_event* ev) {
    // The counter is never read back, so it stays non-zero: the event stays set. A write can
    // only fail when the counter would overflow, and then it is set already.
    uint64_t one = 1;
    ssize_t n;
    do {
        n = write(ev->fd, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
}

bool platform_event_is_set(const platform_event* ev) {
    return (platform_event_wait(ev, -1, 0) & PLATFORM_WAIT_EVENT) != 0;
}

uint32_t platform_event_wait(const platform_event* ev, int fd, uint32_t timeout_ms) {
    pollfd fds[2] = {{ev->fd, POLLIN, 0}, {fd, POLLIN, 0}};
    nfds_t count = fd >= 0 ? 2 : 1;
    int rc;
    do {
        rc = poll(fds, count, timeout_ms > INT32_MAX ? INT32_MAX : (int)timeout_ms);
    } while (rc < 0 && errno == EINTR);
    if (rc <= 0) return 0;
    uint32_t out = 0;
    if (fds[0].revents & POLLIN) out |= PLATFORM_WAIT_EVENT;
    if (count == 2 && fds[1].revents) out |= PLATFORM_WAIT_FD;
    return out;
}
