#include "platform/key_repeat.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/xmalloc.h"
#include "platform/file.h"
#include "platform/key_guardian.h"
#include "platform/x11_setup.h"

// Xlib last: it defines None, Bool, Status, True and False as macros.
#include <X11/Xlib.h>

namespace {

constexpr unsigned k_keycodes = 256;
constexpr unsigned k_first_keycode = 8;  // X keycodes below 8 do not exist
constexpr char k_record_magic[8] = {'M', 'R', 'V', 'N', 'R', 'P', 'T', '1'};
constexpr size_t k_record_size = sizeof k_record_magic + k_keycodes / 8;

struct bits {
    uint8_t b[k_keycodes / 8] = {};
    bool get(unsigned kc) const { return kc < k_keycodes && (b[kc / 8] >> (kc % 8)) & 1; }
    void set(unsigned kc, bool on) {
        if (kc >= k_keycodes) return;
        if (on) b[kc / 8] |= (uint8_t)(1u << (kc % 8));
        else b[kc / 8] &= (uint8_t)~(1u << (kc % 8));
    }
    bool any() const {
        for (uint8_t x : b)
            if (x) return true;
        return false;
    }
};

std::mutex g_lock;  // guards everything below
bool g_known = false;     // a learn succeeded: g_was_on holds the server's settings
bool g_recorded = false;  // the first learn handled the record
bits g_was_on;            // auto-repeat on before this process changed anything
bits g_touched;           // turned off by this process at least once: g_was_on is its own
bits g_off;               // turned off by this process and not put back yet
bits g_held[KEY_REPEAT_HOLDERS];
char g_record[4096] = "";  // the record this process wrote; empty when none

bool held_by_anyone_locked(unsigned kc) {
    for (const bits& h : g_held)
        if (h.get(kc)) return true;
    return false;
}

bool live(Display* dpy) { return dpy && !platform_x11_display_lost(dpy); }

void change_repeat(Display* dpy, unsigned kc, bool on) {
    XKeyboardControl c = {};
    c.key = (int)kc;
    c.auto_repeat_mode = on ? AutoRepeatModeOn : AutoRepeatModeOff;
    XChangeKeyboardControl(dpy, KBKey | KBAutoRepeatMode, &c);
}

void tell_guardian_locked() { key_guardian_note_repeat(g_off.b); }

// Puts back every keycode turned off that no holder holds any more (their holder's connection
// was lost when it let go). The guardian hears of it once the requests are on their way.
void put_back_due_locked(Display* dpy) {
    if (!live(dpy)) return;
    bool any = false;
    for (unsigned kc = k_first_keycode; kc < k_keycodes; kc++) {
        if (!g_off.get(kc) || held_by_anyone_locked(kc)) continue;
        change_repeat(dpy, kc, true);
        g_off.set(kc, false);
        any = true;
    }
    if (!any) return;
    XFlush(dpy);
    tell_guardian_locked();
}

// ---- The record of a run ------------------------------------------------------------------------

// The runtime directory, when it is the user's own and closed to others.
const char* runtime_dir() {
    const char* dir = getenv("XDG_RUNTIME_DIR");
    if (!dir || dir[0] != '/') return nullptr;
    struct stat st;
    if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0) return nullptr;
    return dir;
}

// A record of another display would turn on keys of the wrong server: the display's name is part
// of the file name, with anything but letters, digits, '.', '-' and '_' as '_'.
bool record_path(const char* display, char* out, size_t size) {
    const char* dir = runtime_dir();
    if (!display) display = getenv("DISPLAY");
    if (!dir || !display || !display[0]) return false;
    char name[128];
    size_t n = 0;
    for (const char* p = display; *p && n + 1 < sizeof name; p++) {
        char c = *p;
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
        name[n++] = plain ? c : '_';
    }
    name[n] = '\0';
    int w = snprintf(out, size, "%s/Morvane.key-repeat.%s", dir, name);
    return w > 0 && (size_t)w < size;
}

// The keycodes an earlier run found repeating, from its record (anything but a whole record of
// the expected size and magic is no record).
bool read_record(const char* path, bits* out) {
    uint8_t* data = nullptr;
    size_t size = 0;
    if (platform_file_read_regular(path, k_record_size, &data, &size) != 0) return false;
    bool ok = data && size == k_record_size && memcmp(data, k_record_magic, sizeof k_record_magic) == 0;
    if (ok) memcpy(out->b, data + sizeof k_record_magic, sizeof out->b);
    xfree(data);
    return ok;
}

