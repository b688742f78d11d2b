// Key names, controller pseudo keys and the HID usage / scan code tables.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "foundation/hid_usage.h"
#include "foundation/key_names.h"
#include "foundation/xinput_keys.h"

// Samples every named range: mouse buttons, digits and letters (0x30 gives "0", 0x41 gives "A"),
// keypad digits 0x60–0x69, F1 at 0x70 through F24 at 0x87, sided modifiers 0xA2–0xA5 and the
// VK_GAMEPAD_ names from 0xC3. EXPECT_STREQ compares the text, not the pointer.
TEST(KeyNames, NamesFromTheTable) {
    struct {
        uint32_t vk;
        const char* name;
    } cases[] = {
        {0x01, "LEFTMOUSE"}, {0x06, "MOUSEFORWARD"}, {0x0D, "ENTER"},   {0x11, "CTRL"},
        {0x30, "0"},         {0x39, "9"},            {0x41, "A"},       {0x5A, "Z"},
        {0x60, "NUM0"},      {0x69, "NUM9"},         {0x70, "F1"},      {0x7B, "F12"},
        {0x87, "F24"},       {0xA2, "LCTRL"},        {0xA5, "RALT"},    {0xC3, "VK_GAMEPAD_A"},
        {0xDA, "VK_GAMEPAD_RIGHT_THUMBSTICK_LEFT"},  {0xFE, "VK_OEM_CLEAR"},
    };
    for (const auto& c : cases) EXPECT_STREQ(key_names_vk_to_name(c.vk), c.name) << std::hex << c.vk;
}

// ASSERT_NE ends the test at the first null, so EXPECT_STREQ never compares a null name. 0x10041
// carries 0x41 ("A") in its low bits and must still be unknown, so codes are not cut to 8 or 16
// bits.
TEST(KeyNames, CodesWithoutNameAreUnknownNeverNull) {
    // Controller keys are named by their own table; codes beyond 16 bits come from files/IPC.
    for (uint32_t vk : {0x00u, 0x07u, 0x3Au, 0x40u, 0x5Eu, 0x97u, 0x9Fu, 0xE0u, 0xFFu, 0x100u, 0x5800u, 0xFFFFu,
                        0x10000u, 0x10041u, 0xFFFFFFFFu}) {
        const char* name = key_names_vk_to_name(vk);
        ASSERT_NE(name, nullptr) << std::hex << vk;
        EXPECT_STREQ(name, "unknown") << std::hex << vk;
    }
}

// All 256 codes below 0x100 are walked: 224 must have a name, leaving 256 - 224 = 32 that give
// "unknown". The set counts distinct names, so it also reaching 224 means no two codes share a
// name.
TEST(KeyNames, ExactlyTheNamedCodesBelow256) {
    std::set<std::string> names;
    int named = 0;
    for (uint32_t vk = 0; vk < 256; vk++) {
        const char* name = key_names_vk_to_name(vk);
        if (strcmp(name, "unknown") == 0) continue;
        named++;
        names.insert(name);
    }
    EXPECT_EQ(named, 224);
    EXPECT_EQ(names.size(), 224u);  // no name twice
}

