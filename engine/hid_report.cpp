#include "engine/hid_report.h"

#include <cstring>

#include "platform/device_file.h"

uint8_t hid_report_modifier_bit(uint32_t vk) {
    switch (vk) {
    case 0x11: case 0xA2: return 1u << 0;  // VK_CONTROL, VK_LCONTROL
    case 0x10: case 0xA0: return 1u << 1;  // VK_SHIFT, VK_LSHIFT
    case 0x12: case 0xA4: return 1u << 2;  // VK_MENU, VK_LMENU
    case 0x5B: return 1u << 3;             // VK_LWIN
    case 0xA3: return 1u << 4;             // VK_RCONTROL
    case 0xA1: return 1u << 5;             // VK_RSHIFT
    case 0xA5: return 1u << 6;             // VK_RMENU
    case 0x5C: return 1u << 7;             // VK_RWIN
    default: return 0;
    }
}

bool hid_report_press(hid_keyboard_report* report, uint32_t vk, uint8_t usage) {
    uint8_t bit = hid_report_modifier_bit(vk);
    if (bit) {
        if (report->modifiers & bit) return false;
        report->modifiers |= bit;
        return true;
    }
    if (usage == 0) return false;
    for (uint8_t k : report->keys)
        if (k == usage) return false;
    for (uint8_t& k : report->keys) {
        if (k == 0) {
            k = usage;
            return true;
        }
    }
    return false;  // six keys held already
}

bool hid_report_release(hid_keyboard_report* report, uint32_t vk, uint8_t usage) {
    uint8_t bit = hid_report_modifier_bit(vk);
    if (bit) {
        if (!(report->modifiers & bit)) return false;
        report->modifiers &= (uint8_t)~bit;
        return true;
    }
    if (usage == 0) return false;
    bool changed = false;
    for (uint8_t& k : report->keys) {
        if (k == usage) {
            k = 0;
            changed = true;
        }
    }
    return changed;
}

bool hid_report_equal(const hid_keyboard_report* a, const hid_keyboard_report* b) {
    return a->modifiers == b->modifiers && memcmp(a->keys, b->keys, sizeof a->keys) == 0;
}

void faker_output_report_build(const hid_keyboard_report* report, uint8_t out[FAKER_OUTPUT_REPORT_SIZE]) {
    memset(out, 0, FAKER_OUTPUT_REPORT_SIZE);
    out[0] = 0x40;
    out[1] = 0x09;
    out[2] = 0x01;
    out[3] = report->modifiers;
    out[4] = 0x00;
    memcpy(out + 5, report->keys, 6);
}

void dorvik_report_build(const hid_keyboard_report* report, uint8_t out[DORVIK_REPORT_SIZE]) {
    out[0] = 0x02;
    out[1] = report->modifiers;
    memcpy(out + 2, report->keys, 6);
}

int hid_report_write(int fd, hid_report_layout layout, uint8_t modifiers, const uint8_t keys[6], uint32_t timeout_ms) {
    hid_keyboard_report report{};
    report.modifiers = modifiers;
    memcpy(report.keys, keys, sizeof report.keys);
    uint8_t bytes[FAKER_OUTPUT_REPORT_SIZE];
    size_t size = FAKER_OUTPUT_REPORT_SIZE;
    if (layout == HID_REPORT_DORVIK) {
        dorvik_report_build(&report, bytes);
        size = DORVIK_REPORT_SIZE;
    } else {
        faker_output_report_build(&report, bytes);
    }
    return device_file_write(fd, bytes, size, timeout_ms);
}
