// The real program's main window driven as a user drives it, with a TCP client watching what main
// makes of it: creating a profile, dragging a Profiles row onto the next (a release on the same
// row moves nothing), deleting with Shift held, changing the activation mode, dragging the
// threshold marker (one settings record per drag), choosing no device, the first click into the
// window while another program has the focus, Ctrl+V and Escape in the IPC address box. Clicks
// and keys go through XTest; the results are read from the settings that main broadcasts.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <thread>

#include "tests/support/gui_clicks.h"
#include "tests/support/program.h"
#include "tests/support/test_window.h"
#include "tests/support/x_clipboard.h"
#include "tests/support/x_windows.h"

using namespace program;
using namespace gui_clicks;

namespace {

class ProgramViews : public ::testing::Test {
protected:
    void SetUp() override {
        x_windows::ignore_errors();
        dpy = XOpenDisplay(nullptr);
        ASSERT_NE(dpy, nullptr);
    }
    void TearDown() override {
        if (r) {
            peer.send_member(MORVANE_IPC_MESSAGE_REQUEST_QUIT_TAG);
            EXPECT_TRUE(r->wait_end());
            EXPECT_EQ(r->exit_code, 0) << r->out();
        }
        XCloseDisplay(dpy);
    }

    // Starts the program (not a first start) with profiles A and B before the Default one, A
    // current, and opens a section of the sidebar once the client saw the settings.
    void start(int sidebar_entry) {
        settings_ptr s(settings_v3_new_defaults_v11());
        settings_v3_set_ipc_addr(s.get(), p.ipc_addr.c_str());
        s->stats.launch_count = 1;
        add_profiles_before_last(s.get(), {"A", "B"});
        s->profile = 0;
        settings_v3_save(s.get(), p.settings_path().c_str());

        r = std::make_unique<run>(p, std::vector<std::string>{"--no-tray"});
        ASSERT_TRUE(peer.connect(p.ipc_addr));
        ASSERT_TRUE(wait_settings(1));  // the full state
        ASSERT_TRUE(wait_for([&] { return x_windows::viewable(dpy, window()); }));
        // The window shows main's state once it has main's greeting and settings.
        ASSERT_TRUE(p.wait_log("server_hello (is_first_start: 0)")) << p.log();
        ASSERT_TRUE(p.wait_log("got new settings")) << p.log();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        input().click(x_windows::sidebar_entry(sidebar_entry));
    }

    Window window() { return x_windows::find_named(dpy, DefaultRootWindow(dpy), "Morvane"); }
    gui_clicks::driver input() {
        return {dpy, [this] { return window(); },
                [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }};
    }

    // Reads what the program sent within wait_ms; the settings records are kept in order.
    void read(int wait_ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        for (;;) {
            int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                               .count());
            morvane_ipc_message_t m;
            if (left <= 0 || !peer.next(&m, left)) return;
            if (m.which_message == MORVANE_IPC_MESSAGE_SETTINGS_CHANGED_TAG && m.message.settings_changed.has_settings) {
                seen.emplace_back(settings_v3_clone_without_migrations(&m.message.settings_changed.settings));
            }
            ipc_message_release(&m);
        }
    }
    // Waits until the client has seen n settings records in all.
    bool wait_settings(size_t n) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
        while (seen.size() < n && std::chrono::steady_clock::now() < end) read(100);
        return seen.size() >= n;
    }
    // Chooses an entry of a combo box until `done` holds. A busy machine's window may take the
    // click on the entry before it has drawn the list, which then closes: the choice is tried
    // again after a click on an empty spot (closing a list left open).
    bool choose(int combo_x, int item_y, const std::function<bool()>& done) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            input().click(combo_x, COMBO_Y);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            input().click(combo_x, item_y);
            if (wait_for([&] { read(100); return done(); }, 8000)) return true;
            input().click(EMPTY_X, EMPTY_Y);
        }
        return false;
    }

    const morvane_settings_t* last() const { return seen.back().get(); }
    const morvane_profile_settings_t& current() const { return last()->profiles[last()->profile].settings; }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (pb_size_t i = 0; i < last()->profiles_count; ++i) out.push_back(last()->profiles[i].name);
        return out;
    }

    Display* dpy = nullptr;
    installed p{MORVANE_PROGRAM};
    std::unique_ptr<run> r;
    ipc_peer peer;
    std::vector<settings_ptr> seen;
};

using names_list = std::vector<std::string>;

TEST_F(ProgramViews, CreatingAProfileInsertsItBeforeTheDefault) {
    start(SIDEBAR_PROFILES);
    input().click(NAME_X, row_y(3));  // <Add>
    input().click(CREATE_X, CREATE_Y);
    ASSERT_TRUE(wait_settings(2)) << p.log();
    EXPECT_EQ(names(), (names_list{"A", "B", "New Profile 1", "Default"}));
    EXPECT_EQ(last()->profiles[2].activation_triggers_count, 0u);
    EXPECT_EQ(last()->profile, 0u);
}

TEST_F(ProgramViews, DraggingRowZeroOntoRowOneMovesItOnce) {
    start(SIDEBAR_PROFILES);
    input().drag(HANDLE_X, row_y(0), HANDLE_X, row_y(1));
    ASSERT_TRUE(wait_settings(2)) << p.log();
    EXPECT_EQ(names(), (names_list{"B", "A", "Default"}));
    EXPECT_EQ(last()->profile, 1u);  // A stays current where it went
    EXPECT_NE(p.log().find("mouse released, dst row 1"), std::string::npos);

    // Released on the row it started from: nothing moves.
    input().drag(HANDLE_X, row_y(0), HANDLE_X + 3, row_y(0) + 3);
    read(1000);
    EXPECT_EQ(seen.size(), 2u);
}

