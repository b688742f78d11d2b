// Names of the key codes stored in hotkeys: Windows virtual-key codes (mouse buttons included)
// and the controller pseudo keys, as the windows, the overlay and the log show them.
#pragma once
#include <cstdint>

// Number of entries of a key-state table: one byte per 16-bit key code.
constexpr uint32_t KEY_CODE_COUNT = 65536;

// Name of a virtual-key code: "unknown" for a code without a name, including every code
// above 0xFFFF (codes from files and IPC are not trusted to fit the table). Never null.
const char* key_names_vk_to_name(uint32_t vk);
