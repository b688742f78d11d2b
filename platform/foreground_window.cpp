/*
 * Watches the X root window's active-window property over one xcb connection and reads the focused
 * window's id, title and owning pid. platform_foreground_open connects, interns the atoms it
 * needs, checks for X-Resource 1.2 and subscribes to property changes on the root. A caller then
 * waits on platform_foreground_fd, drains events with platform_foreground_take_events, and calls
 * platform_foreground_read when a change is reported. The read sends the title and pid requests
 * together, falls back to WM_NAME and to X-Resource client ids, and converts the title to bounded
 * UTF-8.
 */
#include "platform/foreground_window.h"

#include <xcb/res.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

struct platform_foreground {
    xcb_connection_t* conn;
    xcb_window_t root;
    xcb_atom_t net_active_window;
    xcb_atom_t net_wm_name;
    xcb_atom_t net_wm_pid;
    xcb_atom_t utf8_string;
    // Stays false (zeroed by calloc) when the extension is absent or older.
    bool has_res;  // X-Resource 1.2 or later (client ids)
};

namespace {

// A title's bytes: enough for the longest title kept, in 32-bit units as the request counts.
constexpr uint32_t kTitleLongs = (uint32_t)(PLATFORM_FOREGROUND_TITLE_MAX_CHARS * 4 + 3) / 4;

// UTF-8 continuation bytes have the form 10xxxxxx.
bool is_cont(uint8_t b) { return (b & 0xC0) == 0x80; }

// Length of the valid UTF-8 sequence at p (n bytes left), 0 when it is not one.
size_t utf8_sequence(const uint8_t* p, size_t n) {
    uint8_t b = p[0];
    if (b < 0x80) return 1;
    // Lead bytes 0xC0 and 0xC1 are excluded because they could only encode ASCII in overlong form.
    // Bytes 0x80 to 0xC1 and 0xF5 to 0xFF as lead bytes fall through to 0.
    if (b >= 0xC2 && b <= 0xDF) return n >= 2 && is_cont(p[1]) ? 2 : 0;
    if (b >= 0xE0 && b <= 0xEF) {
        if (n < 3 || !is_cont(p[1]) || !is_cont(p[2])) return 0;
        if (b == 0xE0 && p[1] < 0xA0) return 0;  // overlong
        if (b == 0xED && p[1] > 0x9F) return 0;  // surrogate
        return 3;
    }
    if (b >= 0xF0 && b <= 0xF4) {
        if (n < 4 || !is_cont(p[1]) || !is_cont(p[2]) || !is_cont(p[3])) return 0;
        if (b == 0xF0 && p[1] < 0x90) return 0;  // overlong
        if (b == 0xF4 && p[1] > 0x8F) return 0;  // above U+10FFFF
        return 4;
    }
    return 0;
}

xcb_atom_t intern(xcb_connection_t* c, const char* name) {
    xcb_intern_atom_reply_t* r =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, (uint16_t)strlen(name), name), nullptr);
    xcb_atom_t atom = r ? r->atom : (xcb_atom_t)XCB_ATOM_NONE;
    free(r);
    return atom;
}

// The reply of a property request, null when the window is gone (then *gone is set, when given)
// or the property is missing.
xcb_get_property_reply_t* property_reply(xcb_connection_t* c, xcb_get_property_cookie_t cookie,
                                         bool* gone = nullptr) {
    xcb_generic_error_t* err = nullptr;
    xcb_get_property_reply_t* r = xcb_get_property_reply(c, cookie, &err);
    // Only a BadWindow error marks the window as gone; other errors just yield a null reply.
    if (err && err->error_code == XCB_WINDOW && gone) *gone = true;
    free(err);
    // A missing property comes back as a reply of type None, which is treated the same as no
    // reply.
    if (r && r->type == XCB_ATOM_NONE) {
        free(r);
        return nullptr;
    }
    return r;
}

