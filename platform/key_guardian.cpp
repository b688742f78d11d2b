#include "platform/key_guardian.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/child_process.h"
#include "platform/x11_setup.h"
#include "platform/xi2_input.h"

// Xlib last: it defines None, Bool, Status, True and False as macros.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

namespace {

std::mutex g_mutex;  // guards everything below
int g_fd = -1;
platform_child g_child = {0, -1};
key_guardian_state g_state = {};
key_guardian_mic g_mic = {KEY_GUARDIAN_MIC_MAGIC, 0, 0, {}};
// The grab connection's keys and buttons, sent together with g_state's.
key_guardian_state g_grab = {};
key_guardian_repeat g_repeat = {KEY_GUARDIAN_REPEAT_MAGIC, {}};
// The guardian's: the last auto-repeat message key_guardian_wait read.
key_guardian_repeat g_waited_repeat = {};

// One whole state in one message; a full socket (a guardian that stopped reading) drops it.
void send_locked() {
    if (g_fd < 0) return;
    key_guardian_state all = g_state;
    for (size_t i = 0; i < sizeof all.keycodes; i++) all.keycodes[i] |= g_grab.keycodes[i];
    for (size_t i = 0; i < sizeof all.buttons; i++) all.buttons[i] |= g_grab.buttons[i];
    ssize_t ignored = send(g_fd, &all, sizeof all, MSG_DONTWAIT | MSG_NOSIGNAL);
    (void)ignored;
}

void send_mic_locked() {
    if (g_fd < 0) return;
    ssize_t ignored = send(g_fd, &g_mic, sizeof g_mic, MSG_DONTWAIT | MSG_NOSIGNAL);
    (void)ignored;
}

bool repeat_any_locked() {
    for (uint8_t b : g_repeat.keycodes)
        if (b) return true;
    return false;
}

void send_repeat_locked() {
    if (g_fd < 0) return;
    ssize_t ignored = send(g_fd, &g_repeat, sizeof g_repeat, MSG_DONTWAIT | MSG_NOSIGNAL);
    (void)ignored;
}

bool set_bit(uint8_t* bits, size_t size, unsigned n, bool on) {
    if (n / 8 >= size) return false;
    uint8_t mask = (uint8_t)(1u << (n % 8));
    bool was = (bits[n / 8] & mask) != 0;
    if (was == on) return false;
    if (on) bits[n / 8] |= mask;
    else bits[n / 8] &= (uint8_t)~mask;
    return true;
}

}  // namespace

int key_guardian_start(const char* program_path) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_fd >= 0) return EALREADY;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return errno;
    const char* argv[] = {program_path, KEY_GUARDIAN_OPTION, nullptr};
    platform_child_spec spec = {};
    spec.program = program_path;
    spec.argv = argv;
    spec.pass_fds = &sv[1];
    spec.pass_fds_count = 1;
    spec.die_with_parent = false;  // the whole point
    spec.new_process_group = true;  // a terminal's Ctrl+C is the program's to handle
    int err = platform_child_spawn(&spec, &g_child);
    close(sv[1]);
    if (err) {
        close(sv[0]);
        return err;
    }
    g_fd = sv[0];
    send_locked();  // what a restart within the process may still hold
    if (g_mic.active) send_mic_locked();
    if (repeat_any_locked()) send_repeat_locked();
    return 0;
}

void key_guardian_stop(uint32_t wait_ms) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_fd < 0) return;
    close(g_fd);
    g_fd = -1;
    if (g_child.pidfd >= 0) {
        pollfd p = {g_child.pidfd, POLLIN, 0};
        poll(&p, 1, (int)wait_ms);
    }
    int code = 0;
    // Not ended in time: it ends on its own, and init reaps it once the program is gone.
    if (!platform_child_try_reap(&g_child, &code) && g_child.pidfd >= 0) close(g_child.pidfd);
    g_child = {0, -1};
}

pid_t key_guardian_pid(void) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_child.pid;
}

namespace {

void note_x_locked(key_guardian_state* state, bool button, unsigned code, bool down) {
    bool changed = button ? set_bit(state->buttons, sizeof state->buttons, code, down)
                          : set_bit(state->keycodes, sizeof state->keycodes, code, down);
    if (changed) send_locked();
}

}  // namespace