void write_record(const char* path, const bits& on) {
    uint8_t data[k_record_size];
    memcpy(data, k_record_magic, sizeof k_record_magic);
    memcpy(data + sizeof k_record_magic, on.b, sizeof on.b);
    platform_file_remove_orphan_temps(path);
    platform_file_replace_via_temp(path, data, sizeof data);
}

// The first learn of the process: what an earlier run left off (it and its guardian were killed)
// is turned on again, then this run's record is written. Returns the settings with those keys on.
bits apply_record_locked(Display* dpy, const bits& server) {
    bits now = server;
    char path[4096];
    if (!record_path(DisplayString(dpy), path, sizeof path)) return now;
    bits earlier;
    if (read_record(path, &earlier)) {
        bool any = false;
        for (unsigned kc = k_first_keycode; kc < k_keycodes; kc++) {
            if (!earlier.get(kc) || server.get(kc)) continue;
            change_repeat(dpy, kc, true);
            now.set(kc, true);
            any = true;
        }
        if (any) XFlush(dpy);
    }
    write_record(path, now);
    snprintf(g_record, sizeof g_record, "%s", path);
    return now;
}

}  // namespace

bool key_repeat_learn(Display* dpy) {
    if (!live(dpy)) return false;
    XKeyboardState state;
    XGetKeyboardControl(dpy, &state);
    if (platform_x11_display_lost(dpy)) return false;
    bits server;
    memcpy(server.b, state.auto_repeats, sizeof server.b);
    std::lock_guard<std::mutex> lock(g_lock);
    if (!g_recorded) {
        g_recorded = true;
        server = apply_record_locked(dpy, server);
    }
    // A keycode turned off by this process keeps what it had before: the server shows our change,
    // or a put-back still on its way.
    for (unsigned kc = 0; kc < k_keycodes; kc++)
        if (!g_touched.get(kc)) g_was_on.set(kc, server.get(kc));
    g_known = true;
    put_back_due_locked(dpy);
    return true;
}

void key_repeat_hold(Display* dpy, key_repeat_holder holder, unsigned keycode) {
    if (holder >= KEY_REPEAT_HOLDERS || keycode < k_first_keycode || keycode >= k_keycodes) return;
    std::lock_guard<std::mutex> lock(g_lock);
    if (!g_known) return;
    g_held[holder].set(keycode, true);
    if (g_off.get(keycode) || !g_was_on.get(keycode) || !live(dpy)) return;
    g_off.set(keycode, true);
    g_touched.set(keycode, true);
    tell_guardian_locked();  // before the server can have it
    change_repeat(dpy, keycode, false);
}

void key_repeat_let_go(Display* dpy, key_repeat_holder holder, unsigned keycode) {
    if (holder >= KEY_REPEAT_HOLDERS || keycode >= k_keycodes) return;
    std::lock_guard<std::mutex> lock(g_lock);
    g_held[holder].set(keycode, false);
    put_back_due_locked(dpy);
}

void key_repeat_let_go_all(Display* dpy, key_repeat_holder holder) {
    if (holder >= KEY_REPEAT_HOLDERS) return;
    std::lock_guard<std::mutex> lock(g_lock);
    g_held[holder] = bits{};
    put_back_due_locked(dpy);
}

void key_repeat_end(void) {
    std::lock_guard<std::mutex> lock(g_lock);
    // Something still off is the guardian's to put back; the record stays for a crash of both.
    if (g_off.any() || !g_record[0]) return;
    unlink(g_record);
    g_record[0] = '\0';
}

bool key_repeat_is_off(unsigned keycode) {
    std::lock_guard<std::mutex> lock(g_lock);
    return g_off.get(keycode);
}

bool key_repeat_record_path(const char* display, char* out, size_t size) { return record_path(display, out, size); }

size_t key_repeat_put_back(Display* dpy, const uint8_t keycodes[32]) {
    if (!live(dpy)) return 0;
    size_t n = 0;
    for (unsigned kc = k_first_keycode; kc < k_keycodes; kc++) {
        if (!((keycodes[kc / 8] >> (kc % 8)) & 1)) continue;
        change_repeat(dpy, kc, true);
        n++;
    }
    XSync(dpy, False);
    return n;
}
