// The X input devices through XInput2: the list of slave devices (the real keyboards and mice,
// and the XTEST devices through which every XTest client's synthetic input arrives), changes of
// that list, and raw key and button events of every device, wherever the focus is.
//
// A raw event names the slave device it came from (its XI2 device id, `sourceid`). Ids are
// reused after a device is removed. The XTEST slaves are found by name ("... XTEST keyboard",
// "... XTEST pointer"), never by a fixed id.
//
// Each connection is the caller's own and must be used by one thread at a time. Nothing here
// logs; X protocol errors on these connections are absorbed and reported as failures.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct xi2_input;

enum xi2_event_type : uint8_t {
    XI2_EVENT_KEY = 1,        // a raw key press or release
    XI2_EVENT_BUTTON = 2,     // a raw mouse-button press or release
    XI2_EVENT_HIERARCHY = 3,  // a device was added, removed, enabled or disabled
    XI2_EVENT_KEYMAP = 4,     // the keyboard map changed
};

// Changes of the device hierarchy (one event per changed device).
enum : uint32_t {
    XI2_DEVICE_ADDED = 1u << 0,
    XI2_DEVICE_REMOVED = 1u << 1,
    XI2_DEVICE_ENABLED = 1u << 2,
    XI2_DEVICE_DISABLED = 1u << 3,
};

struct xi2_event {
    uint8_t type;       // xi2_event_type
    uint8_t down;       // key and button: 1 pressed, 0 released
    uint8_t synthetic;  // key and button: came from an XTEST slave
    uint8_t extended;   // key: the extended-key flag of vk
    int32_t device;     // key and button: the source slave; hierarchy: the changed device
    uint16_t vk;        // key: virtual-key code (0: the keycode has none); button: mouse key code
                        // (0x01 left, 0x02 right, 0x04 middle, 0x05, 0x06; 0: other buttons)
    uint32_t detail;    // key: X keycode; button: X button number
    uint32_t changes;   // hierarchy: XI2_DEVICE_* flags
    uint8_t master;     // key and button: the master device's copy (see xi2_input_report_master)
    uint32_t time;      // key and button: the server's time of the transition (ms)
};

struct xi2_device {
    int32_t id;
    std::string name;   // the XI2 name
    bool keyboard;      // a keyboard slave (else a pointer slave)
    bool floating;      // not attached to a master
    bool xtest;         // an XTEST slave
    std::string node;   // the device file ("Device Node" property), "" when it has none
    bool has_ids;   // vendor and product of the device file's input device were read
    uint16_t vendor;
    uint16_t product;
};

// Opens a connection to the display (null: DISPLAY) with XInput 2.2 or later and follows
// hierarchy changes. Raw events are off until xi2_input_select_raw. Null when there is no
// display or it lacks XInput 2.2; *error then says which (ENXIO: no display, ENOTSUP: no XI2).
xi2_input* xi2_input_open(const char* display_name, int* error);
void xi2_input_close(xi2_input* in);

// Descriptor to wait on with poll(); read with xi2_input_read when it is readable.
int xi2_input_fd(xi2_input* in);

// Raw key and button events of every slave device on or off. False when the server refused.
bool xi2_input_select_raw(xi2_input* in, bool on);

// Appends every event that has arrived, without waiting. A slave's own raw events are reported;
// the copies on the master devices only when asked for. The XTEST slaves are looked up again
// after every hierarchy change.
void xi2_input_read(xi2_input* in, std::vector<xi2_event>* out);

// Also report the master devices' raw events (flag `master`; `device` is the source slave).
// They follow the master's single down bit per key: held back while a grab freezes the device,
// and a second source's press of a key already down comes as a copy too.
void xi2_input_report_master(xi2_input* in, bool on);

// The master keyboard's key bits (as XQueryKeymap) and the buttons held on the client pointer
// (bit n = button n). False when the server did not answer. One round trip.
bool xi2_input_query_state(xi2_input* in, char keys[32], uint32_t* buttons);

// The first XInput requests on a connection: true when the server has XInput (opcode in *opcode)
// at version 2.`min_minor` or later (the server's version in *major, *minor) and the connection
// is still there. Every connection that makes XInput 2 calls has this made first. Xlib's XInput
// library keeps the answer to a version request it makes on its own at its first call on a
// connection, and its version-checked calls read that answer unchecked: when the server went
// away in that very round trip, the next such call (XIQueryVersion) reads through a null record.
// So the first request here is one that does not read it (XGetExtensionVersion), and nothing more
// is asked on a connection lost meanwhile.
bool xi2_set_up(struct _XDisplay* dpy, int min_minor, int* opcode, int* major, int* minor);

// What the user holds: the keys (bits as XQueryKeymap gives them) and buttons (bit n = button n)
// down on the physical slave devices, each device's own state, the XTEST slaves left out. The
// master's state cannot tell the user's keys from synthetic ones (one down bit per key, set by
// either). Works on any connection of the process (its X errors, such as a device removed
// meanwhile, must not end the process: xi2_absorb_errors or the process's handlers); a round trip
// per device. False when the server did not answer.
bool xi2_query_physical_state(struct _XDisplay* dpy, char keys[32], uint32_t* buttons);

// Keys (bits as XQueryKeymap gives them) and buttons (bit n = button n) held down.
struct xi2_held {
    char keys[32];
    uint32_t buttons;
};
// What the user holds (as xi2_query_physical_state) and what synthetic input holds: the XTEST
// slaves' own state, the presses of every client's XTest requests not released since. A
// synthetic release reaches the master whether or not an XTEST slave holds the key, and the master
// keeps one down bit per key: a release of a key that only the user holds lets the user's hold up.
// So a release meant for synthetic keys goes only to those held here. Same conditions as
// xi2_query_physical_state, with the XTEST slaves' round trips as well; a null synthetic leaves
// them out.
bool xi2_query_held(struct _XDisplay* dpy, xi2_held* user, xi2_held* synthetic);
// What one slave device holds, its own state (a floating one's too). Same conditions; a round trip.
bool xi2_query_device_held(struct _XDisplay* dpy, int deviceid, xi2_held* out);

// Waits until the server has answered everything sent so far, so that every event it sent before
// is in (read it with xi2_input_read). One round trip.
void xi2_input_sync(xi2_input* in);

// The connection broke (the server closed it or went away); only closing is left to do.
bool xi2_input_lost(xi2_input* in);

// The connection's Display, for keyboard-map lookups on the owning thread.
struct _XDisplay* xi2_input_display(xi2_input* in);

// X protocol errors on another connection of this layer (one the caller opened) are absorbed
// while it is registered, as on this module's own connections; the count of absorbed errors
// tells whether a request failed (compare before and after an XSync).
void xi2_absorb_errors(struct _XDisplay* dpy, bool on);
unsigned long xi2_absorbed_error_count(void);

// The slave devices, with the vendor and product ids of their device files from <sysfs_root>/class/input.
// False when the server did not answer.
bool xi2_input_list_devices(xi2_input* in, const char* sysfs_root, std::vector<xi2_device>* out);
