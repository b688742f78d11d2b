/*
 * Wraps libudev: a monitor on the udev netlink source is filtered to the given subsystems, polled
 * through its descriptor, and drained one device at a time into plain strings. The handle owns one
 * reference each to the udev context and the monitor, and it drops both on close.
 */
#include "platform/udev_monitor.h"

#include <libudev.h>

#include <cerrno>

struct udev_monitor_handle {
    struct udev* udev;
    struct udev_monitor* monitor;
};

udev_monitor_handle* udev_monitor_open(const char* const* subsystems, int* error) {
    struct udev* udev = udev_new();
    if (!udev) {
        // errno may still be 0 after a failed udev_new; ENOMEM is reported then, so the caller
        // never reads 0 as the error.
        if (error) *error = errno ? errno : ENOMEM;
        return nullptr;
    }
    struct udev_monitor* monitor = udev_monitor_new_from_netlink(udev, "udev");
    int err = monitor ? 0 : (errno ? errno : EIO);
    for (size_t i = 0; !err && subsystems && subsystems[i]; i++) {
        int rc = udev_monitor_filter_add_match_subsystem_devtype(monitor, subsystems[i], nullptr);
        // libudev returns negative errno values, and they are made positive here.
        if (rc < 0) err = -rc;
    }
    if (!err) {
        int rc = udev_monitor_enable_receiving(monitor);
        if (rc < 0) err = -rc;
    }
    // Every failure after udev_new releases what was made, so a null return holds nothing.
    if (err) {
        if (monitor) udev_monitor_unref(monitor);
        udev_unref(udev);
        if (error) *error = err;
        return nullptr;
    }
    return new udev_monitor_handle{udev, monitor};
}

void udev_monitor_close(udev_monitor_handle* m) {
    if (!m) return;
    udev_monitor_unref(m->monitor);
    udev_unref(m->udev);
    delete m;
}

int udev_monitor_fd(udev_monitor_handle* m) { return m ? udev_monitor_get_fd(m->monitor) : -1; }

bool udev_monitor_next(udev_monitor_handle* m, udev_monitor_event* out) {
    if (!m || !out) return false;
    // The monitor's socket is non-blocking: null when nothing waits.
    struct udev_device* dev = udev_monitor_receive_device(m->monitor);
    if (!dev) return false;
    auto text = [](const char* s) { return std::string(s ? s : ""); };
    out->action = text(udev_device_get_action(dev));
    out->subsystem = text(udev_device_get_subsystem(dev));
    out->devnode = text(udev_device_get_devnode(dev));
    out->syspath = text(udev_device_get_syspath(dev));
    // The strings are copied before the device's reference is dropped, because its getters point
    // into it.
    udev_device_unref(dev);
    return true;
}
