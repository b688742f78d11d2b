/*
 * Opens HID raw nodes and serial ports as non-blocking descriptors and writes whole buffers to
 * them under a deadline. Both open functions share note_open, which keeps, per kind of device,
 * whether the latest open was refused for lack of rights; device_file_access_refused reads that
 * back. The write path polls for POLLOUT whenever the non-blocking descriptor would block.
 */
#include "platform/device_file.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "platform/clock.h"

#include <atomic>

namespace {

// One flag per device_file_kind, indexed by its value (HID 0, serial 1). It is atomic, so a reader
// on another thread sees the latest open's result.
std::atomic<bool> refused[2];

void note_open(device_file_kind kind, int error) {
    // Success (0) or any other error clears the flag, so only the most recent open counts.
    refused[kind] = error == EACCES || error == EPERM;
}

}  // namespace

bool device_file_access_refused(device_file_kind kind) { return refused[kind].load(); }

int device_file_open_hid(const char* path, int* error) {
    // O_APPEND means nothing to a HID raw node; a plain file standing in for one keeps every report.
    int fd = path ? open(path, O_RDWR | O_APPEND | O_CLOEXEC | O_NONBLOCK) : -1;
    if (fd < 0) {
        *error = path ? errno : ENOENT;
        // A null path gives ENOENT but leaves the flag as it was, since no open was tried.
        if (path) note_open(DEVICE_FILE_HID, *error);
        return DEVICE_FILE_INVALID;
    }
    note_open(DEVICE_FILE_HID, 0);
    *error = 0;
    return fd;
}

int device_file_open_serial(const char* path, serial_open_step* step, int* error) {
    *step = SERIAL_OPEN_FILE;
    int fd = path ? open(path, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK) : -1;
    if (fd < 0) {
        *error = path ? errno : ENOENT;
        if (path) note_open(DEVICE_FILE_SERIAL, *error);
        return DEVICE_FILE_INVALID;
    }
    note_open(DEVICE_FILE_SERIAL, 0);
    // No other process may open the port while we hold it.
    ioctl(fd, TIOCEXCL);

    termios tio{};
    *step = SERIAL_OPEN_GET_STATE;
    if (tcgetattr(fd, &tio) != 0) goto fail;

    // Binary data: no line editing, echo, signals or output translation.
    cfmakeraw(&tio);
    // Clears the character size, parity, two stop bits and hardware flow control before setting 8
    // data bits. CLOCAL ignores the modem lines and CREAD enables the receiver.
    tio.c_cflag &= ~(tcflag_t)(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    cfsetispeed(&tio, B9600);
    cfsetospeed(&tio, B9600);
    *step = SERIAL_OPEN_SET_STATE;
    if (tcsetattr(fd, TCSANOW, &tio) != 0) goto fail;

    // With VMIN 0 and VTIME 1, a read returns as soon as any byte arrives, or returns 0 after 100
    // ms without data.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 1;  // tenths of a second
    *step = SERIAL_OPEN_TIMEOUTS;
    if (tcsetattr(fd, TCSANOW, &tio) != 0) goto fail;

    *step = SERIAL_OPEN_OK;
    *error = 0;
    return fd;

fail:
    *error = errno;
    close(fd);
    return DEVICE_FILE_INVALID;
}

int device_file_write(int fd, const void* data, size_t size, uint32_t timeout_ms) {
    if (fd < 0) return EBADF;
    const uint8_t* p = (const uint8_t*)data;
    // The deadline is fixed once, so partial writes and repeated polls share one timeout_ms
    // budget. Example: timeout 500 at tick 1000 gives deadline 1500, and a poll at tick 1300 waits
    // at most 200 ms.
    uint64_t deadline = platform_ticks_ms() + timeout_ms;
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n > 0) {
            p += n;
            size -= (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return errno;
        // Reached after a zero-byte write or EAGAIN/EWOULDBLOCK: wait for room instead of
        // spinning.
        uint64_t now = platform_ticks_ms();
        if (now >= deadline) return ETIMEDOUT;
        pollfd pfd{fd, POLLOUT, 0};
        int r = poll(&pfd, 1, (int)(deadline - now));
        // An EINTR from poll falls through and retries the write.
        if (r < 0 && errno != EINTR) return errno;
        if (r == 0) return ETIMEDOUT;
        if (r > 0 && (pfd.revents & (POLLERR | POLLHUP | POLLNVAL))) return EIO;
    }
    return 0;
}

void device_file_close(int fd) {
    if (fd >= 0) close(fd);
}
