// A focused window on the test display that records the key and button events it receives,
// and the user's "physical" input faked on the "Xvfb keyboard" and "Xvfb mouse" devices (it
// arrives with those devices as source, not the XTEST ones).
#pragma once
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/desktop_bounds.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

struct test_window_event {
    int type;       // KeyPress, KeyRelease, ButtonPress, ButtonRelease
    unsigned code;  // keycode or button
    std::chrono::steady_clock::time_point at;  // when the window read it
    bool physical = false;  // not the window's: the "Xvfb" device's own transition (watch_physical)
};

struct test_window {
    Display* dpy = nullptr;
    Window win = 0;
    XDevice* keyboard = nullptr;
    XDevice* mouse = nullptr;
    int xi_opcode = -1;  // set by watch_physical
    std::vector<test_window_event> seen;

    static int device_id(Display* dpy, const char* name) {
        int n = 0, id = -1;
        XIDeviceInfo* info = XIQueryDevice(dpy, XIAllDevices, &n);
        for (int i = 0; info && i < n; i++)
            if (strcmp(info[i].name, name) == 0) id = info[i].deviceid;
        if (info) XIFreeDeviceInfo(info);
        return id;
    }

    // Selects the raw events of these types from each named device on the connection; the XInput
    // opcode their events carry, or -1 when a device is missing or the server refused.
    static int select_raw(Display* dpy, std::initializer_list<const char*> devices, std::initializer_list<int> types) {
        int opcode = -1, event = 0, error = 0, major = 2, minor = 2;
        if (!XQueryExtension(dpy, "XInputExtension", &opcode, &event, &error) ||
            XIQueryVersion(dpy, &major, &minor) != Success)
            return -1;
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        for (int type : types) XISetMask(bits, type);
        std::vector<XIEventMask> masks;
        for (const char* name : devices) {
            masks.push_back({device_id(dpy, name), (int)sizeof bits, bits});
            if (masks.back().deviceid < 0) return -1;
        }
        bool ok = XISelectEvents(dpy, DefaultRootWindow(dpy), masks.data(), (int)masks.size()) == Success;
        XSync(dpy, False);
        return ok ? opcode : -1;
    }

