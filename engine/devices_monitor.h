// The device-change monitor: a thread that hears device arrivals and removals and tells the main
// loop through an SDL user event, after which the main loop refreshes the per-device key state
// and looks for the Dorvik device again.
//
// It hears the kernel's device manager (udev: subsystems input, tty, hidraw and usb) and the X
// server's input device hierarchy (XI2: devices added, removed, enabled, disabled; slave ids are
// reused, so each change counts). It also keeps the list of X input devices, which names the
// devices of the raw key state without a server round trip on the hook thread.
//
// Where events come from is a seam: the program uses udev and XI2, tests hand in their own
// sources and a recorder in place of SDL.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/keys_raw.h"
#include "platform/xi2_input.h"

enum : uint8_t {
    DEVICES_MONITOR_UDEV = 1,
    DEVICES_MONITOR_XI2 = 2,
};

struct devices_monitor_event {
    uint8_t source;       // DEVICES_MONITOR_UDEV or DEVICES_MONITOR_XI2
    char action[32];      // udev: "add", "remove", "change", "bind", ...
    char subsystem[32];   // udev
    char devnode[256];    // udev: the device file, "" when none
    int32_t xi_device;    // XI2: the changed device
    uint32_t xi_changes;  // XI2: XI2_DEVICE_* flags
};

// A source of events: poll() reports fd readable while events wait; next takes one without
// waiting (false when none is left).
struct devices_monitor_source {
    void* ctx;
    int fd;
    bool (*next)(void* ctx, devices_monitor_event* out);
};

struct devices_monitor_config {
    uint32_t sdl_event_type;                 // the user event pushed for a change (one at a time, below)
    const devices_monitor_source* sources;   // null: udev and XI2
    size_t sources_count;
    int (*push_event)(uint32_t type);        // null: SDL_PushEvent
};

// Starts the thread. With the default sources the X device list is read before it returns.
void devices_monitor_spawn(const devices_monitor_config* config);
// Stops the thread (waits at most 333 ms) and closes the sources.
void devices_monitor_kill(void);

// The main loop took the user event and is about to look at the devices: a change from now on
// pushes a new one. Until then further changes push nothing, as that look covers them too (one
// device brings several notices: its USB device, its interfaces, its tty, its input devices).
void devices_monitor_change_taken(void);

// Logs an event; true when it is a device arrival or removal that the main loop must hear of.
bool devices_monitor_translate(const devices_monitor_event* event);

// The X input device list as last read, and the devices removed or disabled since the last
// devices_monitor_take_devices. Called by the XI2 source; tests may call it.
void devices_monitor_set_devices(const std::vector<xi2_device>& devices, const std::vector<int32_t>& gone);

// The handles of the input devices present now, for keys_raw_on_devices_changed. A device that
// was removed or disabled since the previous call is left out even when its id is back, so that
// its entry starts afresh.
void devices_monitor_take_devices(std::vector<uint64_t>* out);

// keys_raw_describe_fn over the device list: "<name>" or "<name> [VID_xxxx&PID_xxxx]".
bool devices_monitor_describe_device(uint64_t device, keys_raw_device_desc* out);
