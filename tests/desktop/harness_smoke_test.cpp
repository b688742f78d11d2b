// The desktop harness gives a working display and a sound server with the virtual devices; a
// test's own X server that never answers is replaced.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/program.h"
#include "tests/support/run_command.h"
// Xlib defines None and Bool as macros: include it after gtest and the project's headers.
#include <X11/Xlib.h>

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

// A fresh Xvfb that takes connections and never answers (the first one the stand-in of
// harness/fake-servers starts) is ended and replaced by the test's own display, within its bound.
TEST(OwnDisplay, ReplacesAServerThatNeverAnswers) {
    temp_dir notes("morvane-own-display-");
    std::string path = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (std::string(MORVANE_TEST_HELPERS_DIR) + "/fake-servers:" + path).c_str(), 1);
    setenv("FAKE_NOTES", notes.path.c_str(), 1);
    setenv("FAKE_X_HANGS", "1", 1);
    auto start = std::chrono::steady_clock::now();
    {
        program::own_display x;
        setenv("PATH", path.c_str(), 1);
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, std::chrono::milliseconds(program::WAIT_MS + 15000));
        EXPECT_EQ(read_file(notes.path / "x.count"), "2\n");
        std::string stopped = read_file(notes.path / "x.stopped");
        ASSERT_FALSE(stopped.empty()) << "the first server did not hang";
        EXPECT_NE(kill(std::stoi(stopped), 0), 0) << "the server that never answered still runs";
        ASSERT_FALSE(x.display.empty());
        Display* dpy = XOpenDisplay(x.display.c_str());
        ASSERT_NE(dpy, nullptr) << x.display;
        EXPECT_GT(DisplayWidth(dpy, DefaultScreen(dpy)), 0);
        XCloseDisplay(dpy);
    }
    setenv("PATH", path.c_str(), 1);
}
