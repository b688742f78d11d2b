/*
 * Watches for device changes on a background thread and tells the main loop through one SDL user
 * event. The thread polls a wakeup descriptor and each source's descriptor (udev and XInput2, or
 * the config's sources). It drains every ready source and passes each event to
 * devices_monitor_translate, and a relevant event calls notify_change. XInput2 hierarchy events
 * also refresh g_list, which the main thread reads under its mutex. spawn must come before kill.
 */
#include "engine/devices_monitor.h"

#include <SDL2/SDL.h>
#include <poll.h>

#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "core/strxcpy.h"
#include "core/sxprintf.h"
#include "foundation/w_log.h"
#include "platform/udev_monitor.h"
#include "platform/wakeup.h"
#include "platform/thread_name.h"

namespace {

// How long kill waits for the thread to end before it detaches it.
constexpr uint32_t k_kill_wait_ms = 333;
const char* const k_udev_subsystems[] = {"input", "tty", "hidraw", "usb", nullptr};

// devices is replaced as a whole at each refresh, while gone only grows until take_devices reads
// and clears it.
struct device_list {
    std::mutex mutex;
    std::vector<xi2_device> devices;
    std::vector<int32_t> gone;  // removed or disabled since the last take
};
device_list g_list;

// The program's own sources.
struct udev_source {
    udev_monitor_handle* monitor;
};
// pending holds the events of the last read, and next is the index of the first event not yet
// handed out.
struct xi2_source {
    xi2_input* input;
    std::vector<xi2_event> pending;
    size_t next;
};

struct devices_monitor_state {
    int terminate_signal = -1;
    std::thread thread;
    std::future<void> done;
    devices_monitor_config config = {};
    std::vector<devices_monitor_source> sources;
    udev_source udev = {};
    xi2_source xi2 = {};
};
devices_monitor_state self;
// A pushed user event the main loop has not taken yet.
std::atomic<bool> g_change_pending{false};

void copy_text(char* dst, size_t size, const std::string& src) { strxcpy(dst, src.c_str(), (int32_t)size); }

// Returns false once the monitor has no event left, which ends drain. out is zeroed first, so a
// text that is absent stays empty.
bool udev_next(void* ctx, devices_monitor_event* out) {
    auto* s = static_cast<udev_source*>(ctx);
    udev_monitor_event ev;
    if (!udev_monitor_next(s->monitor, &ev)) return false;
    memset(out, 0, sizeof *out);
    out->source = DEVICES_MONITOR_UDEV;
    copy_text(out->action, sizeof out->action, ev.action);
    copy_text(out->subsystem, sizeof out->subsystem, ev.subsystem);
    copy_text(out->devnode, sizeof out->devnode, ev.devnode);
    return true;
}

void refresh_device_list(xi2_source* s, const std::vector<int32_t>& gone) {
    std::vector<xi2_device> devices;
    if (!xi2_input_list_devices(s->input, "/sys", &devices)) {
        w_log_printf(W_LOG_POS_FMT "ERR: XIQueryDevice failed\n", W_LOG_POS);
        return;
    }
    devices_monitor_set_devices(devices, gone);
}

// A new read happens only once every pending event is handed out. Any hierarchy event in the batch
// refreshes the shared list once, before the events are returned, and other event types are
// skipped.
bool xi2_next(void* ctx, devices_monitor_event* out) {
    auto* s = static_cast<xi2_source*>(ctx);
    if (s->next >= s->pending.size()) {
        s->pending.clear();
        s->next = 0;
        xi2_input_read(s->input, &s->pending);
        std::vector<int32_t> gone;
        bool changed = false;
        for (const xi2_event& e : s->pending) {
            if (e.type != XI2_EVENT_HIERARCHY) continue;
            changed = true;
            if (e.changes & (XI2_DEVICE_REMOVED | XI2_DEVICE_DISABLED)) gone.push_back(e.device);
        }
        if (changed) refresh_device_list(s, gone);
    }
    while (s->next < s->pending.size()) {
        const xi2_event& e = s->pending[s->next++];
        if (e.type != XI2_EVENT_HIERARCHY) continue;
        memset(out, 0, sizeof *out);
        out->source = DEVICES_MONITOR_XI2;
        out->xi_device = e.device;
        out->xi_changes = e.changes;
        return true;
    }
    return false;
}

// A source that fails to open is logged and left out. The device list is filled before the thread
// starts, so take_devices has it at once.
void open_default_sources(void) {
    int err = 0;
    self.udev.monitor = udev_monitor_open(k_udev_subsystems, &err);
    if (self.udev.monitor) {
        self.sources.push_back({&self.udev, udev_monitor_fd(self.udev.monitor), udev_next});
    } else {
        w_log_printf(W_LOG_POS_FMT "ERR: udev_monitor_new_from_netlink failed, code %d\n", W_LOG_POS, err);
    }
    self.xi2.input = xi2_input_open(nullptr, &err);
    if (self.xi2.input) {
        refresh_device_list(&self.xi2, {});
        self.sources.push_back({&self.xi2, xi2_input_fd(self.xi2.input), xi2_next});
    } else {
        w_log_printf(W_LOG_POS_FMT "ERR: XIQueryVersion failed, code %d\n", W_LOG_POS, err);
    }
}

void close_default_sources(void) {
    udev_monitor_close(self.udev.monitor);
    xi2_input_close(self.xi2.input);
    self.udev = {};
    self.xi2 = {};
}

int sdl_push(uint32_t type) {
    SDL_Event ev;
    memset(&ev, 0, sizeof ev);
    ev.type = type;
    return SDL_PushEvent(&ev);
}

// Tells the main loop of a change, unless a user event it has not taken yet will.
void notify_change() {
    // Only the caller that turns the flag from false to true pushes. Every later change returns
    // here until the main loop calls devices_monitor_change_taken.
    if (g_change_pending.exchange(true)) return;
    // An event that cannot be queued is lost without a message; the next change tries again.
    if (self.config.push_event(self.config.sdl_event_type) != 1) g_change_pending.store(false);
}

// A source may hold events already read from its descriptor, which poll cannot see, so each source
// is emptied fully.
void drain(const devices_monitor_source& source) {
    devices_monitor_event ev;
    while (source.next(source.ctx, &ev)) {
        if (devices_monitor_translate(&ev)) notify_change();
    }
}

// fds[0] is the terminate signal, and fds[i + 1] belongs to sources[i].
void devices_monitor_thread(std::promise<void> done) {
    w_log_printf(W_LOG_POS_FMT "started\n", W_LOG_POS);
    std::vector<pollfd> fds;
    fds.push_back({self.terminate_signal, POLLIN, 0});
    for (const devices_monitor_source& s : self.sources) fds.push_back({s.fd, POLLIN, 0});
    // Events may already wait inside a source (X reads ahead).
    for (const devices_monitor_source& s : self.sources) drain(s);
    for (;;) {
        int n = poll(fds.data(), fds.size(), -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            w_log_printf(W_LOG_POS_FMT "ERR: poll failed, code %d\n", W_LOG_POS, errno);
            break;
        }
        // The signal is checked before the sources, so events still waiting when kill is called
        // are not drained.
        if (fds[0].revents) {
            w_log_printf(W_LOG_POS_FMT "got terminate signal\n", W_LOG_POS);
            break;
        }
        for (size_t i = 0; i < self.sources.size(); i++) {
            // A source whose descriptor failed is dropped from polling, while the others keep
            // running.
            if (fds[i + 1].revents & (POLLERR | POLLHUP | POLLNVAL)) {
                w_log_printf(W_LOG_POS_FMT "ERR: source %zu closed\n", W_LOG_POS, i);
                fds[i + 1].fd = -1;  // poll skips it from now on
            } else if (fds[i + 1].revents) {
                drain(self.sources[i]);
            }
        }
    }
    w_log_printf(W_LOG_POS_FMT "exiting\n", W_LOG_POS);
    done.set_value();
}

// With several bits set, the first in this order wins: added with enabled gives "device added".
const char* change_name(uint32_t changes) {
    if (changes & XI2_DEVICE_ADDED) return "device added";
    if (changes & XI2_DEVICE_REMOVED) return "device removed";
    if (changes & XI2_DEVICE_ENABLED) return "device enabled";
    if (changes & XI2_DEVICE_DISABLED) return "device disabled";
    return "unknown";
}

}  // namespace

