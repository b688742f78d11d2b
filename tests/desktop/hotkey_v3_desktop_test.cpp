// hotkey_v3_is_pressed against the X server's real key and button state, with keys and mouse
// buttons held through XTest.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>

#include "foundation/hotkey_v3.h"
#include "platform/async_key_state.h"
#include "tests/support/hotkeys.h"

// Xlib defines None and Bool as macros: include it after the others.
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

class HotkeyV3Desktop : public testing::Test {
protected:
    void SetUp() override {
        dpy = XOpenDisplay(nullptr);
        ASSERT_NE(dpy, nullptr);
        int ev, err, major, minor;
        ASSERT_TRUE(XTestQueryExtension(dpy, &ev, &err, &major, &minor));
    }
    void TearDown() override {
        // Release everything a failed test may have left held.
        for (unsigned kc : held_keys) XTestFakeKeyEvent(dpy, kc, False, CurrentTime);
        for (unsigned b : held_buttons) XTestFakeButtonEvent(dpy, b, False, CurrentTime);
        XSync(dpy, False);
        XCloseDisplay(dpy);
        async_key_state_deinit();
    }

    void key(KeySym sym, bool down) {
        KeyCode kc = XKeysymToKeycode(dpy, sym);
        ASSERT_NE(kc, 0) << sym;
        XTestFakeKeyEvent(dpy, kc, down, CurrentTime);
        XSync(dpy, False);
        if (down) held_keys.push_back(kc);
    }
    void button(unsigned b, bool down) {
        XTestFakeButtonEvent(dpy, b, down, CurrentTime);
        XSync(dpy, False);
        if (down) held_buttons.push_back(b);
    }

    Display* dpy = nullptr;
    std::vector<unsigned> held_keys, held_buttons;
};

TEST_F(HotkeyV3Desktop, KeysHeldAndReleased) {
    morvane_hotkey_t h = make({VK_LCTRL, VK_F12});
    EXPECT_FALSE(hotkey_v3_is_pressed(&h));
    key(XK_Control_L, true);
    EXPECT_FALSE(hotkey_v3_is_pressed(&h));  // F12 still up
    key(XK_F12, true);
    EXPECT_TRUE(hotkey_v3_is_pressed(&h));
    key(XK_F12, false);
    EXPECT_FALSE(hotkey_v3_is_pressed(&h));
    key(XK_Control_L, false);
    EXPECT_FALSE(hotkey_v3_is_pressed(&h));
}

TEST_F(HotkeyV3Desktop, GenericModifiersAcceptEitherSide) {
    morvane_hotkey_t ctrl = make({VK_CTRL}), lctrl = make({VK_LCTRL}), rctrl = make({VK_RCTRL});
    key(XK_Control_R, true);
    EXPECT_TRUE(hotkey_v3_is_pressed(&ctrl));
    EXPECT_TRUE(hotkey_v3_is_pressed(&rctrl));
    EXPECT_FALSE(hotkey_v3_is_pressed(&lctrl));
    key(XK_Control_R, false);
    EXPECT_FALSE(hotkey_v3_is_pressed(&ctrl));

    morvane_hotkey_t shift_a = make({VK_SHIFT, VK_A}), lshift = make({VK_LSHIFT});
    key(XK_Shift_L, true);
    key(XK_a, true);
    EXPECT_TRUE(hotkey_v3_is_pressed(&shift_a));
    EXPECT_TRUE(hotkey_v3_is_pressed(&lshift));
    key(XK_a, false);
    key(XK_Shift_L, false);
    EXPECT_FALSE(hotkey_v3_is_pressed(&shift_a));
}

TEST_F(HotkeyV3Desktop, EnterOnEitherKey) {
    // Enter and keypad Enter share one code.
    morvane_hotkey_t enter = make({VK_RETURN});
    key(XK_KP_Enter, true);
    EXPECT_TRUE(hotkey_v3_is_pressed(&enter));
    key(XK_KP_Enter, false);
    EXPECT_FALSE(hotkey_v3_is_pressed(&enter));
    key(XK_Return, true);
    EXPECT_TRUE(hotkey_v3_is_pressed(&enter));
    key(XK_Return, false);
}

