// Device arrival and removal notices of the kernel's device manager (udev), for a few
// subsystems. Where no udev daemon runs, the monitor can still be made but hears nothing.
// Nothing here logs.
#pragma once
#include <string>

struct udev_monitor_handle;

struct udev_monitor_event {
    std::string action;     // "add", "remove", "change", "bind", "unbind", ...
    std::string subsystem;  // "input", "tty", ...
    std::string devnode;    // "/dev/input/event3"; "" when the device has no node
    std::string syspath;
};

// Listens to the processed events of the given subsystems (null-terminated list). Null when the
// monitor cannot be made; *error then holds the errno value.
udev_monitor_handle* udev_monitor_open(const char* const* subsystems, int* error);
void udev_monitor_close(udev_monitor_handle* m);

// Descriptor that poll() reports readable while events wait.
int udev_monitor_fd(udev_monitor_handle* m);

// Takes one waiting event without blocking; false when none waits.
bool udev_monitor_next(udev_monitor_handle* m, udev_monitor_event* out);
