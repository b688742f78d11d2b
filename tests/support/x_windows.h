// Top-level windows of the test desktop seen from outside: found by title, mapped or not, clicked,
// typed into from the "Xvfb keyboard" device, and asked to close as the window manager's close
// button does.
#pragma once
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>

#include <cstring>
#include <utility>

#include "tests/support/test_window.h"

namespace x_windows {

// Ignores X errors: other clients' windows come and go while the tree is searched.
inline void ignore_errors() {
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
}

// Reads every pending event of the connection and counts the damage reports of `damage` (a
// window's drawn frames), each acknowledged so that the next frame reports again.
inline int take_damage_reports(Display* dpy, int damage_event, Damage damage) {
    int frames = 0;
    while (XPending(dpy)) {
        XEvent e;
        XNextEvent(dpy, &e);
        if (e.type == damage_event + XDamageNotify) {
            ++frames;
            XDamageSubtract(dpy, damage, None, None);
        }
    }
    return frames;
}

// The first window below `w` (itself included) titled `name`, or 0.
inline Window find_named(Display* dpy, Window w, const char* name) {
    char* title = nullptr;
    if (XFetchName(dpy, w, &title) && title) {
        bool match = strcmp(title, name) == 0;
        XFree(title);
        if (match) return w;
    }
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    Window found = 0;
    if (XQueryTree(dpy, w, &root, &parent, &children, &n)) {
        for (unsigned i = 0; i < n && !found; ++i) found = find_named(dpy, children[i], name);
        if (children) XFree(children);
    }
    return found;
}

inline bool viewable(Display* dpy, Window w) {
    XWindowAttributes a;
    return w && XGetWindowAttributes(dpy, w, &a) && a.map_state == IsViewable;
}

// WM_DELETE_WINDOW, as the window manager's close button sends it.
inline void send_close(Display* dpy, Window w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = long(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, w, False, NoEventMask, &ev);
    XFlush(dpy);
}

// A point of a window's client area.
struct point {
    int x, y;
};

// A click (left unless `button` says otherwise) at a point of the window's client area with
// physical-looking input (XTest); `pause(ms)` lets the window see the pointer arrive before the
// button goes down and up.
template <typename Pause>
void click(Display* dpy, Window w, point at, Pause pause, unsigned button = 1) {
    Window child;
    int wx = 0, wy = 0;
    XTranslateCoordinates(dpy, w, DefaultRootWindow(dpy), 0, 0, &wx, &wy, &child);
    XTestFakeMotionEvent(dpy, -1, wx + at.x, wy + at.y, CurrentTime);
    XFlush(dpy);
    pause(150);
    XTestFakeButtonEvent(dpy, button, True, CurrentTime);
    XFlush(dpy);
    pause(50);
    XTestFakeButtonEvent(dpy, button, False, CurrentTime);
    XFlush(dpy);
}

// The window's ICCCM state as the window manager keeps it: 1 normal, 3 iconic (minimised), 0
// withdrawn (hidden) or gone.
inline long wm_state(Display* dpy, Window w) {
    Atom prop = XInternAtom(dpy, "WM_STATE", False), type;
    int format;
    unsigned long n = 0, left;
    unsigned char* data = nullptr;
    long state = 0;
    if (w && XGetWindowProperty(dpy, w, prop, 0, 2, False, prop, &type, &format, &n, &left, &data) == Success && data &&
        n > 0) {
        state = reinterpret_cast<long*>(data)[0];
    }
    if (data) XFree(data);
    return state;
}

// A window's client size (width, height); (0, 0) when it is gone.
inline std::pair<int, int> client_size(Display* dpy, Window w) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy, w, &a)) return {0, 0};
    return {a.width, a.height};
}

// The user's own key on the "Xvfb keyboard" device (opened on first use into *keyboard; close it
// with XCloseDevice). False when the device is missing.
inline bool physical_key(Display* dpy, XDevice** keyboard, KeySym sym, bool down) {
    if (!*keyboard) *keyboard = XOpenDevice(dpy, XID(test_window::device_id(dpy, "Xvfb keyboard")));
    if (!*keyboard) return false;
    XTestFakeDeviceKeyEvent(dpy, *keyboard, XKeysymToKeycode(dpy, sym), down, nullptr, 0, CurrentTime);
    XFlush(dpy);
    return true;
}

// The settings window's sidebar button of entry `i` (0 Overview, 4 Hotkeys, 5 Sound Effects...).
inline point sidebar_entry(int i) { return {75, 36 + 8 + i * 24 + 10}; }
// Hotkeys: the first key's row (below the view's header and column titles), its binding button
// and its delete button.
inline constexpr point k_first_binding_button = {560, 121};
inline constexpr point k_first_delete_button = {659, 121};
// Sound Effects: the first row (Mode: Voice Activity, slot 6, off by default), its switch and,
// while that is on, its Play and Configure buttons.
inline constexpr point k_first_sound_switch = {168, 92};
inline constexpr point k_first_sound_play = {496, 92};
inline constexpr point k_first_sound_configure = {600, 92};
inline constexpr point k_sound_modal_close = {567, 315};      // the sound modal's Close
inline constexpr point k_update_offer_button = {440, 562};    // footer: the update offer's Update, its only row

}  // namespace x_windows
