/*
 * Maps controller pseudo key codes to names and gamepad button bits through one table indexed by
 * the code's offset from XINPUT_KEYS_FIRST. Both public lookups go through xinput_keys_find, so
 * out-of-range codes and unused slots share one fallback each.
 */
#include "foundation/xinput_keys.h"

namespace {

// One slot per code: name is null for an unused code, and mask is NO for a code without a button
// bit, such as a trigger or a stick direction.
struct xinput_key {
    const char* name;
    uint32_t mask;
};

constexpr uint32_t NO = XINPUT_KEYS_NO_MASK;

// Indexed by code - 0x5800; null names are the unused codes between the groups.
const xinput_key xinput_keys_table[XINPUT_KEYS_LAST - XINPUT_KEYS_FIRST + 1] = {
    {"PAD_A", XINPUT_GAMEPAD_A},
    {"PAD_B", XINPUT_GAMEPAD_B},
    {"PAD_X", XINPUT_GAMEPAD_X},
    {"PAD_Y", XINPUT_GAMEPAD_Y},
    {"PAD_RSHOULDER", XINPUT_GAMEPAD_RIGHT_SHOULDER},
    {"PAD_LSHOULDER", XINPUT_GAMEPAD_LEFT_SHOULDER},
    {"PAD_LTRIGGER", NO},
    {"PAD_RTRIGGER", NO},
    {nullptr, NO}, {nullptr, NO}, {nullptr, NO}, {nullptr, NO},
    {nullptr, NO}, {nullptr, NO}, {nullptr, NO}, {nullptr, NO},
    {"PAD_DPAD_UP", XINPUT_GAMEPAD_DPAD_UP},
    {"PAD_DPAD_DOWN", XINPUT_GAMEPAD_DPAD_DOWN},
    {"PAD_DPAD_LEFT", XINPUT_GAMEPAD_DPAD_LEFT},
    {"PAD_DPAD_RIGHT", XINPUT_GAMEPAD_DPAD_RIGHT},
    {"PAD_START", XINPUT_GAMEPAD_START},
    {"PAD_BACK", XINPUT_GAMEPAD_BACK},
    {"PAD_LTHUMB_PRESS", XINPUT_GAMEPAD_LEFT_THUMB},
    {"PAD_RTHUMB_PRESS", XINPUT_GAMEPAD_RIGHT_THUMB},
    {nullptr, NO}, {nullptr, NO}, {nullptr, NO}, {nullptr, NO},
    {nullptr, NO}, {nullptr, NO}, {nullptr, NO}, {nullptr, NO},
    {"PAD_LTHUMB_UP", NO},
    {"PAD_LTHUMB_DOWN", NO},
    {"PAD_LTHUMB_RIGHT", NO},
    {"PAD_LTHUMB_LEFT", NO},
    {"PAD_LTHUMB_UPLEFT", NO},
    {"PAD_LTHUMB_UPRIGHT", NO},
    {"PAD_LTHUMB_DOWNRIGHT", NO},
    {"PAD_LTHUMB_DOWNLEFT", NO},
    {nullptr, NO}, {nullptr, NO}, {nullptr, NO}, {nullptr, NO},
    {nullptr, NO}, {nullptr, NO}, {nullptr, NO}, {nullptr, NO},
    {"PAD_RTHUMB_UP", NO},
    {"PAD_RTHUMB_DOWN", NO},
    {"PAD_RTHUMB_RIGHT", NO},
    {"PAD_RTHUMB_LEFT", NO},
    {"PAD_RTHUMB_UPLEFT", NO},
    {"PAD_RTHUMB_UPRIGHT", NO},
    {"PAD_RTHUMB_DOWNRIGHT", NO},
    {"PAD_RTHUMB_DOWNLEFT", NO},
};

// The bounds check keeps the index in 0 to 0x37. For example, 0x5810 gives slot 16, PAD_DPAD_UP,
// while codes below or above the range give null.
const xinput_key* xinput_keys_find(uint32_t vk) {
    if (vk < XINPUT_KEYS_FIRST || vk > XINPUT_KEYS_LAST) return nullptr;
    return &xinput_keys_table[vk - XINPUT_KEYS_FIRST];
}

}  // namespace

// Unused slots also carry NO, so unused in-range codes and out-of-range codes both return
// XINPUT_KEYS_NO_MASK.
uint32_t xinput_keys_vk_to_button_mask(uint32_t vk) {
    const xinput_key* key = xinput_keys_find(vk);
    return key ? key->mask : XINPUT_KEYS_NO_MASK;
}

// Both the slot and its name are checked: 0x5808 has a slot (index 8) but no name, so it gets
// "unknown", like an out-of-range code.
const char* xinput_keys_vk_to_name(uint32_t vk) {
    const xinput_key* key = xinput_keys_find(vk);
    return key && key->name ? key->name : "unknown";
}
