// The synthetic route under the test display: a focused window receives exactly the presses
// and releases sent, navigation keys arrive as themselves, mouse buttons as buttons, and a route
// switch releases what is held.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "engine/keys.h"
#include "platform/async_key_state.h"
#include "platform/synthetic_input.h"
#include "tests/support/faker_route.h"
#include "tests/support/test_window.h"
// Xlib after the project's headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace {

struct Seen {
    int type;        // KeyPress, KeyRelease, ButtonPress, ButtonRelease
    unsigned code;   // keycode or button
    unsigned state;  // modifier state at the event
    bool operator==(const Seen& o) const { return type == o.type && code == o.code; }
};

std::string describe(const std::vector<Seen>& v) {
    std::string s;
    for (const Seen& e : v) {
        const char* t = e.type == KeyPress ? "KeyPress" : e.type == KeyRelease ? "KeyRelease"
                      : e.type == ButtonPress ? "ButtonPress" : "ButtonRelease";
        s += std::string(t) + " " + std::to_string(e.code) + "; ";
    }
    return s;
}

class KeysVirtual : public ::testing::Test {
protected:
    static Display* dpy;
    static Window win;

    static inline test_window window;

    static void SetUpTestSuite() {
        ASSERT_TRUE(window.open("keys test")) << "the test window was never mapped and focused";
        dpy = window.dpy;
        win = window.win;
        keys_init();
    }
    static void TearDownTestSuite() {
        keys_deinit();
        synthetic_input_deinit();
        window.close();
    }

    // Each test starts without the hook thread's key table (user_key begins it).
    void TearDown() override { async_key_state_feed_end(); }

    // The user's key on the "Xvfb keyboard", published as the hook thread publishes what the user
    // holds (a route switch reads it there).
    static void user_key(unsigned keycode, bool down) {
        window.physical_key(keycode, down);
        if (!async_key_state_fed()) {
            char keys[32];
            XQueryKeymap(dpy, keys);
            async_key_state_map map;
            async_key_state_map_from_display(dpy, &map);
            async_key_state_feed_begin(keys, 0, &map);
        }
        async_key_state_feed_physical_key(keycode, down);
    }

    static std::vector<Seen> drain() {
        std::vector<Seen> out;
        while (XPending(dpy)) {
            XEvent ev;
            XNextEvent(dpy, &ev);
            if (ev.type == KeyPress || ev.type == KeyRelease)
                out.push_back({ev.type, ev.xkey.keycode, ev.xkey.state});
            else if (ev.type == ButtonPress || ev.type == ButtonRelease)
                out.push_back({ev.type, ev.xbutton.button, ev.xbutton.state});
        }
        return out;
    }

    // Events until `count` arrived, then a short wait to catch any extra one.
    static std::vector<Seen> collect(size_t count) {
        std::vector<Seen> out;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
            XSync(dpy, False);
            auto more = drain();
            out.insert(out.end(), more.begin(), more.end());
            if (out.size() < count) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        XSync(dpy, False);
        auto more = drain();
        out.insert(out.end(), more.begin(), more.end());
        return out;
    }

    static void send(std::vector<uint32_t> codes, bool down) {
        keys_chord c{codes.data(), codes.size(), 0, "test"};
        if (down) keys_send_chord_down(&c);
        else keys_send_chord_up(&c);
    }

    static bool any_key_down() {
        char keys[32];
        XQueryKeymap(dpy, keys);
        for (char k : keys)
            if (k) return true;
        return false;
    }

    // F8 pressed by the key output and held by the user as well.
    static void hold_f8_with_the_user() {
        send({0x77}, true);
        user_key(74, true);
        std::vector<Seen> got = collect(1);
        ASSERT_EQ(got, (std::vector<Seen>{{KeyPress, 74, 0}})) << describe(got);
    }

    // The user lets go of F8 and the engine tells the key output: the window sees one release.
    static void let_go_of_f8() {
        user_key(74, false);
        keys_user_let_go(0x77);
        std::vector<Seen> got = collect(1);
        ASSERT_EQ(got, (std::vector<Seen>{{KeyRelease, 74, 0}})) << describe(got);
    }

