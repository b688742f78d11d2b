// The real program's settings window on the test desktop: its title and client size, closing it
// ends the program with exit code 0, and "--minimized" keeps it unmapped until a second client
// asks for it (show_window over TCP).
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <cstring>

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

}  // namespace
