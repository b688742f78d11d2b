// The desktop harness gives a working display and a sound server with the virtual devices.
#include <gtest/gtest.h>
// Xlib defines None and Bool as macros: include it after gtest.
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/run_command.h"

TEST(DesktopHarness, DisplayOpens) {
    Display* dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr) << "DISPLAY=" << (getenv("DISPLAY") ? getenv("DISPLAY") : "(unset)");
    EXPECT_GT(DisplayWidth(dpy, DefaultScreen(dpy)), 0);
    XCloseDisplay(dpy);
}

TEST(DesktopHarness, PulseHasVirtualMicAndSpeaker) {
    ASSERT_NE(getenv("PULSE_SERVER"), nullptr);
    std::string sources = run_command("pactl list short sources");
    EXPECT_NE(sources.find("vmic"), std::string::npos) << sources;
    EXPECT_NE(sources.find("vsink.monitor"), std::string::npos) << sources;
    ASSERT_NE(getenv("MORVANE_TEST_MIC_FIFO"), nullptr);
}
