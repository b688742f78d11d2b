#include "platform/xi2_grab.h"

#include <poll.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/async_key_state.h"
#include "platform/clock.h"
#include "platform/key_guardian.h"
#include "platform/key_repeat.h"
#include "platform/wakeup.h"
#include "platform/x11_keymap.h"
#include "platform/x11_setup.h"
#include "platform/xi2_input.h"
#include "platform/thread_name.h"

// Xlib last: it defines None, Bool, Status, True and False as macros.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

namespace {

constexpr uint64_t k_echo_lifetime_ms = 2000;
constexpr size_t k_echo_limit = 512;
constexpr uint64_t k_reconnect_ms = 500;
constexpr unsigned k_buttons = 32;

enum : uint8_t { HELD_NO = 0, HELD_PASSED = 1, HELD_BLOCKED = 2 };
// The raw observer's view of a key or button (xi2_grab_covers): its last press came through a
// grab (its release is this module's to report while the grab is in place), and that release came
// and was left to this module.
enum : uint8_t { OBSERVED_NONE = 0, OBSERVED_PRESS = 1, OBSERVED_LEFT = 2 };

struct echo {
    bool button;
    unsigned code;
    bool down;
    uint64_t at_ms;
};

struct modes {
    uint8_t keys[256] = {};
    uint8_t buttons[k_buttons] = {};
    bool operator==(const modes& o) const {
        return memcmp(keys, o.keys, sizeof keys) == 0 && memcmp(buttons, o.buttons, sizeof buttons) == 0;
    }
};

}  // namespace

struct xi2_grab {
    xi2_grab_options options;
    std::thread thread;
    int wake = -1;    // commands for the thread
    int notify = -1;  // events for the consumer

    // Guarded by `lock`: commands, the event queue, refused keys.
    std::mutex lock;
    std::vector<xi2_grab_key> plan;
    bool plan_changed = false;
    std::vector<uint16_t> release_keys;
    bool release_held = false;
    bool stop = false;
    std::deque<xi2_grab_event> events;
    std::vector<uint16_t> refused;

    std::mutex echo_lock;
    std::deque<echo> echoes;

    // What raw observers must leave out, as granted by the server: grabs in place since the
    // server time covered_since (when covered_since_known; written before the modes).
    std::atomic<uint8_t> covered_keys[256];
    std::atomic<uint8_t> covered_buttons[k_buttons];
    std::atomic<uint32_t> covered_since{0};
    std::atomic<bool> covered_since_known{false};
    std::atomic<uint32_t> placed{0};
    std::atomic<uint32_t> placed_keys{0};  // entries of the plan placed last
    // The observer's view (OBSERVED_*) of each key and button, physical [0] or synthetic [1]:
    // written by the observer, and taken over by this thread for a release that came while its
    // connection was lost.
    std::atomic<uint8_t> observed_keys[2][256];
    std::atomic<uint8_t> observed_buttons[2][k_buttons];
    std::atomic<uint32_t> held_blocked{0};
    std::atomic<uint32_t> resource{0};
    std::atomic<uint32_t> connections{0};

    // The thread's own.
    Display* dpy = nullptr;
    bool lost = false;
    int opcode = 0;
    int master_keyboard = 0;
    int master_pointer = 0;
    std::vector<int> xtest_ids;
    std::vector<int> grabbed_slaves;  // physical keyboard slaves with the current key grabs
    modes wanted;                     // from the plan, with the current keyboard map
    modes granted;                    // in place on the server
    bool regrab = false;
    Atom time_atom = None;       // a property of `resource` changed to learn the server's time
    unsigned active_key = 0;     // the key whose swallowed press keeps the master keyboard ours
    unsigned active_button = 0;  // the same for the master pointer
    bool active_key_synthetic = false, active_button_synthetic = false;  // their presses' source
    uint8_t held[256] = {};  // HELD_*: a substitute this module holds through XTest
    // Keys whose hold began before our grab: the grab came into force on one of their repeats,
    // so the master keeps the user's own press (and its repeat) and their release comes here.
    uint8_t held_before_grab[256] = {};
    uint64_t next_connect_ms = 0;
    // The user's presses of grabbed keys that came here from a slave, their releases not yet.
    uint8_t taken[256] = {};
    // What a lost connection held, for the next one to take over (take_over_after_loss): the
    // swallowed presses that kept a master device ours (code 0: none), and whether that is due.
    struct master_press {
        unsigned code = 0;
        bool synthetic = false;
    };
    master_press lost_key, lost_button;
    bool take_over_due = false;
    // Devices grabbed whole by take_over_after_loss until what was taken on them is released:
    // physical keyboard slaves, and the master keyboard or pointer of a swallowed press.
    std::vector<int> slaves_taken_over;
    bool key_taken_over = false, button_taken_over = false;
};