uint32_t first_card32(xcb_get_property_reply_t* r) {
    // Returns 0 when the property is absent, not 32-bit, or shorter than one value. The callers
    // read that 0 as no window or an unknown pid.
    if (!r || r->format != 32 || xcb_get_property_value_length(r) < 4) return 0;
    uint32_t v;
    memcpy(&v, xcb_get_property_value(r), sizeof v);
    return v;
}

uint32_t pid_from_res(platform_foreground* fg, xcb_window_t window) {
    xcb_res_client_id_spec_t spec = {window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    xcb_generic_error_t* err = nullptr;
    xcb_res_query_client_ids_reply_t* r =
        xcb_res_query_client_ids_reply(fg->conn, xcb_res_query_client_ids(fg->conn, 1, &spec), &err);
    free(err);
    uint32_t pid = 0;
    if (r) {
        // Stops at the first id that carries the pid mask and at least one value.
        for (auto it = xcb_res_query_client_ids_ids_iterator(r); it.rem && !pid; xcb_res_client_id_value_next(&it)) {
            if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) &&
                xcb_res_client_id_value_value_length(it.data) >= 1) {
                pid = *xcb_res_client_id_value_value(it.data);
            }
        }
        free(r);
    }
    return pid;
}

}  // namespace

size_t platform_foreground_title_to_utf8(const void* bytes, size_t size, bool latin1, char* out, size_t out_size) {
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    size_t o = 0;
    size_t chars = 0;
    // chars counts output characters. Input ends at the first NUL, at size, or once the character
    // cap is reached.
    for (size_t i = 0; i < size && p[i] != 0 && chars < PLATFORM_FOREGROUND_TITLE_MAX_CHARS; chars++) {
        uint8_t seq[4];
        size_t len;
        if (latin1) {
            if (p[i] < 0x80) {
                seq[0] = p[i];
                len = 1;
            } else {
                // A Latin-1 byte is the same code point, so it becomes two bytes: for example,
                // 0xE9 gives C3 A9.
                seq[0] = (uint8_t)(0xC0 | p[i] >> 6);
                seq[1] = (uint8_t)(0x80 | (p[i] & 0x3F));
                len = 2;
            }
            i += 1;
        } else if (size_t n = utf8_sequence(p + i, size - i)) {
            memcpy(seq, p + i, n);
            len = n;
            i += n;
        } else {
            // U+FFFD is written once per invalid byte, and that single byte is skipped.
            memcpy(seq, "\xEF\xBF\xBD", 3);
            len = 3;
            i += 1;
        }
        // The >= keeps one byte for the terminator. A sequence that does not fit is dropped whole,
        // so the output never ends in the middle of a character.
        if (o + len >= out_size) break;
        memcpy(out + o, seq, len);
        o += len;
    }
    if (out_size) out[o] = 0;
    return o;
}

platform_foreground* platform_foreground_open(const char* display_name) {
    int screen_number = 0;
    xcb_connection_t* c = xcb_connect(display_name, &screen_number);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return nullptr;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    // Steps to the screen that the display name chose; if the server has fewer screens, the open
    // fails.
    for (int i = 0; i < screen_number && it.rem; i++) xcb_screen_next(&it);
    if (!it.rem) {
        xcb_disconnect(c);
        return nullptr;
    }
    auto* fg = static_cast<platform_foreground*>(calloc(1, sizeof(platform_foreground)));
    if (!fg) {
        xcb_disconnect(c);
        return nullptr;
    }
    fg->conn = c;
    fg->root = it.data->root;
    fg->net_active_window = intern(c, "_NET_ACTIVE_WINDOW");
    fg->net_wm_name = intern(c, "_NET_WM_NAME");
    fg->net_wm_pid = intern(c, "_NET_WM_PID");
    fg->utf8_string = intern(c, "UTF8_STRING");

    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_res_id);
    if (ext && ext->present) {
        xcb_res_query_version_reply_t* v = xcb_res_query_version_reply(
            c, xcb_res_query_version(c, XCB_RES_MAJOR_VERSION, XCB_RES_MINOR_VERSION), nullptr);
        // The server must report at least version 1.2, the version the client-id query needs.
        fg->has_res = v && (v->server_major > 1 || (v->server_major == 1 && v->server_minor >= 2));
        free(v);
    }

    // This subscription to PropertyNotify on the root is what lets take_events see changes of the
    // active window.
    uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(c, fg->root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(c);
    return fg;
}