void key_guardian_note_x(bool button, unsigned code, bool down) {
    std::lock_guard<std::mutex> lock(g_mutex);
    note_x_locked(&g_state, button, code, down);
}

void key_guardian_note_grab_x(bool button, unsigned code, bool down) {
    std::lock_guard<std::mutex> lock(g_mutex);
    note_x_locked(&g_grab, button, code, down);
}

void key_guardian_note_device(key_guardian_device device, const char* node) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_state.device = node ? device : KEY_GUARDIAN_DEVICE_NONE;
    memset(g_state.device_node, 0, sizeof g_state.device_node);
    if (node && g_state.device != KEY_GUARDIAN_DEVICE_NONE)
        strncpy(g_state.device_node, node, sizeof g_state.device_node - 1);
    send_locked();
}

void key_guardian_note_mic_muting(const char* source, bool was_muted) {
    if (!source) return;
    std::lock_guard<std::mutex> lock(g_mutex);
    // The name as it is kept (cut to the field): a second mute of the same source keeps the mute
    // to restore that the first one noted.
    if (g_mic.active && strncmp(g_mic.source, source, sizeof g_mic.source - 1) == 0) return;
    g_mic.active = 1;
    g_mic.restore_muted = was_muted ? 1 : 0;
    memset(g_mic.source, 0, sizeof g_mic.source);
    strncpy(g_mic.source, source, sizeof g_mic.source - 1);
    send_mic_locked();
}

void key_guardian_note_mic_restored(void) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_mic.active) return;
    g_mic.active = 0;
    g_mic.restore_muted = 0;
    memset(g_mic.source, 0, sizeof g_mic.source);
    send_mic_locked();
}

void key_guardian_note_repeat(const uint8_t keycodes[32]) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (memcmp(g_repeat.keycodes, keycodes, sizeof g_repeat.keycodes) == 0) return;
    memcpy(g_repeat.keycodes, keycodes, sizeof g_repeat.keycodes);
    send_repeat_locked();
}

key_guardian_repeat key_guardian_last_repeat(void) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_waited_repeat;
}

