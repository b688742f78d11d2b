// The settings window's icon seen from outside (the first image of _NET_WM_ICON) and the
// program's icon resources decoded the same way, so that tests can tell which icon a window shows.
#pragma once
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/xmalloc.h"
#include "foundation/util.h"
#include "ui/gui_rules.h"
#include "ui/render/imgui_gl.h"

namespace window_icons {

// ARGB pixels of the window's icon; empty when it has none.
inline std::vector<uint32_t> of_window(Display* dpy, Window w) {
    std::vector<uint32_t> out;
    if (!w) return out;
    Atom prop = XInternAtom(dpy, "_NET_WM_ICON", False), type;
    int format;
    unsigned long n = 0, left;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, w, prop, 0, 1 << 20, False, XA_CARDINAL, &type, &format, &n, &left, &data) ==
            Success && data && n > 2) {
        auto* v = reinterpret_cast<unsigned long*>(data);
        unsigned long count = std::min<unsigned long>(v[0] * v[1], n - 2);
        for (unsigned long i = 0; i < count; ++i) out.push_back(uint32_t(v[2 + i]));
    }
    if (data) XFree(data);
    return out;
}

// ARGB pixels of an icon resource (IDI_MAIN...).
inline std::vector<uint32_t> of_resource(int id) {
    byte_span res = load_resource_data(id, "ICON");
    int w = 0, h = 0;
    uint8_t* px = imgui_gl_decode_rgba(res.data, res.size, &w, &h);
    xfree(res.data);
    std::vector<uint32_t> out;
    for (int i = 0; px && i < w * h; ++i) {
        const uint8_t* p = px + 4 * i;
        out.push_back(uint32_t(p[3]) << 24 | uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]);
    }
    imgui_gl_free_pixels(px);
    return out;
}

// The state icons, IDI_STATE_INACTIVE first.
inline std::vector<std::vector<uint32_t>> state_icons() {
    std::vector<std::vector<uint32_t>> out;
    for (int id = IDI_STATE_INACTIVE; id <= IDI_STATE_TOGGLE_MUTE; ++id) out.push_back(of_resource(id));
    return out;
}

// The first state icon the window (`window()`, found anew each time) shows, waiting with
// `wait_for(condition)` (the window manager's default
// icon and the program's own come before it); empty when none came.
template <typename GetWindow, typename Wait>
std::vector<uint32_t> first_state_icon(Display* dpy, GetWindow window, Wait wait_for) {
    std::vector<std::vector<uint32_t>> states = state_icons();
    std::vector<uint32_t> first;
    wait_for([&] {
        std::vector<uint32_t> now = of_window(dpy, window());
        for (const std::vector<uint32_t>& s : states) {
            if (!now.empty() && now == s) first = now;
        }
        return !first.empty();
    });
    return first;
}

}  // namespace window_icons
