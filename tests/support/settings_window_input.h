// The user's pointer and keyboard on the settings window, for the tests that drive it (against
// a fake main or inside the real program): where its sidebar and the Hotkeys view's buttons are,
// a click at a point of its client area, and a key of the "Xvfb keyboard" device.
#pragma once
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XTest.h>

#include <functional>

#include "tests/support/test_window.h"

namespace settings_window {

// A sidebar button's centre (rows 0-based, in the sidebar's order: 4 Hotkeys, 5 Sound Effects).
constexpr int sidebar_x = 75;
constexpr int sidebar_row_y(int row) { return 36 + 8 + row * 24 + 10; }
constexpr int hotkeys_row = 4, sound_effects_row = 5;

// The Hotkeys view's first key row (below the view's header and column titles): its binding
// button and its delete button.
constexpr int first_key_row_y = 44 + 32 + 4 + 25 + 4 + 12;
constexpr int binding_x = 560, delete_x = 659;

// The Sound Effects view's first row (Mode: Voice Activity, slot 6): its switch and, while that
// is on, its Play button.
constexpr int first_sound_row_y = 92, sound_switch_x = 168, sound_play_x = 496;

// Moves the pointer to (x, y) of the window's client area and clicks `button` there; `wait`
// lets the window see each step (and whatever else the caller must keep running).
inline void click(Display* dpy, Window window, int x, int y, unsigned button, const std::function<void(int ms)>& wait) {
    Window child;
    int wx = 0, wy = 0;
    XTranslateCoordinates(dpy, window, DefaultRootWindow(dpy), 0, 0, &wx, &wy, &child);
    XTestFakeMotionEvent(dpy, -1, wx + x, wy + y, CurrentTime);
    XFlush(dpy);
    wait(150);
    XTestFakeButtonEvent(dpy, button, True, CurrentTime);
    XFlush(dpy);
    wait(50);
    XTestFakeButtonEvent(dpy, button, False, CurrentTime);
    XFlush(dpy);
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

}  // namespace settings_window