void platform_foreground_close(platform_foreground* fg) {
    if (!fg) return;
    xcb_disconnect(fg->conn);
    free(fg);
}

int platform_foreground_fd(const platform_foreground* fg) {
    // Returns -1 once the connection is in error, as the header promises.
    return xcb_connection_has_error(fg->conn) ? -1 : xcb_get_file_descriptor(fg->conn);
}

bool platform_foreground_take_events(platform_foreground* fg) {
    bool changed = false;
    while (xcb_generic_event_t* ev = xcb_poll_for_event(fg->conn)) {
        // Masking with 0x7F drops the bit that marks events sent by another client through
        // SendEvent.
        if ((ev->response_type & 0x7F) == XCB_PROPERTY_NOTIFY) {
            auto* pn = reinterpret_cast<xcb_property_notify_event_t*>(ev);
            // Other events and other root property changes are drained and freed, but ignored.
            if (pn->window == fg->root && pn->atom == fg->net_active_window) changed = true;
        }
        free(ev);
    }
    return changed;
}

bool platform_foreground_read(platform_foreground* fg, platform_foreground_window* out) {
    memset(out, 0, sizeof *out);
    xcb_connection_t* c = fg->conn;
    xcb_get_property_reply_t* active = property_reply(
        c, xcb_get_property(c, 0, fg->root, fg->net_active_window, XCB_ATOM_WINDOW, 0, 1));
    out->window = first_card32(active);
    free(active);
    // Window 0 means nothing has the focus; *out stays all zero.
    if (out->window != 0) {
        // Three requests in flight at once: one wait for all of them.
        xcb_window_t w = out->window;
        auto net_name = xcb_get_property(c, 0, w, fg->net_wm_name, fg->utf8_string, 0, kTitleLongs);
        auto wm_name = xcb_get_property(c, 0, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, kTitleLongs);
        auto wm_pid = xcb_get_property(c, 0, w, fg->net_wm_pid, XCB_ATOM_CARDINAL, 0, 1);
        bool gone = false;
        xcb_get_property_reply_t* name = property_reply(c, net_name, &gone);
        xcb_get_property_reply_t* legacy = property_reply(c, wm_name, &gone);
        xcb_get_property_reply_t* pid = property_reply(c, wm_pid, &gone);
        // A _NET_WM_NAME stored with another type, or empty, has no value bytes, so WM_NAME is
        // used instead.
        xcb_get_property_reply_t* title = name && xcb_get_property_value_length(name) > 0 ? name : legacy;
        // Only 8-bit formats are read as text. A WM_NAME of type STRING is converted from Latin-1;
        // any other type is treated as UTF-8.
        if (title && title->format == 8) {
            out->title_length = platform_foreground_title_to_utf8(
                xcb_get_property_value(title), (size_t)xcb_get_property_value_length(title),
                title->type == XCB_ATOM_STRING, out->title, sizeof out->title);
        }
        out->pid = first_card32(pid);
        free(name);
        free(legacy);
        free(pid);
        // The X-Resource query runs only when _NET_WM_PID gave nothing, the extension is usable,
        // and no request reported the window gone.
        if (out->pid == 0 && fg->has_res && !gone) out->pid = pid_from_res(fg, w);
        // The window manager may keep naming a window that no longer exists (the last one
        // closed): no window has the focus then.
        if (gone) memset(out, 0, sizeof *out);
    }
    // Returns false only on a connection error. Failed property reads just leave fields zero.
    return !xcb_connection_has_error(c);
}