    // Once the synthetic copy of F8 is gone, the device route that did not open sends the next
    // press the synthetic way and it reaches the window; the switch back releases it.
    static void expect_f8_free_for_the_next_press() {
        const unsigned f8 = 74;
        send({0x77}, true);
        std::vector<Seen> got = collect(1);
        ASSERT_EQ(got, (std::vector<Seen>{{KeyPress, f8, 0}})) << describe(got);
        keys_input_method_args virt{MORVANE_INPUT_METHOD_VIRTUAL, nullptr};
        keys_set_input_method(&virt);
        got = collect(1);
        ASSERT_EQ(got, (std::vector<Seen>{{KeyRelease, f8, 0}})) << describe(got);
        EXPECT_FALSE(any_key_down());
    }
};
Display* KeysVirtual::dpy = nullptr;
Window KeysVirtual::win = 0;

TEST_F(KeysVirtual, KeysWithModifiers) {
    send({0xA2, 0xA0, 0x41}, true);  // LCTRL-LSHIFT-A
    send({0xA2, 0xA0, 0x41}, false);
    std::vector<Seen> got = collect(6);
    std::vector<Seen> want = {{KeyPress, 37, 0},   {KeyPress, 50, 0},   {KeyPress, 38, 0},
                              {KeyRelease, 37, 0}, {KeyRelease, 50, 0}, {KeyRelease, 38, 0}};
    ASSERT_EQ(got, want) << describe(got);
    EXPECT_EQ(got[2].state & (ControlMask | ShiftMask), (unsigned)(ControlMask | ShiftMask));
    EXPECT_FALSE(any_key_down());

    // The program recognises the echo of its own input, once per event.
    EXPECT_TRUE(synthetic_input_claim_own(SYNTHETIC_INPUT_KEY, 37, true));
    EXPECT_FALSE(synthetic_input_claim_own(SYNTHETIC_INPUT_KEY, 37, true));
    EXPECT_FALSE(synthetic_input_claim_own(SYNTHETIC_INPUT_KEY, 39, true));
    EXPECT_TRUE(synthetic_input_claim_own(SYNTHETIC_INPUT_KEY, 38, false));
}

TEST_F(KeysVirtual, NavigationKeysAreNotKeypadKeys) {
    send({0x25}, true);  // Left
    send({0x25}, false);
    send({0x2E, 0x24}, true);  // Delete, Home
    send({0x2E, 0x24}, false);
    send({0x64}, true);  // keypad 4 stays the keypad key
    send({0x64}, false);
    std::vector<Seen> got = collect(8);
    std::vector<Seen> want = {{KeyPress, 113, 0}, {KeyRelease, 113, 0}, {KeyPress, 119, 0}, {KeyPress, 110, 0},
                              {KeyRelease, 119, 0}, {KeyRelease, 110, 0}, {KeyPress, 83, 0}, {KeyRelease, 83, 0}};
    ASSERT_EQ(got, want) << describe(got);
}

TEST_F(KeysVirtual, MouseButtonsAreClicks) {
    send({0x01}, true);
    send({0x01}, false);
    send({0x02}, true);
    send({0x02}, false);
    std::vector<Seen> got = collect(4);
    std::vector<Seen> want = {{ButtonPress, 1, 0}, {ButtonRelease, 1, 0}, {ButtonPress, 3, 0}, {ButtonRelease, 3, 0}};
    ASSERT_EQ(got, want) << describe(got);
    EXPECT_TRUE(synthetic_input_claim_own(SYNTHETIC_INPUT_MOUSE_BUTTON, 3, false));
}

