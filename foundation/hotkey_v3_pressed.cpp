// The hotkey tests that read the devices live (keys system-wide, controllers, joysticks). A unit
// of their own: code that only builds, prints or compares hotkeys does not bring in the
// controller and joystick library.
#include <pb.h>

#include "foundation/hotkey_v3.h"
#include "foundation/hotkey_v3_internal.h"
#include "foundation/joy.h"
#include "foundation/morvane_pb.h"
#include "foundation/w_log.h"
#include "platform/async_key_state.h"
#include "platform/gamepad.h"
#include "platform/joystick.h"

namespace {

// Controller and joystick state is brought up to date once per hotkey test, right before the
// first controller key or joystick part is read, so that a held button is seen without the
// main thread having pumped the event library in between. Keyboard-only hotkeys skip it.
struct live_devices {
    bool refreshed = false;
    void refresh() {
        if (refreshed) return;
        joystick_refresh();
        refreshed = true;
    }
};

bool controller_key_is_down(uint32_t key, live_devices& live) {
    live.refresh();
    uint32_t mask = xinput_keys_vk_to_button_mask(key);
    for (uint32_t user = 0; user < GAMEPAD_USER_COUNT; user++) {
        uint16_t buttons = 0;
        if (gamepad_get_buttons(user, &buttons) && (buttons & mask) == mask) return true;
    }
    return false;
}

// The joystick parts, read live, in list order; stops at the first part not held.
bool joy_parts_are_held(const morvane_hotkey_t* h, live_devices& live) {
    if (h->joy_buttons_count == 0 && h->joy_povs_count == 0) return true;
    live.refresh();
    for (pb_size_t i = 0; i < h->joy_buttons_count; i++) {
        const morvane_joy_button_t* joy = &h->joy_buttons[i];
        w_assert(joy->has_joy_id);
        if (!joy_is_button_down(joy->joy_id.guid, joy->button_index)) return false;
    }
    for (pb_size_t i = 0; i < h->joy_povs_count; i++) {
        const morvane_joy_pov_t* joy = &h->joy_povs[i];
        w_assert(joy->has_joy_id);
        // Any 32-bit value from a file or a peer: read as the number it is.
        const uint32_t direction = (uint32_t) morvane_pb_enum_value(joy->direction);
        if (!joy_is_hat_in_direction(joy->joy_id.guid, joy->hat_index, direction)) return false;
    }
    return true;
}

}  // namespace

bool hotkey_v3_is_pressed(const morvane_hotkey_t* hotkey) {
    if (hotkey_v3_is_empty(hotkey)) return false;
    live_devices live;
    for (pb_size_t i = 0; i < hotkey->keys_count; i++) {
        uint32_t key = hotkey->keys[i];
        bool down = hotkey_v3_is_controller_key(key) ? controller_key_is_down(key, live) : async_key_state_is_down(key);
        if (!down) return false;
    }
    return joy_parts_are_held(hotkey, live);
}

bool hotkey_v3_is_pressed_in(const morvane_hotkey_t* hotkey, const uint8_t* key_states) {
    if (hotkey_v3_is_empty(hotkey)) return false;
    for (pb_size_t i = 0; i < hotkey->keys_count; i++) {
        uint32_t key = hotkey->keys[i];
        // A key-state table never holds controller keys.
        if (hotkey_v3_is_controller_key(key) || !hotkey_v3_table_is_down(key_states, key)) return false;
    }
    live_devices live;
    return joy_parts_are_held(hotkey, live);
}