    // Maps, raises and focuses the window (each wait on the X server and the window manager
    // bounded as the harness bounds them); false when that failed. Unless told otherwise, X's key
    // repeat goes off: a key held across a slow moment must not repeat.
    bool open(const char* title, bool key_repeat_off = true) {
        dpy = XOpenDisplay(nullptr);
        if (!dpy) return false;
        if (key_repeat_off) XAutoRepeatOff(dpy);
        win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 100, 100, 300, 300, 0, 0, 0);
        XSelectInput(dpy, win, KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask);
        XStoreName(dpy, win, title);
        XMapRaised(dpy, win);
        const int tries = desktop_server_wait_ms() / 20;
        bool viewable = false;
        for (int i = 0; i < tries && !viewable; i++) {
            XWindowAttributes attrs;
            viewable = XGetWindowAttributes(dpy, win, &attrs) && attrs.map_state == IsViewable;
            if (!viewable) {
                if (i % 50 == 49) XMapRaised(dpy, win);
                XSync(dpy, False);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        if (!viewable) return false;
        bool focused = false;
        for (int i = 0; i < tries && !focused; i++) {
            XSetInputFocus(dpy, win, RevertToParent, CurrentTime);
            XSync(dpy, False);
            Window focus = 0;
            int revert = 0;
            XGetInputFocus(dpy, &focus, &revert);
            focused = focus == win;
            if (!focused) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        XWarpPointer(dpy, 0, win, 0, 0, 0, 0, 150, 150);
        XSync(dpy, False);
        keyboard = XOpenDevice(dpy, (XID)device_id(dpy, "Xvfb keyboard"));
        mouse = XOpenDevice(dpy, (XID)device_id(dpy, "Xvfb mouse"));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        drain();
        seen.clear();
        return focused && keyboard && mouse;
    }

    void close() {
        if (!dpy) return;
        if (keyboard) XCloseDevice(dpy, keyboard);
        if (mouse) XCloseDevice(dpy, mouse);
        XAutoRepeatOn(dpy);
        XDestroyWindow(dpy, win);
        XCloseDisplay(dpy);
        dpy = nullptr;
    }

    // The user's key or button (the "Xvfb" devices).
    void physical_key(unsigned keycode, bool down) {
        XTestFakeDeviceKeyEvent(dpy, keyboard, keycode, down, nullptr, 0, CurrentTime);
        XSync(dpy, False);
    }
    void physical_button(unsigned button, bool down) {
        XTestFakeDeviceButtonEvent(dpy, mouse, button, down, nullptr, 0, CurrentTime);
        XSync(dpy, False);
    }
    // Another program's synthetic key (the XTEST device).
    void synthetic_key(unsigned keycode, bool down) {
        XTestFakeKeyEvent(dpy, keycode, down, CurrentTime);
        XSync(dpy, False);
    }

    // From now on `seen` also holds the "Xvfb" devices' own presses and releases (XI2 raw
    // events, marked physical), in the order the server sent them among the window's events:
    // they come even when a grab keeps the event itself from the window.
    bool watch_physical() {
        if (xi_opcode < 0)
            xi_opcode = select_raw(dpy, {"Xvfb keyboard", "Xvfb mouse"},
                                   {XI_RawKeyPress, XI_RawKeyRelease, XI_RawButtonPress, XI_RawButtonRelease});
        return xi_opcode >= 0;
    }

    // Raises the window and gives it the input focus (without waiting to see it taken).
    void take_focus() const {
        XRaiseWindow(dpy, win);
        XSetInputFocus(dpy, win, RevertToParent, CurrentTime);
        XSync(dpy, False);
    }

    void drain() {
        while (XPending(dpy)) {
            XEvent ev;
            XNextEvent(dpy, &ev);
            auto now = std::chrono::steady_clock::now();
            if (ev.type == KeyPress || ev.type == KeyRelease) seen.push_back({ev.type, ev.xkey.keycode, now});
            else if (ev.type == ButtonPress || ev.type == ButtonRelease) seen.push_back({ev.type, ev.xbutton.button, now});
            else if (ev.type == GenericEvent && ev.xcookie.extension == xi_opcode && XGetEventData(dpy, &ev.xcookie)) {
                const auto* raw = static_cast<const XIRawEvent*>(ev.xcookie.data);
                static const int types[] = {KeyPress, KeyRelease, ButtonPress, ButtonRelease};
                int at = ev.xcookie.evtype - XI_RawKeyPress;
                if (at >= 0 && at < 4) seen.push_back({types[at], (unsigned)raw->detail, now, true});
                XFreeEventData(dpy, &ev.xcookie);
            }
        }
    }

    // Waits (bounded) until `count` events in all were seen, then `settle_ms` more for extra ones.
    const std::vector<test_window_event>& wait_for(size_t count, int settle_ms = 100, int timeout_ms = 3000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (seen.size() < count && std::chrono::steady_clock::now() < deadline) {
            XSync(dpy, False);
            drain();
            if (seen.size() < count) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
        XSync(dpy, False);
        drain();
        return seen;
    }

    // "press 75; release 75; bpress 2; ..."
    std::string text() const {
        std::string s;
        for (const test_window_event& e : seen) {
            const char* t = e.type == KeyPress ? "press" : e.type == KeyRelease ? "release"
                          : e.type == ButtonPress ? "bpress" : "brelease";
            s += (s.empty() ? "" : "; ") + std::string(t) + " " + std::to_string(e.code);
        }
        return s;
    }

    bool keycode_down(unsigned keycode) {
        char keys[32];
        XQueryKeymap(dpy, keys);
        return (keys[keycode / 8] & (1 << (keycode % 8))) != 0;
    }
};
