// The real main program's settings window binding a key: the Hotkeys view's binding button
// opens the capture, keys pressed on the "Xvfb keyboard" device (the user's own keyboard, with
// the program's hook thread and engine running) make the chord, and their release ends it.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <chrono>
#include <thread>

#include "foundation/morvane_pb.h"
#include "tests/support/program.h"
#include "tests/support/x_windows.h"

using namespace program;

namespace {

class ProgramKeybind : public ::testing::Test {
protected:
    void SetUp() override {
        x_windows::ignore_errors();
        dpy = XOpenDisplay(nullptr);
        ASSERT_NE(dpy, nullptr);
    }
    void TearDown() override {
        if (keyboard) XCloseDevice(dpy, keyboard);
        XCloseDisplay(dpy);
    }

    // Not a first start (no first-time setup), and one key group with an unbound push-to-talk key.
    static void prepare(const installed& p) {
        settings_ptr s = read_settings(p.settings_path());
        ASSERT_TRUE(s);
        s->has_stats = true;
        s->stats.launch_count = 1;
        morvane_profile_settings_t* ps = &s->profiles[s->profile].settings;
        morvane_key_t key;
        morvane_key_group_new(&key, ps);
        morvane_keys_append(ps, &key);
        settings_v3_save(s.get(), p.settings_path().c_str());
    }

    Window window() { return x_windows::find_named(dpy, DefaultRootWindow(dpy), "Morvane"); }
    static void pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
    void click(x_windows::point at) { x_windows::click(dpy, window(), at, pause); }
    void key(KeySym sym, bool down) {
        ASSERT_TRUE(x_windows::physical_key(dpy, &keyboard, sym, down));
        pause(50);
    }

    Display* dpy = nullptr;
    XDevice* keyboard = nullptr;
};

TEST_F(ProgramKeybind, KeysPressedOnTheKeyboardBecomeThePushToTalkChord) {
    installed p(MORVANE_PROGRAM);
    prepare(p);
    run r(p, {"--no-tray"});
    ASSERT_TRUE(wait_for([&] { return x_windows::viewable(dpy, window()); })) << r.out();
    ASSERT_TRUE(p.wait_log("got new settings")) << p.log();
    pause(300);  // the first frames with the settings
    click(x_windows::sidebar_entry(4));
    pause(200);
    click(x_windows::k_first_binding_button);
    ASSERT_TRUE(p.wait_log("capture started for key 0")) << p.log();
    key(XK_Control_L, true);
    key(XK_a, true);
    key(XK_a, false);
    key(XK_Control_L, false);
    EXPECT_TRUE(p.wait_log("new keybind: LCTRL-A")) << p.log();

    ipc_peer peer;
    ASSERT_TRUE(peer.connect(p.ipc_addr));
    peer.send_member(MORVANE_IPC_MESSAGE_REQUEST_QUIT_TAG);
    ASSERT_TRUE(r.wait_end());
    EXPECT_EQ(r.exit_code, 0) << r.out();
}

}  // namespace
