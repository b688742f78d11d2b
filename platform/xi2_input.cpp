#include "platform/xi2_input.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/sysfs_devices.h"
#include "platform/x11_keymap.h"
#include "platform/x11_setup.h"

struct xi2_input {
    Display* dpy;
    int opcode;
    std::vector<int32_t> xtest_ids;
    bool report_master;
    std::atomic<bool> lost;
};

namespace {

// X errors arrive through one handler for the whole process. Errors on our connections are
// absorbed (a device can vanish between listing it and reading its property); every other
// error goes to the handler that was installed before.
std::mutex g_handler_lock;
XErrorHandler g_previous_handler = nullptr;
XIOErrorHandler g_previous_io_handler = nullptr;
bool g_handler_installed = false;
std::mutex g_displays_lock;
std::vector<Display*> g_displays;
std::atomic<unsigned long> g_error_count{0};

int on_x_error(Display* dpy, XErrorEvent* ev) {
    {
        std::lock_guard<std::mutex> lock(g_displays_lock);
        for (Display* d : g_displays) {
            if (d == dpy) {
                g_error_count++;
                return 0;
            }
        }
    }
    return g_previous_handler ? g_previous_handler(dpy, ev) : 0;
}

bool is_tracked(Display* dpy) {
    std::lock_guard<std::mutex> lock(g_displays_lock);
    for (Display* d : g_displays)
        if (d == dpy) return true;
    return false;
}

// A broken connection of ours returns to Xlib, which then calls the connection's own exit
// handler (that marks it lost); every other connection keeps the handler it had.
int on_io_error(Display* dpy) {
    if (is_tracked(dpy)) return 0;
    return g_previous_io_handler ? g_previous_io_handler(dpy) : 0;
}

void track_display(Display* dpy, bool add) {
    {
        std::lock_guard<std::mutex> lock(g_handler_lock);
        if (!g_handler_installed) {
            g_previous_handler = XSetErrorHandler(on_x_error);
            g_previous_io_handler = XSetIOErrorHandler(on_io_error);
            g_handler_installed = true;
        }
    }
    std::lock_guard<std::mutex> lock(g_displays_lock);
    if (add) {
        g_displays.push_back(dpy);
    } else {
        for (size_t i = 0; i < g_displays.size(); i++) {
            if (g_displays[i] == dpy) {
                g_displays.erase(g_displays.begin() + (long)i);
                break;
            }
        }
    }
}

// Runs the requests made since the last call and tells whether any failed.
bool synced_without_error(Display* dpy) {
    unsigned long before = g_error_count.load();
    XSync(dpy, False);
    return g_error_count.load() == before;
}

bool ends_with(const char* s, const char* tail) {
    size_t n = strlen(s), m = strlen(tail);
    return n >= m && strcmp(s + n - m, tail) == 0;
}

bool is_xtest_name(const char* name) {
    return ends_with(name, " XTEST keyboard") || ends_with(name, " XTEST pointer");
}

void refresh_xtest_ids(xi2_input* in) {
    in->xtest_ids.clear();
    int count = 0;
    XIDeviceInfo* info = XIQueryDevice(in->dpy, XIAllDevices, &count);
    for (int i = 0; info && i < count; i++) {
        bool slave = info[i].use == XISlaveKeyboard || info[i].use == XISlavePointer || info[i].use == XIFloatingSlave;
        if (slave && info[i].name && is_xtest_name(info[i].name)) in->xtest_ids.push_back(info[i].deviceid);
    }
    if (info) XIFreeDeviceInfo(info);
}

bool is_xtest(const xi2_input* in, int id) {
    for (int32_t x : in->xtest_ids)
        if (x == id) return true;
    return false;
}

std::string device_node(Display* dpy, int id) {
    Atom prop = XInternAtom(dpy, "Device Node", True);
    if (prop == None) return "";
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::string node;
    if (XIGetProperty(dpy, id, prop, 0, 256, False, XA_STRING, &type, &format, &items, &after, &data) == Success &&
        data && type == XA_STRING && format == 8) {
        node.assign(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), items));
    }
    if (data) XFree(data);
    return node;
}

