// Controller pseudo keys: the key codes a game controller's buttons and stick directions have in
// hotkeys (0x5800 to 0x5837), their names, and the gamepad button bits their state is read with.
#pragma once
#include <cstdint>

#include "platform/gamepad.h"

constexpr uint32_t XINPUT_KEYS_FIRST = 0x5800;
constexpr uint32_t XINPUT_KEYS_LAST = 0x5837;
// Returned for a code that has no button bit (triggers, stick directions, every other code).
constexpr uint32_t XINPUT_KEYS_NO_MASK = 0xDEADBEEF;

// The button bit of a pseudo key, or XINPUT_KEYS_NO_MASK.
uint32_t xinput_keys_vk_to_button_mask(uint32_t vk);
// The pseudo key's name; "unknown" for unused codes and every code outside the range. Never null.
const char* xinput_keys_vk_to_name(uint32_t vk);