namespace {

void on_io_error_exit(Display*, void* user) { static_cast<xi2_grab*>(user)->lost = true; }

bool is_xtest(const xi2_grab* g, int id) {
    return std::find(g->xtest_ids.begin(), g->xtest_ids.end(), id) != g->xtest_ids.end();
}

void push_event(xi2_grab* g, const xi2_grab_event& e) {
    {
        std::lock_guard<std::mutex> l(g->lock);
        g->events.push_back(e);
    }
    platform_wakeup_signal(g->notify);
}

void note_echo(xi2_grab* g, bool button, unsigned code, bool down) {
    std::lock_guard<std::mutex> l(g->echo_lock);
    uint64_t now = platform_ticks_ms();
    while (!g->echoes.empty() && (now - g->echoes.front().at_ms > k_echo_lifetime_ms || g->echoes.size() >= k_echo_limit))
        g->echoes.pop_front();
    g->echoes.push_back(echo{button, code, down, now});
}

// XTest input of this module: noted before it is sent, so the echo never comes first. The key
// guardian hears of a press before the server does, of a release once it is on its way.
void fake_key(xi2_grab* g, unsigned keycode, bool down) {
    note_echo(g, false, keycode, down);
    if (down) key_guardian_note_grab_x(false, keycode, true);
    XTestFakeKeyEvent(g->dpy, keycode, down, CurrentTime);
    if (!down) {
        XFlush(g->dpy);
        key_guardian_note_grab_x(false, keycode, false);
    }
}

void set_held(xi2_grab* g, unsigned keycode, uint8_t state) {
    if (g->held[keycode] == HELD_BLOCKED) g->held_blocked--;
    if (state == HELD_BLOCKED) g->held_blocked++;
    g->held[keycode] = state;
}

// A copy of the user's key, held through XTest until its release is decided: the server would
// repeat it at the focused program (through a held-back release too), so it goes down as a press
// that does not repeat.
void press_substitute(xi2_grab* g, unsigned keycode) {
    bool bracketed = key_repeat_before_press(g->dpy, keycode);
    fake_key(g, keycode, true);
    if (bracketed) key_repeat_after_press(g->dpy, keycode);
}

bool holds_any_copy(const xi2_grab* g) {
    for (uint8_t h : g->held)
        if (h != HELD_NO) return true;
    return false;
}

bool takes_any(const xi2_grab* g) {
    for (uint8_t t : g->taken)
        if (t) return true;
    return false;
}

void release_substitute(xi2_grab* g, unsigned keycode) {
    if (g->held[keycode] == HELD_NO) return;
    fake_key(g, keycode, false);
    set_held(g, keycode, HELD_NO);
}

// Releases the copies held after a blocked release (whoever was to release them is gone).
void release_held_back(xi2_grab* g) {
    for (unsigned kc = 0; kc < 256; kc++)
        if (g->held[kc] == HELD_BLOCKED) release_substitute(g, kc);
    XFlush(g->dpy);
}

void refresh_devices(xi2_grab* g) {
    g->xtest_ids.clear();
    std::vector<int> physical;
    int count = 0;
    XIDeviceInfo* info = XIQueryDevice(g->dpy, XIAllDevices, &count);
    for (int i = 0; info && i < count; i++) {
        const XIDeviceInfo& d = info[i];
        const char* name = d.name ? d.name : "";
        size_t n = strlen(name);
        bool xtest = (n >= 15 && strcmp(name + n - 15, " XTEST keyboard") == 0) ||
                     (n >= 14 && strcmp(name + n - 14, " XTEST pointer") == 0);
        if (xtest) g->xtest_ids.push_back(d.deviceid);
        if (d.use == XIMasterKeyboard && !g->master_keyboard) g->master_keyboard = d.deviceid;
        if (d.use == XIMasterPointer && !g->master_pointer) g->master_pointer = d.deviceid;
        // A slave of ours is detached (floating) while one of its grabs is active.
        bool keyboard = d.use == XISlaveKeyboard;
        for (int c = 0; d.use == XIFloatingSlave && c < d.num_classes; c++)
            if (d.classes[c]->type == XIKeyClass) keyboard = true;
        if (keyboard && !xtest) physical.push_back(d.deviceid);
    }
    if (info) XIFreeDeviceInfo(info);
    if (physical != g->grabbed_slaves) g->regrab = true;
    g->grabbed_slaves.swap(physical);
}

// The keycodes of a key code: both readings of the extended flag, both sides of a generic
// modifier code.
size_t keycodes_of(Display* dpy, uint16_t vk, unsigned out[4]) {
    uint16_t vks[2] = {vk, 0};
    const size_t nvk = x11_keymap_vk_sides(vk, &vks[0], &vks[1]) ? 2 : 1;
    size_t n = 0;
    for (size_t i = 0; i < nvk; i++) {
        for (int e = 0; e < 2; e++) {
            unsigned kc = 0;
            if (!x11_keymap_vk_to_keycode(dpy, vks[i], e != 0, &kc) || kc > 255) continue;
            if (std::find(out, out + n, kc) == out + n) out[n++] = kc;
        }
    }
    return n;
}

void compute_wanted(xi2_grab* g, const std::vector<xi2_grab_key>& plan) {
    modes m;
    for (const xi2_grab_key& k : plan) {
        unsigned button = 0;
        if (x11_keymap_vk_is_mouse_button(k.vk)) {
            if (x11_keymap_vk_to_button(k.vk, &button) && button < k_buttons) m.buttons[button] = std::max(m.buttons[button], k.mode);
            continue;
        }
        unsigned kcs[4];
        size_t n = keycodes_of(g->dpy, k.vk, kcs);
        for (size_t i = 0; i < n; i++) m.keys[kcs[i]] = std::max(m.keys[kcs[i]], k.mode);
    }
    if (!(m == g->wanted)) g->regrab = true;
    g->wanted = m;
}

void set_mask(XIEventMask* mask, unsigned char* bits, int device, bool buttons) {
    memset(bits, 0, XIMaskLen(XI_LASTEVENT));
    mask->deviceid = device;
    mask->mask_len = XIMaskLen(XI_LASTEVENT);
    mask->mask = bits;
    XISetMask(bits, buttons ? XI_ButtonPress : XI_KeyPress);
    XISetMask(bits, buttons ? XI_ButtonRelease : XI_KeyRelease);
}

// The server's time now: a change to a property of our own window comes back with it.
bool server_time(xi2_grab* g, uint32_t* out) {
    Window w = (Window)g->resource.load();
    if (!w || g->time_atom == None) return false;
    XChangeProperty(g->dpy, w, g->time_atom, XA_INTEGER, 8, PropModeAppend, nullptr, 0);
    XSync(g->dpy, False);
    XEvent ev;
    if (!XCheckTypedWindowEvent(g->dpy, w, PropertyNotify, &ev)) return false;
    *out = (uint32_t)ev.xproperty.time;
    return true;
}

// Lets go of the granted grabs, placed on these slaves.
void ungrab_all(xi2_grab* g, const std::vector<int>& slaves) {
    Window root = DefaultRootWindow(g->dpy);
    XIGrabModifiers any = {(int)XIAnyModifier, 0};
    for (unsigned kc = 0; kc < 256; kc++) {
        if (!g->granted.keys[kc]) continue;
        for (int s : slaves) XIUngrabKeycode(g->dpy, s, (int)kc, root, 1, &any);
        if (g->granted.keys[kc] == XI2_GRAB_SWALLOW_ALL) XIUngrabKeycode(g->dpy, g->master_keyboard, (int)kc, root, 1, &any);
    }
    for (unsigned b = 0; b < k_buttons; b++)
        if (g->granted.buttons[b]) XIUngrabButton(g->dpy, g->master_pointer, (int)b, root, 1, &any);
    g->granted = modes{};
    for (auto& c : g->covered_keys) c = 0;
    for (auto& c : g->covered_buttons) c = 0;
}

// Places the wanted grabs. A grab the server refuses (another client holds it) is reported and
// left out.
void apply_grabs(xi2_grab* g, const std::vector<int>& old_slaves) {
    ungrab_all(g, old_slaves);
    g->regrab = false;
    modes covered;
    Window root = DefaultRootWindow(g->dpy);
    XIGrabModifiers any = {(int)XIAnyModifier, 0};
    unsigned char bits[XIMaskLen(XI_LASTEVENT)];
    XIEventMask mask;
    std::vector<uint16_t> refused;
    for (unsigned kc = 0; kc < 256; kc++) {
        uint8_t mode = g->wanted.keys[kc];
        if (!mode) continue;
        bool ok = true;
        for (int s : g->grabbed_slaves) {
            set_mask(&mask, bits, s, false);
            XIGrabModifiers mods = any;
            unsigned long before = xi2_absorbed_error_count();
            int failed = XIGrabKeycode(g->dpy, s, (int)kc, root, XIGrabModeAsync, XIGrabModeAsync, False, &mask, 1, &mods);
            if (failed != 0 || xi2_absorbed_error_count() != before) ok = false;
        }
        if (mode == XI2_GRAB_SWALLOW_ALL) {
            set_mask(&mask, bits, g->master_keyboard, false);
            XIGrabModifiers mods = any;
            if (XIGrabKeycode(g->dpy, g->master_keyboard, (int)kc, root, XIGrabModeSync, XIGrabModeAsync, False, &mask, 1,
                              &mods) != 0)
                ok = false;
        }
        g->granted.keys[kc] = mode;  // ungrabbed as a whole later, refused or not
        if (ok) {
            covered.keys[kc] = mode;
        } else {
            uint16_t vk = 0;
            bool ext = false;
            if (x11_keymap_keycode_to_vk(g->dpy, kc, &vk, &ext)) refused.push_back(vk);
        }
    }
    for (unsigned b = 0; b < k_buttons; b++) {
        uint8_t mode = g->wanted.buttons[b];
        if (!mode) continue;
        set_mask(&mask, bits, g->master_pointer, true);
        XIGrabModifiers mods = any;
        int failed = XIGrabButton(g->dpy, g->master_pointer, (int)b, root, None, XIGrabModeSync, XIGrabModeAsync, False,
                                  &mask, 1, &mods);
        g->granted.buttons[b] = mode;
        if (failed == 0) {
            covered.buttons[b] = mode;
        } else {
            uint16_t vk = 0;
            if (x11_keymap_button_to_vk(b, &vk)) refused.push_back(vk);
        }
    }
    XSync(g->dpy, False);
    // In place now: what the server saw before this moment did not come through them.
    uint32_t since = 0;
    bool known = server_time(g, &since);
    g->covered_since.store(since, std::memory_order_relaxed);
    g->covered_since_known.store(known, std::memory_order_relaxed);
    for (unsigned kc = 0; kc < 256; kc++) g->covered_keys[kc].store(covered.keys[kc], std::memory_order_release);
    for (unsigned b = 0; b < k_buttons; b++) g->covered_buttons[b].store(covered.buttons[b], std::memory_order_release);
    if (!refused.empty()) {
        std::lock_guard<std::mutex> l(g->lock);
        g->refused.insert(g->refused.end(), refused.begin(), refused.end());
    }
}

// A new plan is announced to the consumer once its grabs are in place (or refused), and so is
// every placement after a change (not the keyboard-map notices that change nothing).
void reapply(xi2_grab* g, const std::vector<xi2_grab_key>& plan, bool new_plan) {
    std::vector<int> old_slaves = g->grabbed_slaves;
    refresh_devices(g);
    compute_wanted(g, plan);
    // The keys' auto-repeat, for the copies pressed from here on (a round trip, here where the
    // grabs are placed, not on a key's path).
    if (new_plan) key_repeat_learn(g->dpy);
    bool placed = g->regrab;
    if (g->regrab) apply_grabs(g, old_slaves);
    if (!placed && !new_plan) return;
    g->placed_keys.store((uint32_t)plan.size());
    g->placed.fetch_add(1);
    platform_wakeup_signal(g->notify);
}

xi2_grab_event grab_event(uint16_t vk, bool down, bool synthetic, uint8_t outcome, bool button, unsigned detail) {
    xi2_grab_event e = {};
    e.vk = vk;
    e.down = down ? 1 : 0;
    e.synthetic = synthetic ? 1 : 0;
    e.outcome = outcome;
    e.button = button ? 1 : 0;
    e.detail = detail;
    return e;
}

uint16_t vk_of_keycode(xi2_grab* g, unsigned kc) {
    uint16_t vk = 0;
    bool ext = false;
    return x11_keymap_keycode_to_vk(g->dpy, kc, &vk, &ext) ? vk : 0;
}

// The user let go of a key taken from a slave. The slaves grabbed whole after a lost connection
// (take_over_after_loss) go back to the master once nothing taken is held.
void release_taken(xi2_grab* g, unsigned kc) {
    g->taken[kc] = 0;
    if (g->slaves_taken_over.empty() || takes_any(g)) return;
    for (int s : g->slaves_taken_over) XIUngrabDevice(g->dpy, s, CurrentTime);
    g->slaves_taken_over.clear();
    XFlush(g->dpy);
}

// A key of a physical slave while one of our grabs on it is active.
void on_slave_key(xi2_grab* g, const XIDeviceEvent* ev, bool down) {
    unsigned kc = (unsigned)ev->detail & 0xFF;
    bool repeat = (ev->flags & XIKeyRepeat) != 0;
    // The master repeats the keys held through XTest itself. A repeat of a key we hold no copy
    // of is a hold that began before the grab: the master still has the user's own press.
    if (repeat) {
        if (g->held[kc] == HELD_NO && !g->taken[kc]) {
            g->held_before_grab[kc] = 1;
            // The grab came into force on this repeat alone (nothing is held through it): the
            // device goes back to the master at once, so that the user's release reaches the
            // focused program as it would without us. Passed on by us, it would trail the
            // master's repeat of the user's press by our round trip.
            if (!holds_any_copy(g) && !takes_any(g)) {
                XIUngrabDevice(g->dpy, ev->deviceid, CurrentTime);
                XFlush(g->dpy);
            }
        }
        return;
    }
    if (!down && g->held_before_grab[kc] && g->held[kc] == HELD_NO && !g->taken[kc]) {
        // Its release is the user's, passed on at once: the master's key goes up (and stops
        // repeating) when the user lets go. Holding it back would keep the user's press, which
        // repeats, down at the focused program.
        g->held_before_grab[kc] = 0;
        async_key_state_feed_physical_key(kc, false);
        fake_key(g, kc, false);
        XFlush(g->dpy);
        push_event(g, grab_event(vk_of_keycode(g, kc), false, false, XI2_GRAB_PASSED, false, kc));
        return;
    }
    g->held_before_grab[kc] = 0;
    // The user's transition is known before its copy reaches the master (and every key table
    // fed from it): a reader never finds the user's key down but not held by the user.
    async_key_state_feed_physical_key(kc, down);
    uint8_t mode = g->granted.keys[kc];
    if (mode == XI2_GRAB_NONE) {
        // A key outside the plan, typed while a grabbed key holds the device here, or a key that
        // left the plan while it was held: passed on (the latter's copy let go).
        if (!down && g->held[kc] != HELD_NO) release_substitute(g, kc);
        else fake_key(g, kc, down);
        XFlush(g->dpy);
        if (!down) release_taken(g, kc);
        return;
    }
    uint16_t vk = vk_of_keycode(g, kc);
    if (down) g->taken[kc] = 1;
    if (mode != XI2_GRAB_SUBSTITUTE) {
        push_event(g, grab_event(vk, down, false, XI2_GRAB_SWALLOWED, false, kc));
        if (!down) release_taken(g, kc);
        return;
    }
    if (down) {
        // Held already after a blocked release: the focused program still sees it down.
        if (g->held[kc] == HELD_NO) press_substitute(g, kc);
        set_held(g, kc, HELD_PASSED);
        XFlush(g->dpy);
        push_event(g, grab_event(vk, true, false, XI2_GRAB_PASSED, false, kc));
        return;
    }
    // Decided here, from what the consumer published: no round trip through another thread.
    bool hold = g->options.hold_back && g->held[kc] != HELD_NO &&
                g->options.hold_back(g->options.user, vk, platform_ticks_ms());
    if (hold) {
        set_held(g, kc, HELD_BLOCKED);
    } else {
        release_substitute(g, kc);
        XFlush(g->dpy);
    }
    push_event(g, grab_event(vk, false, false, hold ? XI2_GRAB_HELD_BACK : XI2_GRAB_PASSED, false, kc));
    release_taken(g, kc);
}

// A master grab. Its passive grabs freeze the device until answered, which happens here and
// now, from the source alone. A swallowed press keeps the device grabbed by us until that key or
// button is released, so the release is swallowed too (other input of the device meanwhile
// comes here and is lost: the price of holding back a mouse button or another program's key).
void on_master_event(xi2_grab* g, const XIDeviceEvent* ev, bool button, bool down) {
    unsigned code = (unsigned)ev->detail;
    bool synthetic = is_xtest(g, ev->sourceid);
    unsigned& active = button ? g->active_button : g->active_key;
    uint16_t vk = 0;
    if (button) x11_keymap_button_to_vk(code, &vk);
    else vk = vk_of_keycode(g, code);
    if (active) {
        if (!down && code == active) {
            active = 0;
            bool& taken_over = button ? g->button_taken_over : g->key_taken_over;
            if (taken_over) {
                // Grabbed whole after a lost connection for this release alone.
                XIUngrabDevice(g->dpy, ev->deviceid, CurrentTime);
                XFlush(g->dpy);
                taken_over = false;
            }
            push_event(g, grab_event(vk, false, synthetic, XI2_GRAB_SWALLOWED, button, code));
        }
        return;
    }
    uint8_t mode = button ? (code < k_buttons ? g->granted.buttons[code] : 0) : g->granted.keys[code & 0xFF];
    bool swallow = down && mode != XI2_GRAB_NONE && (!synthetic || mode == XI2_GRAB_SWALLOW_ALL);
    if (!swallow) {
        XIAllowEvents(g->dpy, ev->deviceid, XIReplayDevice, CurrentTime);
        XFlush(g->dpy);
        // A user's key reached the master grab: its slave was not grabbed yet (just plugged in).
        if (!button && !synthetic && down) push_event(g, grab_event(vk, true, false, XI2_GRAB_PASSED, false, code));
        return;
    }
    XIAllowEvents(g->dpy, ev->deviceid, XIAsyncDevice, CurrentTime);
    XFlush(g->dpy);
    active = code;
    (button ? g->active_button_synthetic : g->active_key_synthetic) = synthetic;
    push_event(g, grab_event(vk, true, synthetic, XI2_GRAB_SWALLOWED, button, code));
}

void read_events(xi2_grab* g, const std::vector<xi2_grab_key>& plan) {
    bool changed = false;
    while (!g->lost && XPending(g->dpy) > 0) {
        XEvent ev;
        XNextEvent(g->dpy, &ev);
        if (ev.type == MappingNotify) {
            XRefreshKeyboardMapping(&ev.xmapping);
            changed = true;
            continue;
        }
        if (ev.xcookie.type != GenericEvent || ev.xcookie.extension != g->opcode) continue;
        if (!XGetEventData(g->dpy, &ev.xcookie)) continue;
        int type = ev.xcookie.evtype;
        if (type == XI_HierarchyChanged) {
            // Devices that come and go; not the detaching and attaching our own grabs cause.
            const XIHierarchyEvent* h = static_cast<const XIHierarchyEvent*>(ev.xcookie.data);
            const int kinds = XISlaveAdded | XISlaveRemoved | XIMasterAdded | XIMasterRemoved | XIDeviceEnabled |
                              XIDeviceDisabled;
            if (h->flags & kinds) changed = true;
        } else if (type == XI_RawKeyRelease) {
            // A synthetic release of a key we hold through XTest: whoever sent it, our copy is up.
            const XIRawEvent* r = static_cast<const XIRawEvent*>(ev.xcookie.data);
            if (r->deviceid == r->sourceid && is_xtest(g, r->sourceid) && r->detail > 0 && r->detail < 256 &&
                g->held[r->detail] != HELD_NO) {
                set_held(g, (unsigned)r->detail, HELD_NO);
                key_guardian_note_grab_x(false, (unsigned)r->detail, false);
            }
        } else if (type == XI_KeyPress || type == XI_KeyRelease || type == XI_ButtonPress || type == XI_ButtonRelease) {
            const XIDeviceEvent* d = static_cast<const XIDeviceEvent*>(ev.xcookie.data);
            bool button = type == XI_ButtonPress || type == XI_ButtonRelease;
            bool down = type == XI_KeyPress || type == XI_ButtonPress;
            if (d->deviceid == g->master_keyboard || d->deviceid == g->master_pointer) on_master_event(g, d, button, down);
            else if (!button) on_slave_key(g, d, down);
        }
        XFreeEventData(g->dpy, &ev.xcookie);
    }
    if (changed && !g->lost) reapply(g, plan, false);
}

bool connect(xi2_grab* g) {
    Display* dpy = platform_x11_open_display(g->options.display);
    if (!dpy) return false;
    int event = 0, error = 0, major = 0, minor = 0, tmaj = 0, tmin = 0;
    if (!xi2_set_up(dpy, 2, &g->opcode, &major, &minor) || !XTestQueryExtension(dpy, &event, &error, &tmaj, &tmin) ||
        platform_x11_display_lost(dpy)) {
        platform_x11_give_up_display(dpy);
        return false;
    }
    g->dpy = dpy;
    g->lost = false;
    XSetIOErrorExitHandler(dpy, on_io_error_exit, g);
    xi2_absorb_errors(dpy, true);
    // This connection's own events: device changes (the keyboard map comes as MappingNotify),
    // and the raw key releases, to see in order with the grabbed keys when a key held through
    // XTest is released by anyone.
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {0};
    XIEventMask mask = {XIAllDevices, (int)sizeof bits, bits};
    XISetMask(bits, XI_HierarchyChanged);
    XISetMask(bits, XI_RawKeyRelease);
    XISelectEvents(dpy, DefaultRootWindow(dpy), &mask, 1);
    g->resource = (uint32_t)XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(dpy, (Window)g->resource.load(), PropertyChangeMask);
    g->time_atom = XInternAtom(dpy, "MORVANE_GRAB_TIME", False);
    g->master_keyboard = 0;
    g->master_pointer = 0;
    g->grabbed_slaves.clear();
    g->granted = modes{};
    g->wanted = modes{};
    g->active_key = g->active_button = 0;
    g->connections++;
    XSync(dpy, False);
    return !g->lost;
}

// Closing talks to the server too: errors stay absorbed until the connection is gone. A lost
// connection is given up (closing it would make requests on it).
void close_display(xi2_grab* g) {
    platform_x11_give_up_display(g->dpy);
    xi2_absorb_errors(g->dpy, false);
    g->dpy = nullptr;
}

// At the stop: the copy of a key the user still holds stays down, since X keeps one down bit per
// key and its release would let the user's key up as well. Once the grab is gone the user's own
// release lets the key up; the key guardian, still told of the copy, releases it after that.
void release_all_held_but_the_users(xi2_grab* g) {
    for (unsigned kc = 0; kc < 256; kc++) {
        if (g->held[kc] == HELD_PASSED && async_key_state_keycode_physically_down(kc)) continue;
        release_substitute(g, kc);
    }
    XFlush(g->dpy);
}

void disconnect(xi2_grab* g) {
    if (!g->dpy) return;
    if (!g->lost) {
        ungrab_all(g, g->grabbed_slaves);
        release_all_held_but_the_users(g);
        XSync(g->dpy, False);
    }
    close_display(g);
    for (auto& c : g->covered_keys) c = 0;
    for (auto& c : g->covered_buttons) c = 0;
}

void release_keys(xi2_grab* g, const std::vector<uint16_t>& vks) {
    // Only what synthetic input holds goes up, and of that not what the user holds as well: the
    // master keeps one down bit per key, and a synthetic release reaches it whether or not an
    // XTEST device holds the key, so a release of a key the user holds lets the user's hold up.
    // Asked of the server just before the releases go out, so that a press the user makes
    // meanwhile (the program starting or stopping under the user's finger) is left alone unless
    // synthetic input holds that key too. Nothing is asked, nothing is released.
    xi2_held user, synthetic;
    if (!xi2_query_held(g->dpy, &user, &synthetic)) return;
    for (uint16_t vk : vks) {
        unsigned button = 0;
        if (x11_keymap_vk_is_mouse_button(vk)) {
            if (!x11_keymap_vk_to_button(vk, &button) || button >= 32) continue;
            if (((user.buttons >> button) & 1) || !((synthetic.buttons >> button) & 1)) continue;
            note_echo(g, true, button, false);
            XTestFakeButtonEvent(g->dpy, button, False, CurrentTime);
            continue;
        }
        unsigned kcs[4];
        size_t n = keycodes_of(g->dpy, vk, kcs);
        for (size_t i = 0; i < n; i++) {
            unsigned kc = kcs[i];
            if ((user.keys[kc / 8] >> (kc % 8)) & 1) continue;
            if ((synthetic.keys[kc / 8] >> (kc % 8)) & 1) {
                fake_key(g, kc, false);
            } else if (g->held[kc] != HELD_NO) {
                key_guardian_note_grab_x(false, kc, false);  // up already: nothing to release
            }
            if (g->held[kc] != HELD_NO) set_held(g, kc, HELD_NO);
        }
    }
    XSync(g->dpy, False);
}

bool bit_of(const char keys[32], unsigned kc) { return (keys[kc / 8] >> (kc % 8)) & 1; }

std::atomic<uint8_t>& observed(xi2_grab* g, bool button, bool synthetic, unsigned code) {
    return button ? g->observed_buttons[synthetic][code] : g->observed_keys[synthetic][code];
}

// A release that came while no grab was in place reached the focused program as it would without
// us. The consumer hears of it from the raw observer, or from here where the observer left it to
// the grab (its press came through the lost connection): exactly one of the two tells it.
void tell_release_left(xi2_grab* g, bool button, unsigned code, bool synthetic, uint8_t outcome) {
    if (observed(g, button, synthetic, code).exchange(OBSERVED_NONE) != OBSERVED_LEFT) return;
    uint16_t vk = 0;
    if (button) x11_keymap_button_to_vk(code, &vk);
    else vk = vk_of_keycode(g, code);
    push_event(g, grab_event(vk, false, synthetic, outcome, button, code));
}

// Grabs a device whole (its keys or its buttons come here) until XIUngrabDevice.
bool grab_whole(xi2_grab* g, int device, bool buttons) {
    unsigned char bits[XIMaskLen(XI_LASTEVENT)];
    XIEventMask mask;
    set_mask(&mask, bits, device, buttons);
    return XIGrabDevice(g->dpy, device, DefaultRootWindow(g->dpy), CurrentTime, None, XIGrabModeAsync,
                        XIGrabModeAsync, False, &mask) == GrabSuccess;
}

// The loss of the connection: its grabs went with it. What it kept ours is noted for the next one.
void note_loss(xi2_grab* g) {
    if (g->active_key) g->lost_key = {g->active_key, g->active_key_synthetic};
    if (g->active_button) g->lost_button = {g->active_button, g->active_button_synthetic};
    g->slaves_taken_over.clear();
    g->key_taken_over = g->button_taken_over = false;
    g->take_over_due = true;
}

// A master device's swallowed press, kept ours before the loss: while the key or button is still
// down the device stays grabbed whole (its release is swallowed, as it would have been); else the
// release went to the focused program meanwhile, and the consumer hears of it.
void take_over_master_press(xi2_grab* g, bool button, xi2_grab::master_press* lost, bool held) {
    if (!lost->code) return;
    unsigned& active = button ? g->active_button : g->active_key;
    bool& taken_over = button ? g->button_taken_over : g->key_taken_over;
    if (held && taken_over) {
        active = lost->code;
        (button ? g->active_button_synthetic : g->active_key_synthetic) = lost->synthetic;
    } else {
        if (taken_over) XIUngrabDevice(g->dpy, button ? g->master_pointer : g->master_keyboard, CurrentTime);
        taken_over = false;
        tell_release_left(g, button, lost->code, lost->synthetic, XI2_GRAB_SWALLOWED);
    }
    *lost = {};
}

// After a lost connection, on the new one with the plan's grabs in place. The server let go of
// our grabs with the old connection, so the devices of the keys the user held went back to their
// master: their releases would reach the focused program at once and never come here, the copies
// held through XTest (which the server keeps) would stay down, and releasing those copies now
// would let the user's keys up too (X keeps one down bit per key). So what was taken through the
// lost connection is taken over: the devices that still hold such a key are grabbed whole until it
// is let go, as its own grab kept them before, and its copy stays down (pressed again where it
// never reached the server); a key the user let go meanwhile (its release went to the focused
// program) has its copy let go, and the consumer hears of the release; a copy held back after
// the user's release stays for the engine's, unless that came meanwhile. The devices are grabbed
// before the server is asked what is held: a release from then on comes here.
void take_over_after_loss(xi2_grab* g) {
    bool keys = false, copies = false;
    for (unsigned kc = 0; kc < 256; kc++) {
        keys = keys || g->taken[kc] || g->held[kc] == HELD_PASSED;
        copies = copies || g->held[kc] != HELD_NO;
    }
    if (!copies && !keys && !g->lost_key.code && !g->lost_button.code) {
        g->take_over_due = false;
        return;
    }
    if (keys)
        for (int s : g->grabbed_slaves)
            if (grab_whole(g, s, false)) g->slaves_taken_over.push_back(s);
    if (g->lost_key.code) g->key_taken_over = grab_whole(g, g->master_keyboard, false);
    if (g->lost_button.code) g->button_taken_over = grab_whole(g, g->master_pointer, true);
    xi2_held user, synthetic;
    char master[32] = {};
    if (!xi2_query_held(g->dpy, &user, &synthetic)) return;  // lost again: taken over on the next connection
    XQueryKeymap(g->dpy, master);
    if (platform_x11_display_lost(g->dpy)) return;
    for (unsigned kc = 0; (keys || copies) && kc < 256; kc++) {
        if (platform_x11_display_lost(g->dpy)) return;
        if (g->held[kc] == HELD_BLOCKED) {
            // A copy held back waits for the engine's release, unless that came while the lost
            // connection could no longer hear of it.
            if (!bit_of(synthetic.keys, kc)) {
                set_held(g, kc, HELD_NO);
                key_guardian_note_grab_x(false, kc, false);
            }
            continue;
        }
        if (!g->taken[kc] && g->held[kc] != HELD_PASSED) continue;
        if (bit_of(user.keys, kc)) {
            if (g->held[kc] == HELD_PASSED && !bit_of(master, kc)) {
                // The copy never reached the server, or went up: down again (a press over the
                // XTEST device's own hold of the key would be dropped).
                if (bit_of(synthetic.keys, kc)) fake_key(g, kc, false);
                press_substitute(g, kc);
            }
            continue;
        }
        async_key_state_feed_physical_key(kc, false);
        release_substitute(g, kc);
        g->taken[kc] = 0;
        uint8_t mode = g->granted.keys[kc];
        tell_release_left(g, false, kc, false,
                          mode == XI2_GRAB_SWALLOW || mode == XI2_GRAB_SWALLOW_ALL ? XI2_GRAB_SWALLOWED : XI2_GRAB_PASSED);
    }
    // Slaves that hold nothing taken go back to the master.
    std::vector<int> still;
    for (int s : g->slaves_taken_over) {
        if (platform_x11_display_lost(g->dpy)) return;
        xi2_held d;
        bool holds = !xi2_query_device_held(g->dpy, s, &d);  // unknown: kept until the releases
        for (unsigned kc = 0; !holds && kc < 256; kc++) holds = g->taken[kc] && bit_of(d.keys, kc);
        if (holds) still.push_back(s);
        else XIUngrabDevice(g->dpy, s, CurrentTime);
    }
    g->slaves_taken_over.swap(still);
    if (platform_x11_display_lost(g->dpy)) return;
    const xi2_held& key_source = g->lost_key.synthetic ? synthetic : user;
    const xi2_held& button_source = g->lost_button.synthetic ? synthetic : user;
    take_over_master_press(g, false, &g->lost_key, g->lost_key.code && bit_of(key_source.keys, g->lost_key.code & 0xFF));
    take_over_master_press(g, true, &g->lost_button,
                           g->lost_button.code < 32 && ((button_source.buttons >> g->lost_button.code) & 1));
    XFlush(g->dpy);
    g->take_over_due = false;
}

void run(xi2_grab* g) {
    if (g->options.thread_life) g->options.thread_life(g->options.user, true);
    std::vector<xi2_grab_key> plan;
    for (;;) {
        bool stop = false, release = false, new_plan = false;
        std::vector<uint16_t> releases;
        platform_wakeup_consume(g->wake);
        {
            std::lock_guard<std::mutex> l(g->lock);
            stop = g->stop;
            releases.swap(g->release_keys);
            release = g->release_held;
            g->release_held = false;
            if (g->plan_changed) {
                plan = g->plan;
                g->plan_changed = false;
                new_plan = true;
            }
        }
        if (g->dpy && !g->lost && !releases.empty()) release_keys(g, releases);
        if (stop) break;
        uint64_t now = platform_ticks_ms();

        if (g->dpy && g->lost) {
            // The server dropped our grabs with the connection; the keys held through XTest stay
            // down until released from a new one, which takes over what this one took.
            close_display(g);
            for (auto& c : g->covered_keys) c = 0;
            for (auto& c : g->covered_buttons) c = 0;
            note_loss(g);
            g->next_connect_ms = now;
        }
        if (!g->dpy && now >= g->next_connect_ms) {
            if (connect(g)) new_plan = true;
            else g->next_connect_ms = now + k_reconnect_ms;
        }
        if (g->dpy) {
            if (new_plan) reapply(g, plan, true);
            if (g->take_over_due && !g->lost) take_over_after_loss(g);
            if (release) release_held_back(g);
            read_events(g, plan);
        }

        // Connected, everything comes through the wake-up or the connection; a loss Xlib met on
        // the way here (a request or a read that found the connection gone) is handled at once.
        int timeout = !g->dpy ? (int)k_reconnect_ms : g->lost ? 0 : -1;
        pollfd fds[2] = {{g->wake, POLLIN, 0}, {g->dpy && !g->lost ? ConnectionNumber(g->dpy) : -1, POLLIN, 0}};
        // Xlib may hold read-ahead events already: read them without waiting.
        if (g->dpy && !g->lost && XPending(g->dpy) > 0) timeout = 0;
        poll(fds, 2, timeout);
        if (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) g->lost = true;
    }
    disconnect(g);
    if (g->options.thread_life) g->options.thread_life(g->options.user, false);
}

}  // namespace

