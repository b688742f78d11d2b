// Output devices reached through a device file: a HID raw node (hidraw) and a serial port
// (termios). Descriptors are plain file descriptors; -1 means closed. Failures return the errno
// value; nothing here logs.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr int DEVICE_FILE_INVALID = -1;

// Opens a HID raw node (or any writable file standing in for one) for reading and writing.
// Returns the descriptor, or -1 with *error set.
int device_file_open_hid(const char* path, int* error);

// Steps of opening a serial port; the one that failed is reported.
enum serial_open_step : uint8_t {
    SERIAL_OPEN_OK = 0,
    SERIAL_OPEN_FILE = 1,      // open(2)
    SERIAL_OPEN_GET_STATE = 2, // tcgetattr
    SERIAL_OPEN_SET_STATE = 3, // tcsetattr with 9600 baud, 8 data bits, no parity, 1 stop bit
    SERIAL_OPEN_TIMEOUTS = 4,  // tcsetattr with the read timeouts
};

// Opens a serial port exclusively, raw (binary) at 9600 8N1, reads returning after at most
// 100 ms. Returns the descriptor, or -1 with *step and *error set (the descriptor is closed).
int device_file_open_serial(const char* path, serial_open_step* step, int* error);

// Writes all bytes, waiting at most timeout_ms for the device to take them. Returns 0, or the
// errno value (ETIMEDOUT when the device did not take everything in time).
int device_file_write(int fd, const void* data, size_t size, uint32_t timeout_ms);

void device_file_close(int fd);

// Whether the last open of a kind of device file was refused for lack of rights (EACCES or
// EPERM); a later successful open of that kind clears it. Thread-safe.
enum device_file_kind : uint8_t {
    DEVICE_FILE_HID = 0,
    DEVICE_FILE_SERIAL = 1,
};
bool device_file_access_refused(device_file_kind kind);