TEST_F(KeysVirtual, RouteSwitchReleasesHeldKeys) {
    send({0xA0, 0x42}, true);  // LSHIFT-B held
    std::vector<Seen> got = collect(2);
    ASSERT_EQ(got, (std::vector<Seen>{{KeyPress, 50, 0}, {KeyPress, 56, 0}})) << describe(got);
    EXPECT_TRUE(any_key_down());

    // To a device route that does not open: the held keys are released first, last pressed first.
    keys_input_method_args dorvik{MORVANE_INPUT_METHOD_DORVIK, "/nonexistent/ttyACM9"};
    keys_set_input_method(&dorvik);
    got = collect(2);
    ASSERT_EQ(got, (std::vector<Seen>{{KeyRelease, 56, 0}, {KeyRelease, 50, 0}})) << describe(got);
    EXPECT_FALSE(any_key_down());

    // The device did not open: presses go the synthetic way, and the switch back releases them.
    send({0x43}, true);
    got = collect(1);
    ASSERT_EQ(got, (std::vector<Seen>{{KeyPress, 54, 0}})) << describe(got);
    keys_input_method_args virt{MORVANE_INPUT_METHOD_VIRTUAL, nullptr};
    keys_set_input_method(&virt);
    got = collect(1);
    ASSERT_EQ(got, (std::vector<Seen>{{KeyRelease, 54, 0}})) << describe(got);
    EXPECT_FALSE(any_key_down());
}

// X keeps one down bit per key: a switch's release of a key the user holds as well would let
// the user's key up. It stays down until the user lets go; the engine then tells the key output,
// which lets go of the XTEST device's own hold of it (the user's release does not clear it, and
// the server would drop the key's next synthetic press).
TEST_F(KeysVirtual, ARouteSwitchLetsUpNoKeyTheUserHolds) {
    const unsigned f8 = 74, b = 56;
    send({0x77, 0x42}, true);  // F8 and B held
    user_key(f8, true);  // the user holds F8 too
    std::vector<Seen> got = collect(2);
    ASSERT_EQ(got, (std::vector<Seen>{{KeyPress, f8, 0}, {KeyPress, b, 0}})) << describe(got);

    keys_input_method_args dorvik{MORVANE_INPUT_METHOD_DORVIK, "/nonexistent/ttyACM9"};
    keys_set_input_method(&dorvik);
    got = collect(1);
    ASSERT_EQ(got, (std::vector<Seen>{{KeyRelease, b, 0}})) << describe(got);
    EXPECT_TRUE(window.keycode_down(f8));

    ASSERT_NO_FATAL_FAILURE(let_go_of_f8());
    ASSERT_NO_FATAL_FAILURE(expect_f8_free_for_the_next_press());
}

// The engine hears of the user's let-go a little after it: a press again in between is the user's,
// and the release of the synthetic copy must not take it up. The copy goes at the next let-go.
TEST_F(KeysVirtual, ALetGoHeardAfterTheUserPressedAgainLeavesTheKeyDown) {
    const unsigned f8 = 74;
    ASSERT_NO_FATAL_FAILURE(hold_f8_with_the_user());
    keys_input_method_args dorvik{MORVANE_INPUT_METHOD_DORVIK, "/nonexistent/ttyACM9"};
    keys_set_input_method(&dorvik);  // leaves F8 to the user

    user_key(f8, false);
    user_key(f8, true);
    std::vector<Seen> got = collect(2);
    ASSERT_EQ(got, (std::vector<Seen>{{KeyRelease, f8, 0}, {KeyPress, f8, 0}})) << describe(got);
    keys_user_let_go(0x77);  // the first let-go, heard late
    got = collect(0);
    EXPECT_EQ(got, std::vector<Seen>{}) << "the user's second press was let up: " << describe(got);
    EXPECT_TRUE(window.keycode_down(f8));

    ASSERT_NO_FATAL_FAILURE(let_go_of_f8());
    ASSERT_NO_FATAL_FAILURE(expect_f8_free_for_the_next_press());
}