void read_raw(xi2_input* in, XIRawEvent* ev, std::vector<xi2_event>* out) {
    // A slave's own event; its copy on the master carries the slave as source only.
    bool master = ev->deviceid != ev->sourceid;
    if (master && !in->report_master) return;
    xi2_event e = {};
    e.master = master ? 1 : 0;
    e.device = ev->sourceid;
    e.synthetic = is_xtest(in, ev->sourceid) ? 1 : 0;
    e.detail = (uint32_t)ev->detail;
    e.time = (uint32_t)ev->time;
    switch (ev->evtype) {
    case XI_RawKeyPress:
    case XI_RawKeyRelease: {
        e.type = XI2_EVENT_KEY;
        e.down = ev->evtype == XI_RawKeyPress;
        uint16_t vk = 0;
        bool extended = false;
        if (x11_keymap_keycode_to_vk(in->dpy, (unsigned)ev->detail, &vk, &extended)) {
            e.vk = vk;
            e.extended = extended ? 1 : 0;
        }
        break;
    }
    case XI_RawButtonPress:
    case XI_RawButtonRelease: {
        e.type = XI2_EVENT_BUTTON;
        e.down = ev->evtype == XI_RawButtonPress;
        uint16_t vk = 0;
        if (x11_keymap_button_to_vk((unsigned)ev->detail, &vk)) e.vk = vk;
        break;
    }
    default:
        return;
    }
    out->push_back(e);
}

void read_hierarchy(xi2_input* in, XIHierarchyEvent* ev, std::vector<xi2_event>* out) {
    bool any = false;
    for (int i = 0; i < ev->num_info; i++) {
        const XIHierarchyInfo& info = ev->info[i];
        uint32_t changes = 0;
        if (info.flags & (XIMasterAdded | XISlaveAdded)) changes |= XI2_DEVICE_ADDED;
        if (info.flags & (XIMasterRemoved | XISlaveRemoved)) changes |= XI2_DEVICE_REMOVED;
        if (info.flags & XIDeviceEnabled) changes |= XI2_DEVICE_ENABLED;
        if (info.flags & XIDeviceDisabled) changes |= XI2_DEVICE_DISABLED;
        if (!changes) continue;
        xi2_event e = {};
        e.type = XI2_EVENT_HIERARCHY;
        e.device = info.deviceid;
        e.changes = changes;
        out->push_back(e);
        any = true;
    }
    if (any && !in->lost) refresh_xtest_ids(in);
}

bool select_events(xi2_input* in, bool raw) {
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {0};
    XIEventMask mask;
    mask.deviceid = XIAllDevices;
    mask.mask_len = sizeof bits;
    mask.mask = bits;
    XISetMask(bits, XI_HierarchyChanged);
    if (raw) {
        XISetMask(bits, XI_RawKeyPress);
        XISetMask(bits, XI_RawKeyRelease);
        XISetMask(bits, XI_RawButtonPress);
        XISetMask(bits, XI_RawButtonRelease);
    }
    if (XISelectEvents(in->dpy, DefaultRootWindow(in->dpy), &mask, 1) != Success) return false;
    return synced_without_error(in->dpy);
}

// A broken connection is marked instead of ending the process (Xlib's default).
void on_io_error_exit(Display*, void* user) { static_cast<xi2_input*>(user)->lost = true; }

}  // namespace

bool xi2_set_up(Display* dpy, int min_minor, int* opcode, int* major, int* minor) {
    int event = 0, error = 0;
    // Each answer may be the one that meets a lost server: nothing more is asked then.
    if (!dpy || platform_x11_display_lost(dpy) || !XQueryExtension(dpy, "XInputExtension", opcode, &event, &error) ||
        platform_x11_display_lost(dpy))
        return false;
    XExtensionVersion* version = XGetExtensionVersion(dpy, INAME);
    if (!version || version == reinterpret_cast<XExtensionVersion*>(NoSuchExtension)) return false;
    const bool present = version->present;
    XFree(version);
    *major = 2;
    *minor = min_minor;
    if (!present || platform_x11_display_lost(dpy) || XIQueryVersion(dpy, major, minor) != Success ||
        platform_x11_display_lost(dpy))
        return false;
    return *major > 2 || (*major == 2 && *minor >= min_minor);
}