xi2_grab* xi2_grab_start(const xi2_grab_options* options, int* error) {
    xi2_grab* g = new xi2_grab();
    g->options = *options;
    for (auto& c : g->covered_keys) c = 0;
    for (auto& c : g->covered_buttons) c = 0;
    for (auto& side : g->observed_keys)
        for (auto& o : side) o = OBSERVED_NONE;
    for (auto& side : g->observed_buttons)
        for (auto& o : side) o = OBSERVED_NONE;
    int err = 0;
    g->wake = platform_wakeup_create(&err);
    g->notify = platform_wakeup_create(&err);
    if (g->wake < 0 || g->notify < 0 || !connect(g)) {
        if (error) *error = g->wake < 0 || g->notify < 0 ? err : ENXIO;
        platform_wakeup_close(g->wake);
        platform_wakeup_close(g->notify);
        delete g;
        return nullptr;
    }
    g->thread = std::thread(run, g);
    platform_thread_name(g->thread, "grab");
    return g;
}

void xi2_grab_stop(xi2_grab* g) {
    if (!g) return;
    {
        std::lock_guard<std::mutex> l(g->lock);
        g->stop = true;
    }
    platform_wakeup_signal(g->wake);
    g->thread.join();
    platform_wakeup_close(g->wake);
    platform_wakeup_close(g->notify);
    delete g;
}