TEST_F(HotkeyV3Desktop, MouseButtonsHeldAndReleased) {
    morvane_hotkey_t left = make({VK_LBUTTON}), right = make({VK_RBUTTON}), middle = make({VK_MBUTTON});
    morvane_hotkey_t ctrl_left = make({VK_LCTRL, VK_LBUTTON});
    EXPECT_FALSE(hotkey_v3_is_pressed(&left));
    button(1, true);
    EXPECT_TRUE(hotkey_v3_is_pressed(&left));
    EXPECT_FALSE(hotkey_v3_is_pressed(&right));
    EXPECT_FALSE(hotkey_v3_is_pressed(&middle));
    EXPECT_FALSE(hotkey_v3_is_pressed(&ctrl_left));
    key(XK_Control_L, true);
    EXPECT_TRUE(hotkey_v3_is_pressed(&ctrl_left));
    button(1, false);
    EXPECT_FALSE(hotkey_v3_is_pressed(&left));
    EXPECT_FALSE(hotkey_v3_is_pressed(&ctrl_left));
    key(XK_Control_L, false);

    button(3, true);  // X's button 3 is the right button
    EXPECT_TRUE(hotkey_v3_is_pressed(&right));
    button(3, false);
    button(2, true);
    EXPECT_TRUE(hotkey_v3_is_pressed(&middle));
    button(2, false);
    EXPECT_FALSE(hotkey_v3_is_pressed(&middle));

    // Back and forward are X buttons 8 and 9, beyond the core pointer's button mask.
    morvane_hotkey_t back = make({VK_XBUTTON1}), forward = make({VK_XBUTTON2});
    button(8, true);
    EXPECT_TRUE(hotkey_v3_is_pressed(&back));
    EXPECT_FALSE(hotkey_v3_is_pressed(&forward));
    button(8, false);
    EXPECT_FALSE(hotkey_v3_is_pressed(&back));
    button(9, true);
    EXPECT_TRUE(hotkey_v3_is_pressed(&forward));
    button(9, false);
    EXPECT_FALSE(hotkey_v3_is_pressed(&forward));
}

TEST_F(HotkeyV3Desktop, ControllerKeysAndCodesBeyondTheTable) {
    // No controller: a controller key is never held, whatever the keyboard does.
    key(XK_Control_L, true);
    morvane_hotkey_t pad = make({VK_LCTRL, 0x5800});
    EXPECT_FALSE(hotkey_v3_is_pressed(&pad));
    morvane_hotkey_t far = make({VK_LCTRL, 0x10000 + VK_LCTRL});
    EXPECT_FALSE(hotkey_v3_is_pressed(&far));
    key(XK_Control_L, false);
}

TEST_F(HotkeyV3Desktop, RightAltAsAltGr) {
    // Many keyboard layouts give the right Alt key only the AltGr keysym (no Alt_R anywhere);
    // the key is still RALT and ALT.
    int min_kc = 0, max_kc = 0, per = 0;
    XDisplayKeycodes(dpy, &min_kc, &max_kc);
    KeySym* map = XGetKeyboardMapping(dpy, (KeyCode) min_kc, max_kc - min_kc + 1, &per);
    ASSERT_NE(map, nullptr);
    std::vector<KeySym> saved(map, map + (size_t) (max_kc - min_kc + 1) * per);
    XFree(map);
    std::vector<KeySym> altgr = saved;
    for (KeySym& sym : altgr) {
        if (sym == XK_Alt_R || sym == XK_Meta_R) sym = XK_ISO_Level3_Shift;
    }
    XChangeKeyboardMapping(dpy, min_kc, per, altgr.data(), max_kc - min_kc + 1);
    XSync(dpy, False);
    async_key_state_deinit();  // a fresh connection reads the new map

    morvane_hotkey_t ralt = make({VK_RALT}), alt = make({VK_ALT});
    unsigned right_alt = 108;  // evdev position of the right Alt key
    XTestFakeKeyEvent(dpy, right_alt, True, CurrentTime);
    XSync(dpy, False);
    held_keys.push_back(right_alt);
    bool ralt_down = hotkey_v3_is_pressed(&ralt), alt_down = hotkey_v3_is_pressed(&alt);
    XTestFakeKeyEvent(dpy, right_alt, False, CurrentTime);
    XChangeKeyboardMapping(dpy, min_kc, per, saved.data(), max_kc - min_kc + 1);
    XSync(dpy, False);
    EXPECT_TRUE(ralt_down);
    EXPECT_TRUE(alt_down);
}

}  // namespace
