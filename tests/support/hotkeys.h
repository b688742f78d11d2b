// Key codes the hotkey tests use, and hotkeys built from them.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "core/xmalloc.h"
#include "foundation/hotkey_v3.h"
#include "foundation/morvane_pb.h"

constexpr uint32_t VK_LBUTTON = 0x01, VK_RBUTTON = 0x02, VK_MBUTTON = 0x04, VK_XBUTTON1 = 0x05, VK_XBUTTON2 = 0x06;
constexpr uint32_t VK_RETURN = 0x0D, VK_SHIFT = 0x10, VK_CTRL = 0x11, VK_ALT = 0x12, VK_A = 0x41, VK_LWIN = 0x5B,
                   VK_F1 = 0x70, VK_F2 = 0x71, VK_F12 = 0x7B, VK_LSHIFT = 0xA0, VK_LCTRL = 0xA2, VK_RCTRL = 0xA3,
                   VK_RALT = 0xA5;
constexpr uint32_t PAD_A = 0x5800, PAD_LTRIGGER = 0x5806;

// A hotkey built through hotkey_v3_add (so in canonical order); every key must go in.
inline morvane_hotkey_t make(std::initializer_list<uint32_t> keys) {
    morvane_hotkey_t h = MORVANE_HOTKEY_INIT_ZERO;
    for (uint32_t k : keys) EXPECT_TRUE(hotkey_v3_add(&h, k));
    return h;
}

// The key list in its stored order.
inline std::vector<uint32_t> keys_of(const morvane_hotkey_t& h) { return {h.keys, h.keys + h.keys_count}; }

// Appends a key group (a KeyPushToTalk Key) with a name and a hotkey of one key to the profile.
inline void add_key_group(morvane_profile_settings_t* ps, const char* name, uint32_t vk) {
    morvane_key_t key = MORVANE_KEY_INIT_ZERO;
    morvane_key_group_new(&key, ps);
    key.variant.key_push_to_talk.name = xstrdup(name);
    key.variant.key_push_to_talk.has_key = true;
    key.variant.key_push_to_talk.key = make({vk});
    morvane_keys_append(ps, &key);
}
