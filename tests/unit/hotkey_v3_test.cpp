// The hotkey model: canonical order, text, equality, edits and tests against key-state tables.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/strxcpy.h"
#include "foundation/hotkey_v3.h"
#include "tests/support/hotkeys.h"

namespace {

// Renders through a 256-byte buffer and checks that the returned count equals the written length,
// so every text check also proves the count matches the whole string when nothing is cut.
std::string text(const morvane_hotkey_t& h) {
    char buf[256];
    size_t n = hotkey_v3_to_string(buf, sizeof buf, &h);
    EXPECT_EQ(n, strlen(buf));
    return buf;
}

// The GUID differs only in its first and last bytes. The first byte decides ordering in these
// tests. The last lets two ids share a first byte and a name yet stay different joysticks, as g0
// and g1 do.
morvane_joy_id_t joy_id(uint8_t first_byte, const char* name, uint8_t last_byte = 0) {
    morvane_joy_id_t id = MORVANE_JOY_ID_INIT_ZERO;
    id.guid[0] = first_byte;
    id.guid[15] = last_byte;
    strxcpy(id.name, name, (int32_t) sizeof id.name);
    return id;
}

morvane_joy_button_t button(morvane_joy_id_t id, uint32_t index) {
    morvane_joy_button_t b = MORVANE_JOY_BUTTON_INIT_ZERO;
    b.has_joy_id = true;
    b.joy_id = id;
    b.button_index = index;
    return b;
}

morvane_joy_pov_t pov(morvane_joy_id_t id, uint32_t hat, morvane_hat_direction_t dir) {
    morvane_joy_pov_t p = MORVANE_JOY_POV_INIT_ZERO;
    p.has_joy_id = true;
    p.joy_id = id;
    p.hat_index = hat;
    p.direction = dir;
    return p;
}

bool add_button(morvane_hotkey_t* h, morvane_joy_button_t b) { return hotkey_v3_add_joy_button(h, &b); }
bool has_button(const morvane_hotkey_t* h, morvane_joy_button_t b) { return hotkey_v3_contains_joy_button(h, &b); }
bool add_pov(morvane_hotkey_t* h, morvane_joy_pov_t p) { return hotkey_v3_add_joy_pov(h, &p); }

// Starts all zero. PressedInTable shows any nonzero byte, 1 or 0x80, counts as down.
struct KeyTable {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(HOTKEY_KEY_STATE_TABLE_SIZE, 0);
    const uint8_t* data() const { return bytes.data(); }
};

// A table with every byte set still leaves the empty hotkey unpressed. An empty hotkey shares no
// key with another in either argument order, and two empty hotkeys compare equal.
TEST(HotkeyV3, EmptyHotkey) {
    morvane_hotkey_t empty = MORVANE_HOTKEY_INIT_ZERO, other = MORVANE_HOTKEY_INIT_ZERO;
    morvane_hotkey_t a = make({VK_A});
    KeyTable table;
    table.bytes.assign(table.bytes.size(), 1);
    EXPECT_EQ(text(empty), "<Not Bound>");
    EXPECT_FALSE(hotkey_v3_is_pressed(&empty));
    EXPECT_FALSE(hotkey_v3_is_pressed_in(&empty, table.data()));
    EXPECT_TRUE(hotkey_v3_equals(&empty, &other));
    EXPECT_FALSE(hotkey_v3_shares_key(&empty, &a));
    EXPECT_FALSE(hotkey_v3_shares_key(&a, &empty));
}

// Keys are stored in a fixed order whatever the insertion order. In the rows, mouse comes before
// keyboard before controller, and F1 comes before F12. The hyphenated text follows that stored
// order.
TEST(HotkeyV3, CanonicalKeyOrderAndText) {
    struct {
        std::vector<uint32_t> added;
        std::vector<uint32_t> keys;
        const char* text;
    } cases[] = {
        {{VK_F12, VK_LCTRL}, {VK_LCTRL, VK_F12}, "LCTRL-F12"},
        {{VK_CTRL, VK_LSHIFT}, {VK_CTRL, VK_LSHIFT}, "CTRL-LSHIFT"},
        {{VK_SHIFT, VK_LCTRL}, {VK_LCTRL, VK_SHIFT}, "LCTRL-SHIFT"},
        {{VK_A, VK_LSHIFT, VK_LCTRL}, {VK_LCTRL, VK_LSHIFT, VK_A}, "LCTRL-LSHIFT-A"},
        {{VK_F12, VK_F1, VK_CTRL}, {VK_CTRL, VK_F1, VK_F12}, "CTRL-F1-F12"},
        {{VK_LWIN, VK_ALT, VK_RALT, VK_RCTRL}, {VK_RCTRL, VK_RALT, VK_ALT, VK_LWIN}, "RCTRL-RALT-ALT-LWIN"},
        {{PAD_A, 0x01, VK_A}, {0x01, VK_A, PAD_A}, "LEFTMOUSE-A-PAD_A"},
        // Triggers have no button bit: they are not controller keys, so the key table names them.
        {{PAD_LTRIGGER}, {PAD_LTRIGGER}, "unknown"},
        // Codes from files or IPC beyond 16 bits print as "unknown", never as a null name.
        {{0x10000, VK_A}, {VK_A, 0x10000}, "A-unknown"},
    };
    for (const auto& c : cases) {
        morvane_hotkey_t h = MORVANE_HOTKEY_INIT_ZERO;
        // Every add in these rows must succeed; a refused add would leave keys_of and the text
        // meaningless for the row.
        for (uint32_t k : c.added) ASSERT_TRUE(hotkey_v3_add(&h, k));
        EXPECT_EQ(keys_of(h), c.keys) << c.text;
        EXPECT_EQ(text(h), c.text);
    }
}

TEST(HotkeyV3, AddLimitsAndDuplicates) {
    morvane_hotkey_t h = make({0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A});
    morvane_hotkey_t before = h;
    // Ten keys fill the hotkey. The eleventh is refused, and the memcmp proves the record is
    // untouched byte for byte.
    EXPECT_FALSE(hotkey_v3_add(&h, 0x4B));  // eleventh
    EXPECT_EQ(memcmp(&h, &before, sizeof h), 0);

    morvane_hotkey_t g = make({VK_F12, VK_LCTRL});
    before = g;
    // A duplicate add reports success but changes nothing, so callers can add a key without
    // checking contains first.
    EXPECT_TRUE(hotkey_v3_add(&g, VK_F12));  // already there
    EXPECT_EQ(memcmp(&g, &before, sizeof g), 0);
}

TEST(HotkeyV3, SearchAndRemove) {
    morvane_hotkey_t h = make({VK_F12, VK_LCTRL, VK_A});
    EXPECT_TRUE(hotkey_v3_contains(&h, VK_A));
    EXPECT_FALSE(hotkey_v3_contains(&h, VK_F1));
    // index_of counts positions in the stored order. F12, added first, sits at 2 because LCTRL and
    // A sort ahead of it.
    EXPECT_EQ(hotkey_v3_index_of(&h, VK_LCTRL), 0);
    EXPECT_EQ(hotkey_v3_index_of(&h, VK_F12), 2);
    EXPECT_EQ(hotkey_v3_index_of(&h, VK_F1), -1);

    // A record not built by this module may hold a code twice: both go.
    morvane_hotkey_t raw = MORVANE_HOTKEY_INIT_ZERO;
    uint32_t raw_keys[] = {VK_F1, VK_A, VK_F2, VK_A, VK_F12};
    // The memcpy writes keys straight into the record, skipping the ordering and duplicate checks
    // of hotkey_v3_add, so A appears twice.
    memcpy(raw.keys, raw_keys, sizeof raw_keys);
    raw.keys_count = 5;
    // Removal drops every copy: F1, A, F2, A, F12 becomes F1, F2, F12 with the rest kept in place.
    hotkey_v3_remove(&raw, VK_A);
    EXPECT_EQ(keys_of(raw), (std::vector<uint32_t>{VK_F1, VK_F2, VK_F12}));
    // Removing a key that is absent leaves the count at 3 and needs no return value.
    hotkey_v3_remove(&raw, VK_LWIN);
    EXPECT_EQ(raw.keys_count, 3);

    morvane_hotkey_t other = make({VK_A, VK_F2});
    EXPECT_TRUE(hotkey_v3_shares_key(&h, &other));
    morvane_hotkey_t only_a = make({VK_A});
    EXPECT_FALSE(hotkey_v3_shares_key(&raw, &only_a));
}

// Buttons are matched by GUID and index and never by name. At most three are held, sorted by GUID,
// then by index. The text numbers buttons from one, so index 2 prints as Button 3.
TEST(HotkeyV3, JoystickButtons) {
    morvane_joy_id_t g1 = joy_id(1, "Pad"), g2 = joy_id(2, "Stick"), g0 = joy_id(1, "Pad", 0xFF);
    morvane_hotkey_t h = MORVANE_HOTKEY_INIT_ZERO;
    EXPECT_TRUE(add_button(&h, button(g2, 0)));
    EXPECT_TRUE(add_button(&h, button(g1, 5)));
    EXPECT_FALSE(add_button(&h, button(g1, 5)));  // same button again
    // The name does not make a different button.
    EXPECT_TRUE(has_button(&h, button(joy_id(1, "Renamed"), 5)));
    EXPECT_FALSE(has_button(&h, button(g1, 4)));
    EXPECT_TRUE(add_button(&h, button(g1, 2)));
    // g0 shares g1's first byte and name but not its last byte. It is refused because three
    // buttons already fill the list.
    EXPECT_FALSE(add_button(&h, button(g0, 0)));  // fourth
    ASSERT_EQ(h.joy_buttons_count, 3);
    // By GUID, then by index.
    EXPECT_EQ(h.joy_buttons[0].button_index, 2u);
    EXPECT_EQ(h.joy_buttons[1].button_index, 5u);
    EXPECT_EQ(h.joy_buttons[2].joy_id.guid[0], 2);
    EXPECT_EQ(text(h), "Button 3 (Pad)-Button 6 (Pad)-Button 1 (Stick)");
}

// Each joystick keeps one hat entry, so a second hat of the same joystick replaces the first.
// Entries from at most two joysticks fit.
TEST(HotkeyV3, JoystickHats) {
    morvane_joy_id_t g1 = joy_id(0x80, "One"), g2 = joy_id(0x10, "Two"), g3 = joy_id(0x20, "Three");
    morvane_hotkey_t h = MORVANE_HOTKEY_INIT_ZERO;
    EXPECT_TRUE(add_pov(&h, pov(g1, 0, MORVANE_HAT_DIRECTION_UP)));
    EXPECT_TRUE(add_pov(&h, pov(g1, 1, MORVANE_HAT_DIRECTION_LEFT)));  // replaces
    ASSERT_EQ(h.joy_povs_count, 1);
    EXPECT_EQ(h.joy_povs[0].hat_index, 1u);
    EXPECT_EQ(h.joy_povs[0].direction, MORVANE_HAT_DIRECTION_LEFT);

    EXPECT_TRUE(add_pov(&h, pov(g2, 0, MORVANE_HAT_DIRECTION_DOWN)));
    // g3 is a third joystick, so it is refused while two are held.
    EXPECT_FALSE(add_pov(&h, pov(g3, 0, MORVANE_HAT_DIRECTION_DOWN)));  // third joystick
    ASSERT_EQ(h.joy_povs_count, 2);
    // GUID bytes compare as unsigned, so 0x10 sorts before 0x80; a signed compare would put 0x80
    // first.
    EXPECT_EQ(h.joy_povs[0].joy_id.guid[0], 0x10);  // unsigned byte order: 0x10 before 0x80
    // A full list still takes a new hat of a joystick it holds.
    EXPECT_TRUE(add_pov(&h, pov(g1, 0, MORVANE_HAT_DIRECTION_RIGHT_DOWN)));
    EXPECT_EQ(text(h), "POV 1 DOWN (Two)-POV 1 RIGHTDOWN (One)");
}

TEST(HotkeyV3, TextExamples) {
    morvane_hotkey_t h = MORVANE_HOTKEY_INIT_ZERO;
    ASSERT_TRUE(add_button(&h, button(joy_id(3, "Wireless Controller"), 0)));
    EXPECT_EQ(text(h), "Button 1 (Wireless Controller)");

    morvane_hotkey_t k = make({VK_F12});
    ASSERT_TRUE(add_pov(&k, pov(joy_id(1, "Pad"), 0, MORVANE_HAT_DIRECTION_LEFT_UP)));
    // Keyboard keys print before joystick parts.
    EXPECT_EQ(text(k), "F12-POV 1 LEFTUP (Pad)");

    morvane_hotkey_t all = make({VK_LCTRL});
    ASSERT_TRUE(add_button(&all, button(joy_id(1, "J"), 9)));
    ASSERT_TRUE(add_pov(&all, pov(joy_id(1, "J"), 2, (morvane_hat_direction_t) 5)));
    // Button index 9 prints as Button 10 and hat 2 as POV 3. A direction value the text has no
    // name for prints as UNKNOWN instead of failing.
    EXPECT_EQ(text(all), "LCTRL-Button 10 (J)-POV 3 UNKNOWN (J)");
}

TEST(HotkeyV3, TextIsCutButCountsTheWhole) {
    morvane_hotkey_t h = make({VK_LCTRL, VK_F12});
    struct {
        size_t size;
        const char* text;
    } cases[] = {{1, ""}, {4, "LCT"}, {6, "LCTRL"}, {7, "LCTRL-"}, {9, "LCTRL-F1"}, {10, "LCTRL-F12"}};
    for (const auto& c : cases) {
        char buf[16];
        memset(buf, '#', sizeof buf);
        // The return is always the full length, 9 for LCTRL-F12, whatever the buffer size. At most
        // size minus one characters are written, plus a terminator: size 4 gives LCT and size 1
        // gives an empty string.
        EXPECT_EQ(hotkey_v3_to_string(buf, c.size, &h), 9u) << c.size;
        EXPECT_STREQ(buf, c.text) << c.size;
        // The byte at index size keeps its '#' fill, which proves nothing is written past the
        // given size.
        EXPECT_EQ(buf[c.size], '#') << "wrote past the buffer of " << c.size;
    }
    morvane_hotkey_t empty = MORVANE_HOTKEY_INIT_ZERO;
    char small[5];
    // <Not Bound> has 11 characters. With 5 bytes the text is cut to four characters, and the full
    // count is still returned.
    EXPECT_EQ(hotkey_v3_to_string(small, sizeof small, &empty), 11u);
    EXPECT_STREQ(small, "<Not");
}

TEST(HotkeyV3, Equality) {
    morvane_hotkey_t a = make({VK_A, VK_LCTRL, VK_F1}), b = make({VK_F1, VK_A, VK_LCTRL});
    EXPECT_TRUE(hotkey_v3_equals(&a, &b));
    EXPECT_TRUE(hotkey_v3_equals(&a, &a));
    // A null pointer on either side compares unequal, even against a real hotkey.
    EXPECT_FALSE(hotkey_v3_equals(&a, nullptr));
    EXPECT_FALSE(hotkey_v3_equals(nullptr, &a));
    morvane_hotkey_t fewer = make({VK_A, VK_LCTRL});
    EXPECT_FALSE(hotkey_v3_equals(&a, &fewer));

    morvane_hotkey_t j1 = MORVANE_HOTKEY_INIT_ZERO, j2 = MORVANE_HOTKEY_INIT_ZERO, j3 = MORVANE_HOTKEY_INIT_ZERO;
    ASSERT_TRUE(add_button(&j1, button(joy_id(1, "Pad"), 0)));
    ASSERT_TRUE(add_button(&j2, button(joy_id(1, "Pad 2"), 0)));
    ASSERT_TRUE(add_button(&j3, button(joy_id(1, "Pad"), 0)));
    // Unlike contains, equality also compares the joystick name, so Pad and Pad 2 with the same
    // GUID differ.
    EXPECT_FALSE(hotkey_v3_equals(&j1, &j2));  // the joystick's name counts here
    EXPECT_TRUE(hotkey_v3_equals(&j1, &j3));

    // The largest record still encodes.
    morvane_hotkey_t full = make({1, 2, 3, 4, 5, 6, 8, 9, 0x0C, 0x0D});
    const char* longest_name = "0123456789012345678901234567890";
    for (uint32_t i = 0; i < 3; i++) {
        ASSERT_TRUE(add_button(&full, button(joy_id(0xFF, longest_name), 0xFFFFFFF0 + i)));
    }
    for (uint8_t g = 0xFD; g < 0xFF; g++) {
        ASSERT_TRUE(add_pov(&full, pov(joy_id(g, longest_name), 0xFFFFFFFF, MORVANE_HAT_DIRECTION_LEFT_DOWN)));
    }
    ASSERT_EQ(full.joy_povs_count, 2);
    morvane_hotkey_t copy = full;
    EXPECT_TRUE(hotkey_v3_equals(&full, &copy));
}

TEST(HotkeyV3, PressedInTable) {
    KeyTable table;
    morvane_hotkey_t h = make({VK_LCTRL, VK_F12});
    EXPECT_FALSE(hotkey_v3_is_pressed_in(&h, table.data()));
    table.bytes[VK_LCTRL] = 1;
    EXPECT_FALSE(hotkey_v3_is_pressed_in(&h, table.data()));
    table.bytes[VK_F12] = 0x80;
    // Every key must be down: LCTRL alone fails, and adding F12 at 0x80 makes it pass.
    EXPECT_TRUE(hotkey_v3_is_pressed_in(&h, table.data()));

    // A table never holds controller keys.
    morvane_hotkey_t pad = make({PAD_A});
    table.bytes[PAD_A] = 1;
    // Controller keys are never read from the table, so a set byte at PAD_A does not press it.
    EXPECT_FALSE(hotkey_v3_is_pressed_in(&pad, table.data()));
    // Triggers are no controller keys: read from the table like any key.
    morvane_hotkey_t trigger = make({PAD_LTRIGGER});
    table.bytes[PAD_LTRIGGER] = 1;
    EXPECT_TRUE(hotkey_v3_is_pressed_in(&trigger, table.data()));

    // Codes beyond the table are never down (and never read past it).
    morvane_hotkey_t far = make({VK_LCTRL, 0x10000 + VK_F12});
    // 0x10000 plus F12 is not F12. Any code at or beyond the table size counts as up without
    // reading the table, up to 0xFFFFFFFF.
    EXPECT_FALSE(hotkey_v3_is_pressed_in(&far, table.data()));
    morvane_hotkey_t huge = make({0xFFFFFFFF});
    EXPECT_FALSE(hotkey_v3_is_pressed_in(&huge, table.data()));
}

TEST(HotkeyV3, WithoutKeysDown) {
    KeyTable table;
    table.bytes[VK_F1] = 1;
    morvane_hotkey_t h = make({VK_F1, VK_F2, 0x10000 + VK_F1});
    ASSERT_TRUE(add_button(&h, button(joy_id(1, "Pad"), 4)));
    ASSERT_TRUE(add_pov(&h, pov(joy_id(1, "Pad"), 0, MORVANE_HAT_DIRECTION_UP)));
    // Only keys whose table byte is set are removed. The code beyond the table survives even
    // though its low bits equal F1, and the button and hat stay.
    hotkey_v3_without_keys_down(&h, table.data());
    // F1 is held; the code beyond the table is not F1 and is never down.
    EXPECT_EQ(keys_of(h), (std::vector<uint32_t>{VK_F2, 0x10000 + VK_F1}));
    EXPECT_EQ(h.joy_buttons_count, 1);
    EXPECT_EQ(h.joy_povs_count, 1);
}

TEST(HotkeyV3DeathTest, JoystickPartWithoutIdFails) {
    morvane_hotkey_t h = MORVANE_HOTKEY_INIT_ZERO;
    // A count of one with has_joy_id false makes both to_string and is_pressed exit with code 1,
    // printing a message that contains joy->has_joy_id.
    h.joy_buttons_count = 1;  // has_joy_id left false
    char buf[64];
    EXPECT_EXIT(hotkey_v3_to_string(buf, sizeof buf, &h), testing::ExitedWithCode(1), "joy->has_joy_id");
    EXPECT_EXIT(hotkey_v3_is_pressed(&h), testing::ExitedWithCode(1), "joy->has_joy_id");
}

}  // namespace