void xi2_grab_set_plan(xi2_grab* g, const xi2_grab_key* keys, size_t count) {
    {
        std::lock_guard<std::mutex> l(g->lock);
        g->plan.assign(keys, keys + count);
        g->plan_changed = true;
    }
    platform_wakeup_signal(g->wake);
}

int xi2_grab_fd(xi2_grab* g) { return g->notify; }

size_t xi2_grab_take(xi2_grab* g, xi2_grab_event* out, size_t max) {
    platform_wakeup_consume(g->notify);
    std::lock_guard<std::mutex> l(g->lock);
    size_t n = 0;
    while (n < max && !g->events.empty()) {
        out[n++] = g->events.front();
        g->events.pop_front();
    }
    if (!g->events.empty()) platform_wakeup_signal(g->notify);
    return n;
}

void xi2_grab_release_keys(xi2_grab* g, const uint16_t* vks, size_t count) {
    {
        std::lock_guard<std::mutex> l(g->lock);
        g->release_keys.insert(g->release_keys.end(), vks, vks + count);
    }
    platform_wakeup_signal(g->wake);
}

void xi2_grab_release_held(xi2_grab* g) {
    {
        std::lock_guard<std::mutex> l(g->lock);
        g->release_held = true;
    }
    platform_wakeup_signal(g->wake);
}