// In the cases shown, buttons 0x5800–0x5805 and 0x5810–0x5817 carry a mask, and 0x5810 + n gives 1
// << n (0x5813 → 0x0008, 0x5817 → 0x0080). Triggers and thumbstick directions are named but have
// XINPUT_KEYS_NO_MASK. Gaps such as 0x5808 and 0x5838 are unknown, and so is 0x15800, whose low 16
// bits are 0x5800.
TEST(XinputKeys, MasksAndNames) {
    struct {
        uint32_t vk;
        uint32_t mask;
        const char* name;
    } cases[] = {
        {0x5800, 0x1000, "PAD_A"},
        {0x5803, 0x8000, "PAD_Y"},
        {0x5804, 0x0200, "PAD_RSHOULDER"},
        {0x5805, 0x0100, "PAD_LSHOULDER"},
        {0x5806, XINPUT_KEYS_NO_MASK, "PAD_LTRIGGER"},
        {0x5807, XINPUT_KEYS_NO_MASK, "PAD_RTRIGGER"},
        {0x5808, XINPUT_KEYS_NO_MASK, "unknown"},
        {0x580F, XINPUT_KEYS_NO_MASK, "unknown"},
        {0x5810, 0x0001, "PAD_DPAD_UP"},
        {0x5813, 0x0008, "PAD_DPAD_RIGHT"},
        {0x5814, 0x0010, "PAD_START"},
        {0x5815, 0x0020, "PAD_BACK"},
        {0x5817, 0x0080, "PAD_RTHUMB_PRESS"},
        {0x5818, XINPUT_KEYS_NO_MASK, "unknown"},
        {0x5820, XINPUT_KEYS_NO_MASK, "PAD_LTHUMB_UP"},
        {0x5827, XINPUT_KEYS_NO_MASK, "PAD_LTHUMB_DOWNLEFT"},
        {0x582F, XINPUT_KEYS_NO_MASK, "unknown"},
        {0x5830, XINPUT_KEYS_NO_MASK, "PAD_RTHUMB_UP"},
        {0x5837, XINPUT_KEYS_NO_MASK, "PAD_RTHUMB_DOWNLEFT"},
        {0x5838, XINPUT_KEYS_NO_MASK, "unknown"},
        {0x57FF, XINPUT_KEYS_NO_MASK, "unknown"},
        {0x41, XINPUT_KEYS_NO_MASK, "unknown"},
        {0x15800, XINPUT_KEYS_NO_MASK, "unknown"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(xinput_keys_vk_to_button_mask(c.vk), c.mask) << std::hex << c.vk;
        EXPECT_STREQ(xinput_keys_vk_to_name(c.vk), c.name) << std::hex << c.vk;
    }
}

// The table is indexed by HID usage and holds one scan byte: 0 means none, and bit 0x80 marks an
// E0-prefixed code whose second byte is the low seven bits (Print Screen 0xB7 = 0x80 | 0x37). Of
// the 256 entries, 132 are non-zero and 20 of those are prefixed.
TEST(HidUsage, TableShape) {
    int with_code = 0, with_prefix = 0;
    for (int usage = 0; usage < 256; usage++) {
        uint8_t sc = hid_usage_to_scan_code_table[usage];
        with_code += sc != 0;
        with_prefix += (sc & 0x80) != 0;
    }
    EXPECT_EQ(with_code, 132);
    EXPECT_EQ(with_prefix, 20);
    EXPECT_EQ(hid_usage_to_scan_code_table[0x04], 0x1E);  // A
    EXPECT_EQ(hid_usage_to_scan_code_table[0x46], 0xB7);  // Print Screen: E0 37
    EXPECT_EQ(hid_usage_to_scan_code_table[0x48], 0xC5);  // Pause: E0 45
    EXPECT_EQ(hid_usage_to_scan_code_table[0x53], 0x45);  // keypad Num Lock, plain
    EXPECT_EQ(hid_usage_to_scan_code_table[0xE7], 0xDC);  // right GUI
}

// Scan codes come in 16 bits, with 0xE0 in the high byte for prefixed keys. Where two usages share
// a code, the lower usage is returned (0x2B gives 0x31, 0x76 gives 0x73). Codes without a usage
// give 0.
TEST(HidUsage, FromScanCode) {
    struct {
        uint16_t scan_code;
        uint8_t usage;
    } cases[] = {
        {0x1E, 0x04},    // A
        {0xE01D, 0xE4},  // right control
        {0x1D, 0xE0},    // left control
        {0x2B, 0x31},    // first of 0x31 / 0x32
        {0x76, 0x73},    // F24, not 0x94
        {0xE037, 0x46},  // Print Screen
        {0xE045, 0x48},  // Pause
        {0x45, 0x53},    // Num Lock
        {0xE01C, 0x58},  // keypad Enter
        {0x1C, 0x28},    // Enter
        {0x7F, 0x00},
        {0x00, 0x00},
        {0xE000, 0x00},
        {0x1FFF, 0x00},  // low byte 0xFF of the plain table
    };
    hid_usage_init();
    hid_usage_init();  // a second call changes nothing
    for (const auto& c : cases) EXPECT_EQ(hid_usage_from_scan_code(c.scan_code), c.usage) << std::hex << c.scan_code;
}

// Each non-zero entry is rebuilt in 16-bit form (0xB7 becomes 0xE000 | 0x37 = 0xE037) and looked
// up again. The usage found may be lower than the starting one, because of shared codes, but never
// higher, and it must map back to the same byte.
TEST(HidUsage, EveryScanCodeMapsBackToAUsageWithIt) {
    for (int usage = 0; usage < 256; usage++) {
        uint8_t sc = hid_usage_to_scan_code_table[usage];
        if (sc == 0) continue;
        uint16_t code = (sc & 0x80) ? (uint16_t) (0xE000 | (sc & 0x7F)) : sc;
        uint8_t back = hid_usage_from_scan_code(code);
        EXPECT_LE(back, usage) << std::hex << usage;
        EXPECT_EQ(hid_usage_to_scan_code_table[back], sc) << std::hex << usage;
    }
}