xi2_input* xi2_input_open(const char* display_name, int* error) {
    Display* dpy = platform_x11_open_display(display_name);
    if (!dpy) {
        if (error) *error = ENXIO;
        return nullptr;
    }
    int opcode = 0, major = 0, minor = 0;
    if (!xi2_set_up(dpy, 2, &opcode, &major, &minor)) {
        platform_x11_close_display(dpy);
        if (error) *error = ENOTSUP;
        return nullptr;
    }
    xi2_input* in = new xi2_input{dpy, opcode, {}, false, {false}};
    XSetIOErrorExitHandler(dpy, on_io_error_exit, in);
    track_display(dpy, true);
    refresh_xtest_ids(in);
    if (!select_events(in, false)) {
        xi2_input_close(in);
        if (error) *error = EIO;
        return nullptr;
    }
    return in;
}

void xi2_input_close(xi2_input* in) {
    if (!in) return;
    track_display(in->dpy, false);
    platform_x11_close_display(in->dpy);
    delete in;
}

int xi2_input_fd(xi2_input* in) { return in ? ConnectionNumber(in->dpy) : -1; }

bool xi2_input_select_raw(xi2_input* in, bool on) { return in && !in->lost && select_events(in, on); }

void xi2_input_read(xi2_input* in, std::vector<xi2_event>* out) {
    if (!in || !out) return;
    while (!in->lost && XPending(in->dpy) > 0) {
        XEvent ev;
        XNextEvent(in->dpy, &ev);
        if (ev.type == MappingNotify) {
            XRefreshKeyboardMapping(&ev.xmapping);
            if (ev.xmapping.request != MappingPointer) {
                xi2_event e = {};
                e.type = XI2_EVENT_KEYMAP;
                out->push_back(e);
            }
            continue;
        }
        if (ev.xcookie.type != GenericEvent || ev.xcookie.extension != in->opcode) continue;
        if (!XGetEventData(in->dpy, &ev.xcookie)) continue;
        if (ev.xcookie.evtype == XI_HierarchyChanged) {
            read_hierarchy(in, static_cast<XIHierarchyEvent*>(ev.xcookie.data), out);
        } else {
            read_raw(in, static_cast<XIRawEvent*>(ev.xcookie.data), out);
        }
        XFreeEventData(in->dpy, &ev.xcookie);
    }
}

void xi2_absorb_errors(struct _XDisplay* dpy, bool on) { track_display(dpy, on); }

unsigned long xi2_absorbed_error_count(void) { return g_error_count.load(); }

void xi2_input_report_master(xi2_input* in, bool on) {
    if (in) in->report_master = on;
}

bool xi2_input_query_state(xi2_input* in, char keys[32], uint32_t* buttons) {
    if (!in || in->lost) return false;
    memset(keys, 0, 32);
    *buttons = 0;
    XQueryKeymap(in->dpy, keys);
    int pointer = 0;
    if (!in->lost && XIGetClientPointer(in->dpy, None, &pointer) && !in->lost) {
        Window root = DefaultRootWindow(in->dpy), root_ret, child_ret;
        double rx, ry, wx, wy;
        XIButtonState state = {};
        XIModifierState mods = {};
        XIGroupState group = {};
        if (XIQueryPointer(in->dpy, pointer, root, &root_ret, &child_ret, &rx, &ry, &wx, &wy, &state, &mods,
                           &group)) {
            for (int b = 1; b < 32 && b / 8 < state.mask_len; b++)
                if (XIMaskIsSet(state.mask, b)) *buttons |= 1u << b;
            XFree(state.mask);
        }
    }
    return !in->lost;
}