size_t xi2_grab_held_count(xi2_grab* g) { return g->held_blocked.load(); }

bool xi2_grab_covers(xi2_grab* g, bool button, unsigned code, bool synthetic, bool down, uint32_t server_time) {
    if (button ? code >= k_buttons : code > 255) return false;
    uint8_t mode = (button ? g->covered_buttons[code] : g->covered_keys[code]).load(std::memory_order_acquire);
    bool grabbed = button ? mode != XI2_GRAB_NONE && (!synthetic || mode == XI2_GRAB_SWALLOW_ALL)
                          : (synthetic ? mode == XI2_GRAB_SWALLOW_ALL : mode != XI2_GRAB_NONE);
    std::atomic<uint8_t>& seen = observed(g, button, synthetic, code);
    if (down) {
        // A press the server handled before the grab was in place (its raw event may reach the
        // observer after that) is not the grab's.
        bool after = server_time == 0 || !g->covered_since_known.load(std::memory_order_relaxed) ||
                     (int32_t)(server_time - g->covered_since.load(std::memory_order_relaxed)) >= 0;
        seen.store(grabbed && after ? OBSERVED_PRESS : OBSERVED_NONE);
        return grabbed && after;
    }
    // A release comes through the grab that its press came through, while that grab is in place.
    // After a lost connection the grab thread takes the keys over: a release the observer has not
    // read by then (the state is none) is the observer's.
    uint8_t pressed = OBSERVED_PRESS;
    if (grabbed && seen.compare_exchange_strong(pressed, OBSERVED_LEFT)) return true;
    seen.store(OBSERVED_NONE);
    return false;
}

uint32_t xi2_grab_placed(xi2_grab* g, size_t* plan_size) {
    uint32_t n = g->placed.load();
    if (plan_size) *plan_size = g->placed_keys.load();
    return n;
}

bool xi2_grab_claim_echo(xi2_grab* g, bool button, unsigned code, bool down) {
    std::lock_guard<std::mutex> l(g->echo_lock);
    for (auto it = g->echoes.begin(); it != g->echoes.end(); ++it) {
        if (it->button == button && it->code == code && it->down == down) {
            g->echoes.erase(it);
            return true;
        }
    }
    return false;
}

size_t xi2_grab_take_refused(xi2_grab* g, uint16_t* vks, size_t max) {
    std::lock_guard<std::mutex> l(g->lock);
    size_t n = std::min(max, g->refused.size());
    std::copy(g->refused.begin(), g->refused.begin() + (long)n, vks);
    g->refused.erase(g->refused.begin(), g->refused.begin() + (long)n);
    return n;
}

uint32_t xi2_grab_resource_id(xi2_grab* g) { return g->resource.load(); }

uint32_t xi2_grab_connections(xi2_grab* g) { return g->connections.load(); }
