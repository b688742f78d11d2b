// Presses through XTest that the X server does not repeat. With X's key repeat on, a focused
// window counts the presses of F9 held 1.5 s: one after a bracketed press, the server's repeats
// after a plain one. F9's auto-repeat setting is as it was before, a key whose auto-repeat is off
// is left alone, and a connection lost between the two brackets leaves the key to the next live
// connection.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/key_repeat.h"
#include "platform/x11_setup.h"
#include "tests/support/test_window.h"
// Xlib after the project's headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

class KeyRepeat : public ::testing::Test {
protected:
    static inline test_window w;
    static inline unsigned f9 = 0;
    Display* d = nullptr;  // the connection that presses

    static void SetUpTestSuite() {
        signal(SIGPIPE, SIG_IGN);  // writes to a connection the server closed
        platform_x11_init(nullptr, nullptr);
        ASSERT_TRUE(w.open("key repeat"));
        XAutoRepeatOn(w.dpy);  // as on a desktop (the window turns it off)
        XSync(w.dpy, False);
        f9 = XKeysymToKeycode(w.dpy, XK_F9);
    }
    static void TearDownTestSuite() { w.close(); }

    void SetUp() override {
        d = platform_x11_open_display(nullptr);
        ASSERT_NE(d, nullptr);
        ASSERT_TRUE(key_repeat_learn(d));
        ASSERT_TRUE(repeats(f9));
    }
    void TearDown() override {
        set_repeat(f9, true);
        key_repeat_learn(d);
        platform_x11_close_display(d);
    }

    static bool repeats(unsigned kc) {
        XKeyboardState state;
        XGetKeyboardControl(w.dpy, &state);
        return (state.auto_repeats[kc / 8] >> (kc % 8)) & 1;
    }
    static void set_repeat(unsigned kc, bool on) {
        XKeyboardControl c = {};
        c.key = (int)kc;
        c.auto_repeat_mode = on ? AutoRepeatModeOn : AutoRepeatModeOff;
        XChangeKeyboardControl(w.dpy, KBKey | KBAutoRepeatMode, &c);
        XSync(w.dpy, False);
    }
    static size_t presses(unsigned kc) {
        size_t n = 0;
        for (const test_window_event& e : w.seen) n += e.type == KeyPress && e.code == kc;
        return n;
    }

    // Holds F9 for 1.5 s, pressed with or without the brackets; the presses the window received.
    size_t hold_f9(bool bracketed) {
        w.drain();
        w.seen.clear();
        const bool setting = repeats(f9);
        bool b = bracketed && key_repeat_before_press(d, f9);
        EXPECT_EQ(b, bracketed);
        XTestFakeKeyEvent(d, f9, True, CurrentTime);
        if (b) key_repeat_after_press(d, f9);
        XSync(d, False);
        EXPECT_EQ(repeats(f9), setting) << "the setting is not back at once";
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        XTestFakeKeyEvent(d, f9, False, CurrentTime);
        XSync(d, False);
        w.wait_for(0, 100);
        return presses(f9);
    }
};

TEST_F(KeyRepeat, ABracketedPressIsNotRepeatedAndLeavesTheSettingAsItWas) {
    size_t plain = hold_f9(false);
    size_t bracketed = hold_f9(true);
    printf("presses over a hold of 1.5 s: plain %zu, bracketed %zu\n", plain, bracketed);
    EXPECT_GT(plain, 5u) << "the server does not repeat here: the test shows nothing";
    EXPECT_EQ(bracketed, 1u) << w.text();
    EXPECT_TRUE(repeats(f9));
}

TEST_F(KeyRepeat, AKeyWhoseAutoRepeatIsOffIsLeftAlone) {
    set_repeat(f9, false);
    ASSERT_TRUE(key_repeat_learn(d));
    EXPECT_FALSE(key_repeat_before_press(d, f9));
    EXPECT_EQ(hold_f9(false), 1u);
    EXPECT_FALSE(repeats(f9));
}

// The server processed the key's auto-repeat off, then the connection was killed before the rest
// of its requests: nothing more is sent on it, and the next live connection turns it back on.
// In a process of its own: the connection the server drops is left open, as the program leaves a
// lost connection, and a later close of another connection of the same process can then fail
// inside the X extension library (seen at this suite's end).
TEST_F(KeyRepeat, AConnectionLostBetweenTheBracketsLeavesTheKeyToTheNextOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto body = [this]() -> const char* {
        Display* lost = platform_x11_open_display(nullptr);
        if (!lost) return "no connection";
        Window resource = XCreateSimpleWindow(lost, DefaultRootWindow(lost), 0, 0, 1, 1, 0, 0, 0);
        XSync(lost, False);
        if (!key_repeat_before_press(lost, f9)) return "the press was not bracketed";
        XFlush(lost);  // the auto-repeat off reaches the server alone
        for (int i = 0; i < 250 && repeats(f9); i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (repeats(f9)) return "auto-repeat still on after the first bracket";
        XKillClient(w.dpy, resource);
        XSync(w.dpy, False);
        XTestFakeKeyEvent(lost, f9, True, CurrentTime);
        key_repeat_after_press(lost, f9);
        if (!platform_x11_display_lost(lost)) return "the loss was not seen";
        if (repeats(f9)) return "the lost connection turned auto-repeat back on";
        if (w.keycode_down(f9)) return "the press went out on the lost connection";
        if (!key_repeat_learn(d)) return "the next connection could not learn the settings";
        if (!repeats(f9)) return "the next connection did not turn auto-repeat back on";
        platform_x11_close_display(lost);
        return nullptr;
    };
    EXPECT_EXIT(
        {
            const char* fault = body();
            if (fault) fprintf(stderr, "fault: %s\n", fault);
            fflush(stderr);
            _exit(fault ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