namespace {

// Adds one slave's own key and button state to keys and *buttons.
void add_device_state(Display* dpy, int deviceid, char keys[32], uint32_t* buttons) {
    XDevice* dev = XOpenDevice(dpy, (XID)deviceid);
    if (!dev) return;
    XDeviceState* state = XQueryDeviceState(dpy, dev);
    XInputClass* c = state ? state->data : nullptr;
    for (int k = 0; state && k < state->num_classes; k++) {
        if (c->c_class == KeyClass) {
            const XKeyState* ks = reinterpret_cast<const XKeyState*>(c);
            for (int b = 0; b < 32; b++) keys[b] = (char)(keys[b] | ks->keys[b]);
        } else if (c->c_class == ButtonClass) {
            const XButtonState* bs = reinterpret_cast<const XButtonState*>(c);
            for (int n = 1; n < 32 && n < bs->num_buttons + 1; n++)
                if (bs->buttons[n / 8] & (1 << (n % 8))) *buttons |= 1u << n;
        }
        c = reinterpret_cast<XInputClass*>(reinterpret_cast<char*>(c) + c->length);
    }
    if (state) XFreeDeviceState(state);
    // Freed, not closed: closing a device (XCloseDevice) also ends every grab the connection
    // holds on it, its passive grabs included (the grab's own connection asks this too). Opening
    // keeps nothing at the server.
    XFree(dev);
}

}  // namespace

bool xi2_query_held(struct _XDisplay* dpy, xi2_held* user, xi2_held* synthetic) {
    *user = {};
    if (synthetic) *synthetic = {};
    if (!dpy || platform_x11_display_lost(dpy)) return false;
    int count = 0;
    XIDeviceInfo* info = XIQueryDevice(dpy, XIAllDevices, &count);
    if (!info) return false;
    for (int i = 0; i < count; i++) {
        const XIDeviceInfo& d = info[i];
        bool slave = d.use == XISlaveKeyboard || d.use == XISlavePointer || d.use == XIFloatingSlave;
        if (!slave || !d.enabled) continue;
        xi2_held* into = d.name && is_xtest_name(d.name) ? synthetic : user;
        if (into) add_device_state(dpy, d.deviceid, into->keys, &into->buttons);
    }
    XIFreeDeviceInfo(info);
    return !platform_x11_display_lost(dpy);
}

bool xi2_query_device_held(struct _XDisplay* dpy, int deviceid, xi2_held* out) {
    *out = {};
    if (!dpy || platform_x11_display_lost(dpy)) return false;
    add_device_state(dpy, deviceid, out->keys, &out->buttons);
    return !platform_x11_display_lost(dpy);
}

bool xi2_query_physical_state(struct _XDisplay* dpy, char keys[32], uint32_t* buttons) {
    xi2_held user;
    bool ok = xi2_query_held(dpy, &user, nullptr);
    memcpy(keys, user.keys, 32);
    *buttons = user.buttons;
    return ok;
}

void xi2_input_sync(xi2_input* in) {
    if (in && !in->lost) XSync(in->dpy, False);
}

bool xi2_input_lost(xi2_input* in) { return in && in->lost; }

struct _XDisplay* xi2_input_display(xi2_input* in) { return in ? in->dpy : nullptr; }

bool xi2_input_list_devices(xi2_input* in, const char* sysfs_root, std::vector<xi2_device>* out) {
    if (!in || !out || in->lost) return false;
    out->clear();
    int count = 0;
    XIDeviceInfo* info = XIQueryDevice(in->dpy, XIAllDevices, &count);
    if (!info) return false;
    for (int i = 0; i < count; i++) {
        const XIDeviceInfo& d = info[i];
        if (in->lost) break;  // a lost connection is asked nothing more
        if (d.use != XISlaveKeyboard && d.use != XISlavePointer && d.use != XIFloatingSlave) continue;
        xi2_device dev = {};
        dev.id = d.deviceid;
        dev.name = d.name ? d.name : "";
        dev.floating = d.use == XIFloatingSlave;
        dev.keyboard = d.use == XISlaveKeyboard;
        if (dev.floating) {
            for (int c = 0; c < d.num_classes; c++)
                if (d.classes[c]->type == XIKeyClass) dev.keyboard = true;
        }
        dev.xtest = is_xtest_name(dev.name.c_str());
        dev.node = device_node(in->dpy, d.deviceid);
        const char* slash = strrchr(dev.node.c_str(), '/');
        if (slash && sysfs_root) dev.has_ids = sysfs_input_ids(sysfs_root, slash + 1, &dev.vendor, &dev.product);
        out->push_back(std::move(dev));
    }
    XIFreeDeviceInfo(info);
    if (in->lost) return false;
    synced_without_error(in->dpy);
    return true;
}
