#include "ui/gui_keybind.h"

#include <cstring>

#include "foundation/hotkey_v3.h"
#include "foundation/key_names.h"
#include "foundation/morvane_pb.h"
#include "foundation/settings_v3.h"
#include "foundation/util.h"
#include "foundation/w_log.h"
#include "ui/gui.h"
#include "ui/gui_rules.h"

namespace {

// Capture kinds by Key variant: which other bindings a new chord clashes with.
uint32_t capture_kind(pb_size_t variant) {
    switch (variant) {
        case MORVANE_KEY_KEY_PUSH_TO_MUTE_GLOBAL_TAG: return 4;
        case MORVANE_KEY_KEY_TOGGLE_MUTE_GLOBAL_TAG: return 5;
        case MORVANE_KEY_KEY_PUSH_TO_TALK_TAG: return 0;
        case MORVANE_KEY_KEY_PUSH_TO_MUTE_TAG:
        case MORVANE_KEY_KEY_TOGGLE_MUTE_TAG: return 3;
        case MORVANE_KEY_KEY_EXTRA_TRIGGER_TAG: return 1;
        default: return 2;
    }
}

// The target Key in the current settings copy, or null when its profile or position is gone.
morvane_key_t* target_key(gui_state* gui) {
    if (!gui->keybind_target.valid) return nullptr;
    int64_t p = gui_profile_index(gui->settings, gui->keybind_target.profile_id);
    if (p < 0) return nullptr;
    morvane_profile_settings_t& ps = gui->settings->profiles[p].settings;
    if (gui->keybind_target.key_index >= ps.keys_count) return nullptr;
    return &ps.keys[gui->keybind_target.key_index];
}

void log_key(const char* name, bool down) {
    w_log_printf(W_LOG_POS_FMT "%s %s\n", W_LOG_POS, name, down ? "DOWN" : "UP");
}

}  // namespace

void keybind_begin(gui_state* gui, uint64_t key_index) {
    if (!gui->settings) return;
    morvane_profile_t* profile = settings_v3_get_current_profile(gui->settings);
    if (key_index >= profile->settings.keys_count) return;
    gui->is_keybind_active = true;
    gui->keybind_hotkey = MORVANE_HOTKEY_INIT_ZERO;
    gui->keybind_target.valid = true;
    memcpy(gui->keybind_target.profile_id, profile->id, 16);
    gui->keybind_target.key_index = key_index;
    gui->keybind_target.kind = capture_kind(profile->settings.keys[key_index].which_variant);
    gui->keybind_end_tick = 0;
}

void keybind_end(gui_state* gui) {
    char text[1024];
    hotkey_v3_to_string(text, sizeof text, &gui->keybind_hotkey);
    w_log_printf(W_LOG_POS_FMT "new keybind: %s\n", W_LOG_POS, text);
    gui->is_keybind_active = false;
    morvane_key_t* key = target_key(gui);
    if (!key) {
        w_log_printf(W_LOG_POS_FMT "self.keybind_target is NULL\n", W_LOG_POS);
    } else {
        if (bool* has_key = morvane_key_get_has_key(key)) *has_key = true;
        *morvane_key_get_hotkey(key) = gui->keybind_hotkey;
        gui->keybind_end_tick = gui->now + 100;
        gui_send_settings(gui);
    }
    gui->keybind_target.valid = false;
    gui->keybind_hotkey = MORVANE_HOTKEY_INIT_ZERO;
}

void handle_keybind_vk(gui_state* gui, uint16_t vk, bool down) {
    log_key(key_names_vk_to_name(vk), down);
    if (down) {
        if (!hotkey_v3_contains(&gui->keybind_hotkey, vk) && gui->keybind_hotkey.keys_count < 10) {
            hotkey_v3_add(&gui->keybind_hotkey, vk);
        }
    } else if (hotkey_v3_contains(&gui->keybind_hotkey, vk)) {
        keybind_end(gui);
    }
}

void handle_keybind_joy_button(gui_state* gui, const morvane_ipc_internal_message_joy_button_event_t* msg) {
    if (!msg->has_button || !msg->button.has_joy_id) return;
    if (msg->down) {
        if (!hotkey_v3_contains_joy_button(&gui->keybind_hotkey, &msg->button) &&
            gui->keybind_hotkey.joy_buttons_count < 3) {
            hotkey_v3_add_joy_button(&gui->keybind_hotkey, &msg->button);
        }
    } else if (hotkey_v3_contains_joy_button(&gui->keybind_hotkey, &msg->button)) {
        keybind_end(gui);
    }
}

void handle_keybind_joy_pov(gui_state*, const morvane_ipc_internal_message_joy_pov_event_t*) {
    // Hat directions are taken by the full capture (rank of directions, end on release).
}
