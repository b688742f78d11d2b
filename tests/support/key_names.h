// Hotkeys written with key names for table-driven tests ("LCTRL-F1"), each test with its own
// table of names.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>

#include "foundation/hotkey_v3.h"
#include "foundation/morvane_pb.h"

using key_name_table = std::map<std::string, uint32_t>;

// The code of a named key; a name the table lacks fails the test and gives 0.
inline uint32_t key_code(const key_name_table& names, const std::string& name) {
    auto it = names.find(name);
    EXPECT_NE(it, names.end()) << name;
    return it == names.end() ? 0 : it->second;
}

// "LCTRL-F1" -> a hotkey of both keys; "" -> empty.
inline morvane_hotkey_t hotkey_of_names(const key_name_table& names, const std::string& text) {
    morvane_hotkey_t h = MORVANE_HOTKEY_INIT_ZERO;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, '-')) {
        if (!part.empty()) {
            EXPECT_TRUE(hotkey_v3_add(&h, key_code(names, part)));
        }
    }
    return h;
}