TEST_F(ProgramViews, ShiftDeleteRemovesAProfileWithoutAsking) {
    start(SIDEBAR_PROFILES);
    // Shift is held until main answers: the window reads it as the click is handled.
    input().key(XK_Shift_L, true);
    input().click(DELETE_X, row_y(1));  // B
    bool deleted = wait_settings(2);
    input().key(XK_Shift_L, false);
    ASSERT_TRUE(deleted) << p.log();
    EXPECT_EQ(names(), (names_list{"A", "Default"}));
}

TEST_F(ProgramViews, ActivationModeThenOneSettingsRecordPerThresholdDrag) {
    start(SIDEBAR_AUDIO);
    ASSERT_TRUE(choose(MODE_X, mode_item_y(1), [&] { return seen.size() >= 2; })) << p.log();  // "Tap"
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(current().activation_mode, MORVANE_ACTIVATION_MODE_TAP_PTT);

    double before = current().threshold;
    int marker_x = int(BAR_LEFT + BAR_WIDTH * (20 * std::log10(before) + 50) / 50);
    input().drag(marker_x, MARKER_Y, marker_x - 200, MARKER_Y);
    ASSERT_TRUE(wait_settings(3)) << p.log();
    read(1000);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_LT(current().threshold, before / 5);  // 200 px of 513 is about 19.5 dB
}

TEST_F(ProgramViews, ChoosingNoneSelectsNoDevice) {
    start(SIDEBAR_AUDIO);
    // The test desktop's microphone first, then "NONE".
    auto has_device = [&] { return current().device_name && *current().device_name; };
    ASSERT_TRUE(choose(DEVICE_X, device_item_y(1), has_device)) << p.log();
    ASSERT_TRUE(choose(DEVICE_X, device_item_y(0), [&] { return !has_device(); })) << p.log();
    EXPECT_FALSE(current().device_uuid && *current().device_uuid);
}

TEST_F(ProgramViews, AnUnfocusedWindowTakesTheFirstClick) {
    start(SIDEBAR_GENERAL);
    test_window other;
    ASSERT_TRUE(other.open("other program"));
    // In the screen's far corner, clear of the settings window.
    int screen_w = DisplayWidth(dpy, DefaultScreen(dpy)), screen_h = DisplayHeight(dpy, DefaultScreen(dpy));
    XMoveWindow(other.dpy, other.win, screen_w - 310, screen_h - 310);
    XSync(other.dpy, False);
    bool value = last()->minimize_to_tray;
    const int tries = 4;
    int taken = 0;
    for (int i = 0; i < tries; ++i) {
        XRaiseWindow(other.dpy, other.win);
        XSetInputFocus(other.dpy, other.win, RevertToParent, CurrentTime);
        XSync(other.dpy, False);
        ASSERT_TRUE(wait_for([&] {
            Window focus;
            int revert;
            XGetInputFocus(dpy, &focus, &revert);
            return focus == other.win;
        }, 5000));
        input().click(MINIMIZE_TO_TRAY_X, MINIMIZE_TO_TRAY_Y);  // one click
        if (wait_for([&] { read(100); return last()->minimize_to_tray != value; }, 5000)) {
            ++taken;
            value = !value;
        }
    }
    EXPECT_EQ(taken, tries);
    other.close();
}

TEST_F(ProgramViews, CtrlVPastesIntoTheIpcAddressBox) {
    start(SIDEBAR_GENERAL);
    const int tries = 3;
    int pasted = 0;
    for (int i = 0; i < tries; ++i) {
        std::string address = "tcp://127.0.0.1:4" + std::to_string(1000 + i);
        x_clipboard clipboard(address);
        ASSERT_TRUE(clipboard.ok());
        input().click(IPC_BOX_X, IPC_BOX_Y);
        input().tap(XK_a, true);  // Ctrl+A: the paste replaces the whole address
        input().tap(XK_v, true);
        input().tap(XK_Return);
        if (wait_for([&] { read(100); return address == settings_v3_get_ipc_addr(last()); }, 5000)) ++pasted;
    }
    EXPECT_EQ(pasted, tries) << p.log();
}

TEST_F(ProgramViews, EscapeInTheIpcAddressBoxPutsTheStoredAddressBack) {
    start(SIDEBAR_GENERAL);
    std::string stored = settings_v3_get_ipc_addr(last());
    char last_digit = stored.back(), other_digit = last_digit == '7' ? '6' : '7';
    KeySym digit = XK_0 + (other_digit - '0');
    // Typed, then given up with Escape: a later Enter in the box commits nothing.
    input().click(IPC_BOX_X, IPC_BOX_Y);
    input().tap(XK_End);
    input().tap(XK_BackSpace);
    input().tap(digit);
    input().tap(XK_Escape);
    input().click(IPC_BOX_X, IPC_BOX_Y);
    input().tap(XK_Return);
    read(1500);
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(settings_v3_get_ipc_addr(last()), stored);

    // The same edit committed with Enter stores the typed address.
    input().click(IPC_BOX_X, IPC_BOX_Y);
    input().tap(XK_End);
    input().tap(XK_BackSpace);
    input().tap(digit);
    input().tap(XK_Return);
    ASSERT_TRUE(wait_settings(2)) << p.log();
    EXPECT_EQ(settings_v3_get_ipc_addr(last()), stored.substr(0, stored.size() - 1) + other_digit);
}

}  // namespace
