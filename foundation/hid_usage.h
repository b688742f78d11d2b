// USB HID Keyboard/Keypad usages and set-1 keyboard scan codes: key output turns a key's scan
// code into the usage of a HID keyboard report with these.
#pragma once
#include <cstdint>

// Indexed by usage ID: 0 for no scan code, else bits 0-6 the set-1 make code and bit 7 the
// 0xE0 prefix.
extern const uint8_t hid_usage_to_scan_code_table[256];

// Builds the reverse tables (once; later calls do nothing).
void hid_usage_init(void);
// Usage ID of a scan code, 0 when none. Codes below 0x2000 are plain (low byte), every other
// code is taken as 0xE0-prefixed (low byte). Builds the reverse tables when needed.
uint8_t hid_usage_from_scan_code(uint16_t scan_code);
