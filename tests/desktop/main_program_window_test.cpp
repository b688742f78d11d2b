// The real program's settings window on the test desktop: its title and client size, closing it
// ends the program with exit code 0, "--minimized" keeps it unmapped until a second client asks
// for it (show_window over TCP), and the first start opens the first-time setup once main has
// greeted the window.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <cstring>
#include <string>

#include "tests/support/program.h"
#include "tests/support/x_windows.h"

using namespace program;

namespace {

class ProgramWindow : public ::testing::Test {
protected:
    void SetUp() override {
        x_windows::ignore_errors();
        dpy = XOpenDisplay(nullptr);
        ASSERT_NE(dpy, nullptr);
    }
    void TearDown() override { XCloseDisplay(dpy); }

    Window window() { return x_windows::find_named(dpy, DefaultRootWindow(dpy), "Morvane"); }
    bool viewable() { return x_windows::viewable(dpy, window()); }

    Display* dpy = nullptr;
};

TEST_F(ProgramWindow, TitleAndSizeThenClosingEndsTheProgram) {
    installed p(MORVANE_PROGRAM);
    run r(p, {"--no-tray"});
    ASSERT_TRUE(wait_for([&] { return viewable(); }));
    Window w = window();
    XWindowAttributes a;
    ASSERT_TRUE(XGetWindowAttributes(dpy, w, &a));
    EXPECT_EQ(a.width, 680);
    EXPECT_EQ(a.height, 576);

    x_windows::send_close(dpy, w);
    ASSERT_TRUE(r.wait_end());
    EXPECT_EQ(r.exit_code, 0) << r.out();
}

TEST_F(ProgramWindow, MinimizedUntilASecondClientAsksForTheWindow) {
    installed p(MORVANE_PROGRAM);
    run r(p, {"--no-tray", "--minimized"});
    ipc_peer peer;
    ASSERT_TRUE(peer.connect(p.ipc_addr));
    morvane_ipc_message_t hello;
    ASSERT_TRUE(peer.next(&hello));  // started: the window exists by now
    ipc_message_release(&hello);
    ASSERT_TRUE(wait_for([&] { return window() != 0; }));
    EXPECT_FALSE(wait_for([&] { return viewable(); }, 500));
    peer.send_member(MORVANE_IPC_MESSAGE_SHOW_WINDOW_TAG);
    EXPECT_TRUE(wait_for([&] { return viewable(); }));
    peer.send_member(MORVANE_IPC_MESSAGE_REQUEST_QUIT_TAG);
    ASSERT_TRUE(r.wait_end());
    EXPECT_EQ(r.exit_code, 0) << r.out();
}

TEST_F(ProgramWindow, TheFirstStartOpensTheFirstTimeSetupOnce) {
    installed p(MORVANE_PROGRAM);
    for (bool first_start : {true, false}) {
        SCOPED_TRACE(first_start ? "first start" : "second start");
        run r(p, {"--no-tray"});
        // The window has main's greeting: it has left the boot screen and, on the first start,
        // begun the first-time setup.
        EXPECT_TRUE(p.wait_log(std::string("server_hello (is_first_start: ") + (first_start ? "1" : "0") + ")"))
            << p.log();
        ipc_peer peer;
        ASSERT_TRUE(peer.connect(p.ipc_addr));
        peer.send_member(MORVANE_IPC_MESSAGE_REQUEST_QUIT_TAG);
        ASSERT_TRUE(r.wait_end());
        EXPECT_EQ(r.exit_code, 0) << r.out();
        settings_ptr saved = read_settings(p.settings_path());
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->stats.first_time_setup_starts, 1u);
    }
}

}  // namespace