key_guardian_state key_guardian_wait(int fd, key_guardian_mic* mic) {
    key_guardian_state last = {};
    key_guardian_mic last_mic = {};
    key_guardian_repeat last_repeat = {};
    for (;;) {
        union {
            key_guardian_state state;
            key_guardian_mic mic;
            key_guardian_repeat repeat;
        } next;
        ssize_t got = recv(fd, &next, sizeof next, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;  // the program's end closed (or the socket failed: nothing better to wait for)
        if ((size_t)got == sizeof next.state) {
            next.state.device_node[sizeof next.state.device_node - 1] = '\0';
            last = next.state;
        } else if ((size_t)got == sizeof next.mic && next.mic.magic == KEY_GUARDIAN_MIC_MAGIC) {
            next.mic.source[sizeof next.mic.source - 1] = '\0';
            last_mic = next.mic;
        } else if ((size_t)got == sizeof next.repeat && next.repeat.magic == KEY_GUARDIAN_REPEAT_MAGIC) {
            last_repeat = next.repeat;
        }
    }
    if (mic) *mic = last_mic;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_waited_repeat = last_repeat;
    return last;
}

_XDisplay* key_guardian_open_display(void) {
    // A server lost while the connection is made, or one that does not answer: null, and the
    // guardian goes on without X to its other duties (the key device, the microphone) and its end.
    Display* dpy = platform_x11_open_display(nullptr);
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (dpy && (!XTestQueryExtension(dpy, &event_base, &error_base, &major, &minor) || platform_x11_display_lost(dpy))) {
        platform_x11_close_display(dpy);
        dpy = nullptr;
    }
    return dpy;
}

size_t key_guardian_release_x(_XDisplay* dpy, const key_guardian_state* state) {
    // A server that has gone holds no key of ours, and a lost connection takes no more calls.
    if (!platform_x11_display_usable(dpy)) return 0;
    size_t n = 0;
    for (unsigned code = 0; code < 8 * sizeof state->buttons; code++) {
        if (state->buttons[code / 8] & (1u << (code % 8)))
            n += XTestFakeButtonEvent(dpy, code, False, CurrentTime) ? 1 : 0;
    }
    for (unsigned code = 0; code < 8 * sizeof state->keycodes; code++) {
        if (state->keycodes[code / 8] & (1u << (code % 8)))
            n += XTestFakeKeyEvent(dpy, code, False, CurrentTime) ? 1 : 0;
    }
    XSync(dpy, False);
    return n;
}

namespace {

bool bit_set(const uint8_t* bits, unsigned n) { return (bits[n / 8] >> (n % 8)) & 1; }

bool holds_x(const key_guardian_state& s) {
    for (uint8_t b : s.keycodes)
        if (b) return true;
    for (uint8_t b : s.buttons)
        if (b) return true;
    return false;
}

// Moves the keys and buttons of *from that the user holds (wanted) or does not hold (!wanted)
// now into the result.
key_guardian_state split_x(key_guardian_state* from, const char keys[32], uint32_t buttons, bool wanted) {
    key_guardian_state out = {};
    for (unsigned kc = 0; kc < 8 * sizeof from->keycodes; kc++) {
        bool held = (keys[kc / 8] >> (kc % 8)) & 1;
        if (!bit_set(from->keycodes, kc) || held != wanted) continue;
        set_bit(from->keycodes, sizeof from->keycodes, kc, false);
        set_bit(out.keycodes, sizeof out.keycodes, kc, true);
    }
    for (unsigned b = 0; b < 8 * sizeof from->buttons && b < 32; b++) {
        bool held = (buttons >> b) & 1;
        if (!bit_set(from->buttons, b) || held != wanted) continue;
        set_bit(from->buttons, sizeof from->buttons, b, false);
        set_bit(out.buttons, sizeof out.buttons, b, true);
    }
    return out;
}

// Raw releases of every device wake the wait (XInput 2.0 or later); false without them.
bool watch_raw_releases(Display* dpy) {
    int opcode = 0, major = 0, minor = 0;
    if (!xi2_set_up(dpy, 0, &opcode, &major, &minor)) return false;
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {0};
    XIEventMask mask = {XIAllDevices, (int)sizeof bits, bits};
    XISetMask(bits, XI_RawKeyRelease);
    XISetMask(bits, XI_RawButtonRelease);
    return XISelectEvents(dpy, DefaultRootWindow(dpy), &mask, 1) == Success;
}

}  // namespace

key_guardian_state key_guardian_take_user_held(_XDisplay* dpy, key_guardian_state* state) {
    char keys[32];
    uint32_t buttons = 0;
    // A server that has gone is asked nothing (its XInput library's first request would read an
    // answer that never came): it holds nothing of the user's either.
    if (!platform_x11_display_usable(dpy) || !holds_x(*state) || !xi2_query_physical_state(dpy, keys, &buttons))
        return key_guardian_state{};
    return split_x(state, keys, buttons, true);
}

size_t key_guardian_release_x_when_let_go(_XDisplay* dpy, const key_guardian_state* held_in) {
    key_guardian_state held = *held_in;
    if (!platform_x11_display_usable(dpy) || !holds_x(held)) return 0;
    watch_raw_releases(dpy);
    XSync(dpy, False);
    size_t released = 0;
    while (!platform_x11_display_lost(dpy)) {
        char keys[32];
        uint32_t buttons = 0;
        if (!xi2_query_physical_state(dpy, keys, &buttons)) break;
        key_guardian_state let_go = split_x(&held, keys, buttons, false);
        released += key_guardian_release_x(dpy, &let_go);
        if (!holds_x(held)) break;
        pollfd p = {ConnectionNumber(dpy), POLLIN, 0};
        bool woke = XPending(dpy) == 0 && poll(&p, 1, KEY_GUARDIAN_USER_RECHECK_MS) > 0;
        if (woke && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) break;
        while (!platform_x11_display_lost(dpy) && XPending(dpy) > 0) {
            XEvent ev;
            XNextEvent(dpy, &ev);
        }
    }
    return released;
}