// Called by the main loop once it has taken the event, so the next change queues a new one.
void devices_monitor_change_taken(void) { g_change_pending.store(false); }

// Hierarchy events count when any change bit is set. Uevents count only for an add or remove of
// something with a device file.
bool devices_monitor_translate(const devices_monitor_event* ev) {
    if (ev->source == DEVICES_MONITOR_XI2) {
        w_log_printf(W_LOG_POS_FMT "XI_HierarchyChanged: %s\n", W_LOG_POS, change_name(ev->xi_changes));
        w_log_printf(W_LOG_POS_FMT "  deviceid: %d\n", W_LOG_POS, ev->xi_device);
        return ev->xi_changes != 0;
    }
    w_log_printf(W_LOG_POS_FMT "uevent: %s\n", W_LOG_POS, ev->action[0] ? ev->action : "unknown");
    if (strcmp(ev->action, "add") != 0 && strcmp(ev->action, "remove") != 0) return false;
    w_log_printf(W_LOG_POS_FMT "  subsystem: %s\n", W_LOG_POS, ev->subsystem[0] ? ev->subsystem : "unknown");
    // Devices without a device file (a USB interface, an input device's parent) are logged
    // only: the device file that belongs to them comes with its own event.
    if (!ev->devnode[0]) return false;
    w_log_printf(W_LOG_POS_FMT "  devnode: %s\n", W_LOG_POS, ev->devnode);
    return true;
}

