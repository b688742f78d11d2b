// USB HID keyboard usages and set-1 keyboard scan codes.
#pragma once
#include <cstdint>

void hid_usage_init(void);
// Usage ID of a scan code: below 0x2000 a plain make code (low byte), else 0xE0xx. 0 when none.
uint8_t hid_usage_from_scan_code(uint16_t scan_code);
