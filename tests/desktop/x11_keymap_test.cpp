// Key code <-> keysym <-> keycode map against the test display's keyboard map (evdev keycodes).
#include <gtest/gtest.h>

#include <cstdint>

#include "platform/x11_keymap.h"
// Xlib after the project's headers.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace {

// Checks the conversions between key codes (with an extended flag), X keysyms, X keycodes and
// mouse buttons. Only the keycode test uses a display: its fixture opens the default one for each
// test and closes it afterwards, because keycodes come from the test server's keyboard map. Each
// table entry is converted forward and, where the table gives a back value, converted back. That
// back value may differ from the starting code, as a generic modifier reads back as its left side.
// Inputs that must fail are checked after each table.
struct KeymapDisplay : ::testing::Test {
    Display* dpy = nullptr;
    void SetUp() override {
        dpy = XOpenDisplay(nullptr);
        // A fatal failure here skips the test body, but TearDown still runs, so it checks for null
        // before closing.
        ASSERT_NE(dpy, nullptr);
    }
    void TearDown() override {
        if (dpy) XCloseDisplay(dpy);
    }
};

// These calls take no display, so their results cannot depend on the server's keyboard map.
TEST(X11Keymap, KeysymsOfKeyCodes) {
    struct Case {
        uint16_t vk;
        bool extended;
        uint32_t keysym;
    } cases[] = {
        {0x41, false, XK_a},       {0x5A, false, XK_z},         {0x30, false, XK_0},
        {0x25, true, XK_Left},     {0x25, false, XK_KP_Left},   {0x2E, true, XK_Delete},
        {0x0D, false, XK_Return},  {0x0D, true, XK_KP_Enter},   {0x11, false, XK_Control_L},
        {0x11, true, XK_Control_R}, {0xA3, false, XK_Control_R}, {0xA5, true, XK_Alt_R},
        {0x60, false, XK_KP_0},    {0x6F, true, XK_KP_Divide},  {0x87, false, XK_F24},
        {0x2C, true, XK_Print},    {0x41, true, XK_a},          {0xE2, false, XK_less},
    };
    // The extended flag picks between keys that share a code: 0x25 gives XK_Left when extended and
    // XK_KP_Left when not. Some codes ignore the flag, such as 0x41, which gives XK_a either way.
    for (const Case& c : cases) {
        uint32_t ks = 0;
        // ASSERT stops at the first code with no keysym, and the code is printed in hex.
        ASSERT_TRUE(x11_keymap_vk_to_keysym(c.vk, c.extended, &ks)) << std::hex << c.vk;
        EXPECT_EQ(ks, c.keysym) << std::hex << c.vk << " ext " << c.extended;
    }
    uint32_t ks = 0;
    EXPECT_FALSE(x11_keymap_vk_to_keysym(0x07, false, &ks));
    EXPECT_FALSE(x11_keymap_vk_to_keysym(0x01, false, &ks));  // mouse buttons have none

    struct Back {
        uint32_t keysym;
        uint16_t vk;
        bool extended;
    } back[] = {
        {XK_Shift_L, 0xA0, false}, {XK_Shift_R, 0xA1, false}, {XK_Control_R, 0xA3, true},
        {XK_Alt_R, 0xA5, true},    {XK_ISO_Level3_Shift, 0xA5, true}, {XK_Left, 0x25, true},
        {XK_KP_Left, 0x25, false}, {XK_A, 0x41, false},       {XK_KP_7, 0x67, false},
        {XK_KP_Enter, 0x0D, true}, {XK_F13, 0x7C, false},
    };
    // The reverse direction is many-to-one: both XK_Alt_R and XK_ISO_Level3_Shift give 0xA5
    // extended, and the uppercase XK_A gives 0x41.
    for (const Back& b : back) {
        uint16_t vk = 0;
        bool ext = false;
        ASSERT_TRUE(x11_keymap_keysym_to_vk(b.keysym, &vk, &ext)) << std::hex << b.keysym;
        EXPECT_EQ(vk, b.vk) << std::hex << b.keysym;
        EXPECT_EQ(ext, b.extended) << std::hex << b.keysym;
    }
}