// A route switch runs on the engine's thread: what the user holds it reads from the hook thread's
// table, and asks the server nothing. Another client's server grab (a window manager's move, a
// screenshot tool) keeps every other client's requests waiting; the switch must not wait for its
// end.
TEST_F(KeysVirtual, ARouteSwitchWaitsForNoServerGrab) {
    const unsigned f8 = 74;
    ASSERT_NO_FATAL_FAILURE(hold_f8_with_the_user());  // the switch leaves it down and sends nothing

    Display* grabber = XOpenDisplay(nullptr);
    ASSERT_NE(grabber, nullptr);
    XGrabServer(grabber);
    XSync(grabber, False);
    std::atomic<bool> switched{false};
    std::thread engine([&] {
        keys_input_method_args dorvik{MORVANE_INPUT_METHOD_DORVIK, "/nonexistent/ttyACM9"};
        keys_set_input_method(&dorvik);
        switched = true;
    });
    for (int i = 0; i < 300 && !switched; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool switched_while_grabbed = switched;
    XUngrabServer(grabber);
    XCloseDisplay(grabber);
    engine.join();
    EXPECT_TRUE(switched_while_grabbed) << "the route switch waited for another client's server grab";
    EXPECT_TRUE(window.keycode_down(f8));

    let_go_of_f8();
    keys_input_method_args virt{MORVANE_INPUT_METHOD_VIRTUAL, nullptr};
    keys_set_input_method(&virt);
    EXPECT_FALSE(any_key_down());
}

// The generic modifiers as a hotkey may carry them (converted old settings, an IPC client): each
// goes out as its left-hand key, and the user's right-hand one is another key.
struct generic_modifier {
    uint32_t generic, right;
    KeySym left_sym, right_sym;
};
const generic_modifier k_generic_modifiers[] = {
    {0x11, 0xA3, XK_Control_L, XK_Control_R}, {0x10, 0xA1, XK_Shift_L, XK_Shift_R}, {0x12, 0xA5, XK_Alt_L, XK_Alt_R}};

// Speech holds a chord of a generic modifier and F8; the user taps the other side's modifier. Its
// let-go reaches the window (the user's own key), and the engine tells the key output: that takes
// up no copy of the left-hand key the chord went out as.
TEST_F(KeysVirtual, ALetGoOfTheOtherSidesModifierLeavesTheChordDown) {
    const unsigned f8 = XKeysymToKeycode(dpy, XK_F8);
    for (const generic_modifier& m : k_generic_modifiers) {
        SCOPED_TRACE(m.generic);
        const unsigned left = XKeysymToKeycode(dpy, m.left_sym), right = XKeysymToKeycode(dpy, m.right_sym);
        send({m.generic, 0x77}, true);
        std::vector<Seen> got = collect(2);
        ASSERT_EQ(got, (std::vector<Seen>{{KeyPress, left, 0}, {KeyPress, f8, 0}})) << describe(got);
        for (int tap = 0; tap < 3; tap++) {
            user_key(right, true);
            user_key(right, false);
            keys_user_let_go(m.right);
            got = collect(2);
            EXPECT_EQ(got, (std::vector<Seen>{{KeyPress, right, 0}, {KeyRelease, right, 0}})) << describe(got);
            EXPECT_TRUE(window.keycode_down(left));
        }
        send({m.generic, 0x77}, false);
        got = collect(2);
        EXPECT_EQ(got, (std::vector<Seen>{{KeyRelease, left, 0}, {KeyRelease, f8, 0}})) << describe(got);
        EXPECT_FALSE(any_key_down());
    }
}

// A route switch while the user holds the other side's modifier lets the generic one up: it is not
// the user's key.
TEST_F(KeysVirtual, ARouteSwitchLetsTheGenericModifierUpWhileTheUserHoldsTheOtherSide) {
    for (const generic_modifier& m : k_generic_modifiers) {
        SCOPED_TRACE(m.generic);
        const unsigned left = XKeysymToKeycode(dpy, m.left_sym), right = XKeysymToKeycode(dpy, m.right_sym);
        send({m.generic}, true);
        user_key(right, true);
        std::vector<Seen> got = collect(2);
        ASSERT_EQ(got, (std::vector<Seen>{{KeyPress, left, 0}, {KeyPress, right, 0}})) << describe(got);
        keys_input_method_args dorvik{MORVANE_INPUT_METHOD_DORVIK, "/nonexistent/ttyACM9"};
        keys_set_input_method(&dorvik);
        got = collect(1);
        EXPECT_EQ(got, (std::vector<Seen>{{KeyRelease, left, 0}})) << describe(got);
        EXPECT_TRUE(window.keycode_down(right));
        user_key(right, false);
        keys_user_let_go(m.right);
        got = collect(1);
        EXPECT_EQ(got, (std::vector<Seen>{{KeyRelease, right, 0}})) << describe(got);
        keys_input_method_args virt{MORVANE_INPUT_METHOD_VIRTUAL, nullptr};
        keys_set_input_method(&virt);
        EXPECT_FALSE(any_key_down());
    }
}

// On a device route the engine's release of a generic modifier also lets its left-hand key up in
// X where synthetic input holds it there (the grab's copy of a held-back release, the synthetic
// route's key from before a switch: here another connection's XTest press), whatever the user
// holds of the right-hand one; and it leaves alone the key the user holds.
TEST_F(KeysVirtual, ADeviceRouteReleaseOfAGenericModifierLetsUpOnlyItsOwnKey) {
    faker_route route;
    ASSERT_TRUE(route.ok());
    for (const generic_modifier& m : k_generic_modifiers) {
        SCOPED_TRACE(m.generic);
        const unsigned left = XKeysymToKeycode(dpy, m.left_sym), right = XKeysymToKeycode(dpy, m.right_sym);
        for (bool user_holds_left : {false, true}) {
            SCOPED_TRACE(user_holds_left ? "the user holds the left-hand key" : "the user holds the right-hand key");
            const unsigned users = user_holds_left ? left : right;
            async_key_state_feed_end();  // the next user_key reads the keyboard afresh
            window.synthetic_key(left, true);
            user_key(users, true);
            std::vector<Seen> got = collect(user_holds_left ? 1 : 2);
            send({m.generic}, true);
            send({m.generic}, false);
            got = collect(user_holds_left ? 0 : 1);
            if (user_holds_left) {
                EXPECT_EQ(got, std::vector<Seen>{}) << "the user's key was let up: " << describe(got);
            } else {
                EXPECT_EQ(got, (std::vector<Seen>{{KeyRelease, left, 0}})) << describe(got);
            }
            EXPECT_TRUE(window.keycode_down(users));
            user_key(users, false);
            window.synthetic_key(left, false);
            collect(1);
            EXPECT_FALSE(any_key_down());
        }
    }
}

TEST_F(KeysVirtual, DeinitReleasesHeldKeys) {
    send({0xA2, 0x44}, true);  // LCTRL-D held
    std::vector<Seen> got = collect(2);
    ASSERT_EQ(got, (std::vector<Seen>{{KeyPress, 37, 0}, {KeyPress, 40, 0}})) << describe(got);
    keys_deinit();
    got = collect(2);
    keys_init();
    ASSERT_EQ(got, (std::vector<Seen>{{KeyRelease, 40, 0}, {KeyRelease, 37, 0}})) << describe(got);
    EXPECT_FALSE(any_key_down());
}

TEST_F(KeysVirtual, SwitchReleasesEveryHeldKey) {
    std::vector<uint32_t> codes;
    for (uint32_t vk = 0x41; vk <= 0x5A; vk++) codes.push_back(vk);  // letters
    for (uint32_t vk = 0x30; vk <= 0x39; vk++) codes.push_back(vk);  // digits
    for (uint32_t vk = 0x60; vk <= 0x69; vk++) codes.push_back(vk);  // keypad digits
    for (uint32_t vk = 0x74; vk <= 0x7B; vk++) codes.push_back(vk);  // F5 to F12
    for (uint32_t vk : {0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF, 0xC0, 0xDB, 0xDC, 0xDD, 0xDE}) codes.push_back(vk);
    ASSERT_GT(codes.size(), 64u);
    for (size_t i = 0; i < codes.size(); i += 5)
        send(std::vector<uint32_t>(codes.begin() + (ptrdiff_t)i, codes.begin() + (ptrdiff_t)std::min(i + 5, codes.size())),
             true);
    std::vector<Seen> got = collect(codes.size());
    ASSERT_EQ(got.size(), codes.size()) << describe(got);

    keys_input_method_args dorvik{MORVANE_INPUT_METHOD_DORVIK, "/nonexistent/ttyACM9"};
    keys_set_input_method(&dorvik);
    keys_input_method_args virt{MORVANE_INPUT_METHOD_VIRTUAL, nullptr};
    keys_set_input_method(&virt);
    got = collect(codes.size());
    EXPECT_EQ(got.size(), codes.size()) << describe(got);
    EXPECT_FALSE(any_key_down());
}

// A key goes up on the keycode it went down on, even when the keyboard map moved its letter in
// between: on every release path (release, route switch, deinit).
TEST_F(KeysVirtual, ReleaseUsesThePressedKeycodeAfterAKeymapChange) {
    const KeyCode a = 38, q = 24;  // the keys of 'a' and 'q' in the test display's map
    int per = 0;
    KeySym* saved_a = XGetKeyboardMapping(dpy, a, 1, &per);
    KeySym* saved_q = XGetKeyboardMapping(dpy, q, 1, &per);
    ASSERT_TRUE(saved_a && saved_q);
    // Swaps the letters of the two keys (or puts them back); another key then goes through the
    // synthetic connection, which thereby reads the new map.
    auto remap = [&](bool swapped) {
        XChangeKeyboardMapping(dpy, a, per, swapped ? saved_q : saved_a, 1);
        XChangeKeyboardMapping(dpy, q, per, swapped ? saved_a : saved_q, 1);
        XSync(dpy, False);
        send({0x74}, true);
        send({0x74}, false);
        collect(2);
    };
    keys_input_method_args virt{MORVANE_INPUT_METHOD_VIRTUAL, nullptr};
    keys_input_method_args dorvik{MORVANE_INPUT_METHOD_DORVIK, "/nonexistent/ttyACM9"};
    const char* paths[] = {"release", "route switch", "deinit"};
    for (int path = 0; path < 3; path++) {
        SCOPED_TRACE(paths[path]);
        send({0x41}, true);
        std::vector<Seen> got = collect(1);
        ASSERT_EQ(got, (std::vector<Seen>{{KeyPress, a, 0}})) << describe(got);
        remap(true);
        if (path == 0) send({0x41}, false);
        if (path == 1) keys_set_input_method(&dorvik);
        if (path == 2) keys_deinit();
        got = collect(1);
        EXPECT_EQ(got, (std::vector<Seen>{{KeyRelease, a, 0}})) << describe(got);
        EXPECT_FALSE(any_key_down());
        // Whatever went wrong, nothing stays down for the next case.
        for (KeyCode kc : {a, q}) XTestFakeKeyEvent(dpy, kc, False, CurrentTime);
        if (path == 2) keys_init();
        keys_set_input_method(&virt);
        remap(false);
    }
    XFree(saved_a);
    XFree(saved_q);
}

// The server keeps XTest keys down after their client is gone: closing the connection releases
// what it still holds.
TEST_F(KeysVirtual, ClosingTheConnectionReleasesHeldKeys) {
    synthetic_input down[] = {{SYNTHETIC_INPUT_KEY, 0x42, false, false}, {SYNTHETIC_INPUT_MOUSE_BUTTON, 0x02, false, false}};
    ASSERT_EQ(synthetic_input_send(down, 2), 2u);
    std::vector<Seen> got = collect(2);
    ASSERT_EQ(got, (std::vector<Seen>{{KeyPress, 56, 0}, {ButtonPress, 3, 0}})) << describe(got);
    synthetic_input_deinit();
    got = collect(2);
    EXPECT_EQ(got, (std::vector<Seen>{{ButtonRelease, 3, 0}, {KeyRelease, 56, 0}})) << describe(got);
    EXPECT_FALSE(any_key_down());
}

// The record of injected input keeps at most the newest 1024 events when nobody claims them.
TEST_F(KeysVirtual, OwnInputRecordIsBounded) {
    synthetic_input_deinit();  // forgets what earlier tests left unclaimed
    ASSERT_EQ(synthetic_input_pending_own(), 0u);
    std::vector<synthetic_input> events;
    for (int i = 0; i < 600; i++) {
        events.push_back(synthetic_input{SYNTHETIC_INPUT_KEY, 0xA0, false, false});
        events.push_back(synthetic_input{SYNTHETIC_INPUT_KEY, 0xA0, false, true});
    }
    EXPECT_EQ(synthetic_input_send(events.data(), events.size()), events.size());
    EXPECT_EQ(synthetic_input_pending_own(), 1024u);
    std::vector<Seen> got = collect(events.size());
    EXPECT_EQ(got.size(), events.size());
    EXPECT_FALSE(any_key_down());
}

}  // namespace
