// Where the main window's views put their controls in the settings window's 680 x 576 client
// area, and physical-looking pointer and key input there through XTest (clicks as
// tests/support/x_windows.h makes them, drags, keys). Between steps the caller's `wait` runs (a
// fake main turns its loop there; the real program needs nothing but time).
#pragma once
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <functional>

#include "tests/support/x_windows.h"

namespace gui_clicks {

// ---- Places in the client area ---------------------------------------------------------------

// Sidebar entries (x_windows::sidebar_entry).
constexpr int SIDEBAR_GENERAL = 1, SIDEBAR_PROFILES = 2, SIDEBAR_AUDIO = 3;

// The General view: the IPC address box and the "Minimize to Tray" checkbox.
constexpr int IPC_BOX_X = 400, IPC_BOX_Y = 174;
constexpr int MINIMIZE_TO_TRAY_X = 169, MINIMIZE_TO_TRAY_Y = 208;

// The Profiles view: a row's drag handle, name button and delete button; "<Add>" is the name
// column of the row after the last profile. New Profile's "Create". The delete confirmation's
// "Yes, Delete it".
constexpr int HANDLE_X = 170, NAME_X = 373, DELETE_X = 659;
inline int row_y(int row) { return 154 + row * 29; }
constexpr int CREATE_X = 616, CREATE_Y = 214;
constexpr int CONFIRM_X = 229, CONFIRM_Y = 314;

// Profile settings of a profile without triggers: "<Add>"; then the first trigger's row and its
// search button. Select Trigger: the second entry of the history.
constexpr int ADD_TRIGGER_X = 207, ADD_TRIGGER_Y = 211;
constexpr int SEARCH_X = 626, TRIGGER_Y = 211;
constexpr int HISTORY_SECOND_Y = 226;

// The Audio view: the device and activation-mode combos (entries start 19 px under the combo's
// centre, 25 px apart; the device list's 20 px), the activation marker's row, the level bar's
// left edge and width, and the release delay's slider.
constexpr int DEVICE_X = 284, MODE_X = 544, COMBO_Y = 112;
inline int mode_item_y(int item) { return COMBO_Y + 11 + 8 + item * 25 + 10; }
inline int device_item_y(int item) { return COMBO_Y + 11 + 8 + item * 20 + 8; }
constexpr int MARKER_Y = 187;
constexpr float BAR_LEFT = 158, BAR_WIDTH = 513;
constexpr int DELAY_X = 189, DELAY_Y = 336;
// An empty spot of the pane, right of a view's title.
constexpr int EMPTY_X = 600, EMPTY_Y = 50;

// ---- Input -----------------------------------------------------------------------------------

struct driver {
    Display* dpy;
    std::function<Window()> window;
    std::function<void(int ms)> wait;

    void move(int x, int y) const {
        Window child;
        int wx = 0, wy = 0;
        XTranslateCoordinates(dpy, window(), DefaultRootWindow(dpy), 0, 0, &wx, &wy, &child);
        XTestFakeMotionEvent(dpy, -1, wx + x, wy + y, CurrentTime);
        XFlush(dpy);
        wait(100);
    }
    void button(bool down) const {
        XTestFakeButtonEvent(dpy, 1, down ? True : False, CurrentTime);
        XFlush(dpy);
        wait(100);
    }
    // The window sees the release before the next step (a key let go after it, say).
    void click(x_windows::point at, unsigned button = 1) const {
        x_windows::click(dpy, window(), at, wait, button);
        wait(100);
    }
    void click(int x, int y) const { click({x, y}); }
    // From one point to another in steps, the button held.
    void drag(int x0, int y0, int x1, int y1) const {
        move(x0, y0);
        button(true);
        for (int i = 1; i <= 5; ++i) move(x0 + (x1 - x0) * i / 5, y0 + (y1 - y0) * i / 5);
        button(false);
    }
    void key(KeySym sym, bool down) const {
        XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, sym), down ? True : False, CurrentTime);
        XFlush(dpy);
        wait(50);
    }
    // A key pressed and let go, with Control held when asked.
    void tap(KeySym sym, bool ctrl = false) const {
        if (ctrl) key(XK_Control_L, true);
        key(sym, true);
        key(sym, false);
        if (ctrl) key(XK_Control_L, false);
    }
};

}  // namespace gui_clicks