TEST_F(KeymapDisplay, KeycodesOfKeyCodesAndBack) {
    struct Case {
        uint16_t vk;
        bool extended;
        unsigned keycode;  // evdev keycode of the test server's map
        uint16_t back_vk;
        bool back_extended;
    } cases[] = {
        {0x41, false, 38, 0x41, false},   // A
        {0x25, true, 113, 0x25, true},    // Left
        {0x25, false, 83, 0x64, false},   // keypad 4 (reads back as NUMPAD4)
        {0x64, false, 83, 0x64, false},
        {0x24, true, 110, 0x24, true},    // Home
        {0x0D, false, 36, 0x0D, false},
        {0x0D, true, 104, 0x0D, true},    // keypad Enter
        {0x11, false, 37, 0xA2, false},   // Ctrl reads back as left Ctrl
        {0x11, true, 105, 0xA3, true},
        {0xA3, true, 105, 0xA3, true},
        {0xA0, false, 50, 0xA0, false},
        {0xA1, false, 62, 0xA1, false},
        {0xA5, true, 108, 0xA5, true},
        {0x5B, true, 133, 0x5B, true},
        {0x6E, false, 91, 0x6E, false},   // keypad decimal: the keypad key, not KP comma
        {0x6F, true, 106, 0x6F, true},
        {0x2C, true, 107, 0x2C, true},    // Print Screen
        {0x13, false, 127, 0x13, false},  // Pause
        {0x7C, false, 191, 0x7C, false},  // F13: no keysym in the map, position fallback
        {0x87, false, 202, 0x87, false},  // F24
        {0xAD, true, 121, 0xAD, true},    // volume mute
    };
    // The back conversion starts from the table's keycode, not from the forward result, so a wrong
    // forward value cannot hide a back error. For example, 0x25 unextended gives 83, which reads
    // back as 0x64.
    for (const Case& c : cases) {
        unsigned keycode = 0;
        ASSERT_TRUE(x11_keymap_vk_to_keycode(dpy, c.vk, c.extended, &keycode)) << std::hex << c.vk;
        EXPECT_EQ(keycode, c.keycode) << std::hex << c.vk << " ext " << c.extended;
        uint16_t vk = 0;
        bool ext = false;
        ASSERT_TRUE(x11_keymap_keycode_to_vk(dpy, c.keycode, &vk, &ext)) << c.keycode;
        EXPECT_EQ(vk, c.back_vk) << c.keycode;
        EXPECT_EQ(ext, c.back_extended) << c.keycode;
    }
    unsigned keycode = 0;
    EXPECT_FALSE(x11_keymap_vk_to_keycode(dpy, 0x07, false, &keycode));
    // A null display must give false.
    EXPECT_FALSE(x11_keymap_vk_to_keycode(nullptr, 0x41, false, &keycode));
    uint16_t vk = 0;
    bool ext = false;
    // X keycodes lie in 8..255, so both 300 and 3 are out of range.
    EXPECT_FALSE(x11_keymap_keycode_to_vk(dpy, 300, &vk, &ext));
    EXPECT_FALSE(x11_keymap_keycode_to_vk(dpy, 3, &vk, &ext));
}

TEST(X11Keymap, MouseButtons) {
    const uint16_t vks[] = {0x01, 0x02, 0x04, 0x05, 0x06};
    // The button order is not ascending: 0x02 maps to button 3 and 0x04 maps to button 2.
    const unsigned buttons[] = {1, 3, 2, 8, 9};
    for (int i = 0; i < 5; i++) {
        unsigned b = 0;
        uint16_t vk = 0;
        EXPECT_TRUE(x11_keymap_vk_is_mouse_button(vks[i]));
        ASSERT_TRUE(x11_keymap_vk_to_button(vks[i], &b));
        EXPECT_EQ(b, buttons[i]);
        ASSERT_TRUE(x11_keymap_button_to_vk(buttons[i], &vk));
        EXPECT_EQ(vk, vks[i]);
    }
    unsigned b = 0;
    uint16_t vk = 0;
    EXPECT_FALSE(x11_keymap_vk_is_mouse_button(0x03));
    EXPECT_FALSE(x11_keymap_vk_to_button(0x41, &b));
    // Button 4 is the wheel and has no code, and 0x03 is not taken as a mouse button.
    EXPECT_FALSE(x11_keymap_button_to_vk(4, &vk));  // wheel
}

TEST(X11Keymap, SidesOfGenericModifiers) {
    const struct {
        uint16_t vk, left, right;
    } generic[] = {{0x10, 0xA0, 0xA1}, {0x11, 0xA2, 0xA3}, {0x12, 0xA4, 0xA5}};
    for (const auto& g : generic) {
        uint16_t left = 0, right = 0;
        ASSERT_TRUE(x11_keymap_vk_sides(g.vk, &left, &right));
        EXPECT_EQ(left, g.left);
        EXPECT_EQ(right, g.right);
    }
    uint16_t left = 0, right = 0;
    // Codes that are already sided (0xA0, 0xA3) have no sides, and neither do codes that are not
    // modifiers.
    for (uint16_t vk : {0x0F, 0x13, 0xA0, 0xA3, 0x77}) EXPECT_FALSE(x11_keymap_vk_sides(vk, &left, &right)) << vk;
}

}  // namespace