// Requires that no thread is running. Sources from the config are used as given; without them the
// default sources are opened here. The pending flag is cleared for the new run.
void devices_monitor_spawn(const devices_monitor_config* config) {
    w_assert(!self.thread.joinable());
    int err = 0;
    self.terminate_signal = platform_wakeup_create(&err);
    w_assert(self.terminate_signal >= 0);
    self.config = *config;
    if (!self.config.push_event) self.config.push_event = sdl_push;
    g_change_pending.store(false);
    self.sources.clear();
    if (config->sources) {
        self.sources.assign(config->sources, config->sources + config->sources_count);
    } else {
        open_default_sources();
    }
    std::promise<void> done;
    self.done = done.get_future();
    self.thread = std::thread(devices_monitor_thread, std::move(done));
    platform_thread_name(self.thread, "devices");
}

void devices_monitor_kill(void) {
    w_assert(self.terminate_signal >= 0);
    w_assert(self.thread.joinable());
    platform_wakeup_signal(self.terminate_signal);
    // Only a thread that has ended is joined, and its sources and signal are closed after the
    // join, when nothing uses them.
    if (self.done.wait_for(std::chrono::milliseconds(k_kill_wait_ms)) == std::future_status::ready) {
        self.thread.join();
        close_default_sources();
        platform_wakeup_close(self.terminate_signal);
        self.sources.clear();
    } else {
        // The thread still uses its sources and its signal: they stay open.
        w_log_printf(W_LOG_POS_FMT "WARN: thread did not end in %u ms\n", W_LOG_POS, k_kill_wait_ms);
        self.thread.detach();
    }
    self.terminate_signal = -1;
}

// Ids in gone are added to those not yet taken, while the device list itself is replaced.
void devices_monitor_set_devices(const std::vector<xi2_device>& devices, const std::vector<int32_t>& gone) {
    std::lock_guard<std::mutex> lock(g_list.mutex);
    g_list.devices = devices;
    g_list.gone.insert(g_list.gone.end(), gone.begin(), gone.end());
}

// Leaves out every listed device whose id is in gone, then clears gone: devices {2, 5} with gone
// {5} give {2}.
void devices_monitor_take_devices(std::vector<uint64_t>* out) {
    std::lock_guard<std::mutex> lock(g_list.mutex);
    out->clear();
    for (const xi2_device& d : g_list.devices) {
        bool gone = false;
        for (int32_t id : g_list.gone) gone = gone || id == d.id;
        if (!gone) out->push_back((uint64_t)d.id);
    }
    g_list.gone.clear();
}

// Returns false for an id not in the current list. With known ids the name becomes, for example,
// "Pad [VID_1209&PID_E1E1]".
bool devices_monitor_describe_device(uint64_t device, keys_raw_device_desc* out) {
    std::lock_guard<std::mutex> lock(g_list.mutex);
    for (const xi2_device& d : g_list.devices) {
        if ((uint64_t)d.id != device) continue;
        if (d.has_ids) {
            sxprintf(out->name, sizeof out->name, "%s [VID_%04X&PID_%04X]", d.name.c_str(), d.vendor, d.product);
        } else {
            sxprintf(out->name, sizeof out->name, "%s", d.name.c_str());
        }
        sxprintf(out->node, sizeof out->node, "%s", d.node.c_str());
        return true;
    }
    return false;
}
