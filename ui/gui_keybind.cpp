/*
 * Captures a new key chord for one Key of the current profile, stores it and frees the profile's
 * other bindings that the chord now clashes with. keybind_begin records the target by profile id,
 * key index, variant and key group id, then the input handlers for keyboard keys, controller
 * buttons, joystick buttons and joystick hats add codes to gui->keybind_hotkey while they are
 * pressed. Releasing a code that the chord holds calls keybind_end, and finish then finds the
 * target again in the current settings copy, writes the chord, unbinds clashes and sends the
 * settings. Every handler does nothing unless is_keybind_active is set, so keybind_begin must come
 * first, and keybind_deinit drops a running capture without storing it.
 */
#include "ui/gui_keybind.h"

#include <cstring>
#include <vector>

#include "core/xmalloc.h"
#include "foundation/hotkey_v3.h"
#include "foundation/joy.h"
#include "foundation/key_names.h"
#include "foundation/morvane_pb.h"
#include "foundation/settings_v3.h"
#include "foundation/translations.h"
#include "foundation/util.h"
#include "foundation/w_log.h"
#include "foundation/xinput_keys.h"
#include "platform/async_key_state.h"
#include "ui/gui.h"
#include "ui/gui_rules.h"

namespace {

// Windows virtual-key codes of the generic Shift, Control and Alt and of the two Windows keys; the
// next line holds the left and right variants of the first three.
constexpr uint32_t VK_SHIFT = 0x10, VK_CONTROL = 0x11, VK_MENU = 0x12, VK_LWIN = 0x5B, VK_RWIN = 0x5C;
constexpr uint32_t VK_LSHIFT = 0xA0, VK_RSHIFT = 0xA1, VK_LCONTROL = 0xA2, VK_RCONTROL = 0xA3, VK_LMENU = 0xA4,
                   VK_RMENU = 0xA5;
// Lifetime of an unbind notification, added to gui->now; MODAL_HOLD_MS sets keybind_end_tick that
// far past the end of a capture.
constexpr uint64_t NOTICE_MS = 5000;
constexpr uint64_t MODAL_HOLD_MS = 100;

// Replaceable through keybind_set_key_reader; only sided() calls it.
bool (*key_reader)(uint32_t vk) = async_key_state_is_down;

// Variant tags 2 to 9 inclusive count as mode keys; clear_clashes compares against them in its
// kind 2 case.
bool is_mode_key(pb_size_t v) { return v >= 2 && v <= 9; }

// A Key's profile settings and the Key, or nulls.
struct found_key {
    morvane_profile_settings_t* ps;
    morvane_key_t* key;
};

// The target in the current settings copy: its profile, the Key at its position, and that Key
// still the one the capture began on (same variant, same key group).
found_key target_key(gui_state* gui) {
    const gui_keybind_target& t = gui->keybind_target;
    if (!t.valid) return {nullptr, nullptr};
    // The profile is found by id, not by position, so a settings copy whose profile list changed
    // during the capture cannot point the chord at another profile.
    int64_t p = gui_profile_index(gui->settings, t.profile_id);
    if (p < 0) return {nullptr, nullptr};
    morvane_profile_settings_t* ps = &gui->settings->profiles[p].settings;
    if (t.key_index >= ps->keys_count) return {nullptr, nullptr};
    morvane_key_t* key = &ps->keys[t.key_index];
    if (key->which_variant != t.variant) return {nullptr, nullptr};
    const uint64_t* group = morvane_key_get_key_group_id(key);
    // A Key with no key group id skips this check, so only the variant and index must still match.
    if (group && *group != t.key_group_id) return {nullptr, nullptr};
    return {ps, key};
}

// The name of a key code as the log shows it.
const char* code_name(uint32_t vk) {
    // Controller codes are named by the controller table first; only codes without a button mask
    // fall back to keyboard names.
    if (xinput_keys_vk_to_button_mask(vk) != XINPUT_KEYS_NO_MASK) return xinput_keys_vk_to_name(vk);
    const char* name = key_names_vk_to_name(vk);
    return name ? name : "unknown";
}

// Logged under the caller's name.
#define LOG_CODE(vk, down) w_log_printf(W_LOG_POS_FMT "%s %s\n", W_LOG_POS, code_name(vk), (down) ? "DOWN" : "UP")

// The sided code of a generic modifier: left when its left-hand key is held, else right.
uint32_t sided(uint32_t vk) {
    switch (vk) {
        // Right is assumed when the left key is not held: with Left Shift held, a generic Shift
        // becomes VK_LSHIFT; otherwise VK_RSHIFT.
        case VK_SHIFT: return key_reader(VK_LSHIFT) ? VK_LSHIFT : VK_RSHIFT;
        case VK_CONTROL: return key_reader(VK_LCONTROL) ? VK_LCONTROL : VK_RCONTROL;
        case VK_MENU: return key_reader(VK_LMENU) ? VK_LMENU : VK_RMENU;
        default: return vk;
    }
}

// The left and right codes of the Shift, Control or Alt that vk is; false for any other key.
bool modifier_sides(uint32_t vk, uint32_t* left, uint32_t* right) {
    switch (vk) {
        case VK_SHIFT:
        case VK_LSHIFT:
        case VK_RSHIFT: *left = VK_LSHIFT, *right = VK_RSHIFT; return true;
        case VK_CONTROL:
        case VK_LCONTROL:
        case VK_RCONTROL: *left = VK_LCONTROL, *right = VK_RCONTROL; return true;
        case VK_MENU:
        case VK_LMENU:
        case VK_RMENU: *left = VK_LMENU, *right = VK_RMENU; return true;
        default: return false;
    }
}

// The Windows keys count as modifiers, but modifier_sides fails for them, so
// handle_keybind_modifier never ends a capture on their release.
bool is_modifier(uint32_t vk) {
    uint32_t l, r;
    return modifier_sides(vk, &l, &r) || vk == VK_LWIN || vk == VK_RWIN;
}

void add_key(gui_state* gui, uint32_t vk) {
    // Duplicates are skipped so repeated down events add a code once, and the chord is capped at
    // 10 keys; further keys are dropped silently.
    if (!hotkey_v3_contains(&gui->keybind_hotkey, vk) && gui->keybind_hotkey.keys_count < 10) {
        hotkey_v3_add(&gui->keybind_hotkey, vk);
    }
}

// A joystick part of a gamepad that the controller path already reports.
bool dropped_as_gamepad(gui_state* gui, const morvane_joy_id_t& id) {
    // With controller binding on, a gamepad's joystick events are dropped so one physical press is
    // not captured twice.
    return gui->options.bind_xinput && joy_is_gamepad(id.guid);
}

// Rank of a hat value: 1 a single direction, 2 a diagonal, 0 anything else (centred).
int hat_rank(uint32_t value) {
    switch (value) {
        case 1:
        case 2:
        case 4:
        case 8: return 1;
        case 3:
        case 6:
        case 9:
        case 12: return 2;
        default: return 0;
    }
}

// Clears every binding of the profile that the target's new chord now clashes with. An empty
// chord clashes with nothing (unbound keys are not "no longer bound").
void clear_clashes(gui_state* gui, morvane_profile_settings_t* ps, const morvane_key_t* target, uint32_t kind) {
    // Unbinding happens in place through keybind_unbind, which also queues a notification for each
    // Key it clears.
    const morvane_hotkey_t* chord = morvane_key_get_hotkey(target);
    if (hotkey_v3_is_empty(chord)) return;
    auto equal = [&](const morvane_key_t& k) { return hotkey_v3_equals(morvane_key_get_hotkey(&k), chord); };
    auto bound_ptt = [](const morvane_key_t& k) {
        return k.which_variant == MORVANE_KEY_KEY_PUSH_TO_TALK_TAG && k.variant.key_push_to_talk.has_key;
    };
    switch (kind) {
        case 0:
            for (size_t g = 0; g < morvane_key_group_count(ps); ++g) {
                morvane_key_t* group = morvane_key_group_get(ps, g);
                if (!group->variant.key_push_to_talk.has_key) continue;
                // Other groups are unbound when they share any single key with the chord, not only
                // an equal chord: binding Ctrl+A here frees a group bound to A.
                if (group != target && hotkey_v3_shares_key(&group->variant.key_push_to_talk.key, chord)) {
                    keybind_unbind(gui, ps, group);
                }
                uint64_t id = group->variant.key_push_to_talk.id;
                // Groups without a bound key are skipped above, so their extra triggers are never
                // checked; global mute keys are checked once per bound group.
                for (pb_size_t i = 0; i < ps->keys_count; ++i) {
                    morvane_key_t& k = ps->keys[i];
                    bool candidate =
                        (k.which_variant == MORVANE_KEY_KEY_EXTRA_TRIGGER_TAG && k.variant.key_extra_trigger.key_group_id == id) ||
                        k.which_variant == MORVANE_KEY_KEY_PUSH_TO_MUTE_GLOBAL_TAG ||
                        k.which_variant == MORVANE_KEY_KEY_TOGGLE_MUTE_GLOBAL_TAG;
                    if (candidate && equal(k)) keybind_unbind(gui, ps, &k);
                }
            }
            break;
        case 1: {
            int64_t index = morvane_key_group_index_by_id(ps, target->variant.key_extra_trigger.key_group_id);
            morvane_key_t* group = index >= 0 ? morvane_key_group_get(ps, size_t(index)) : nullptr;
            // An extra trigger only frees its own group, and only when that group's chord equals
            // it exactly.
            if (group && bound_ptt(*group) && equal(*group)) keybind_unbind(gui, ps, group);
            break;
        }
        case 2:
            for (pb_size_t i = 0; i < ps->keys_count; ++i) {
                morvane_key_t& k = ps->keys[i];
                // The target is excluded, so storing the same chord again on a mode key does not
                // unbind it.
                if (&k != target && is_mode_key(k.which_variant) && equal(k)) keybind_unbind(gui, ps, &k);
            }
            break;
        case 4:
        case 5:
            for (pb_size_t i = 0; i < ps->keys_count; ++i) {
                // Global mute keys free any bound push-to-talk group whose chord equals theirs.
                if (bound_ptt(ps->keys[i]) && equal(ps->keys[i])) keybind_unbind(gui, ps, &ps->keys[i]);
            }
            break;
        default: break;  // a key group's push-to-mute and toggle-mute keys clear nothing
    }
}

// Ends the capture, storing the chord or not; logs under the caller's name.
void finish(gui_state* gui, bool store, const char* function) {
    char text[1024];
    hotkey_v3_to_string(text, sizeof text, &gui->keybind_hotkey);
    w_log_printf(W_LOG_POS_FMT "new keybind: %s\n", __FILE_NAME__, __LINE__, function, store ? text : "(cancelled)");
    gui->is_keybind_active = false;
    gui_xinput_stop(&gui->keybind_pads);
    // Set on cancel too; keybind_begin resets it to 0.
    gui->keybind_end_tick = gui->now + MODAL_HOLD_MS;
    // The target is found again because the settings copy may have been replaced during the
    // capture; when it is gone nothing is stored, but the state below is still reset.
    found_key found = target_key(gui);
    if (!found.key) {
        w_log_printf(W_LOG_POS_FMT "self.keybind_target is NULL\n", __FILE_NAME__, __LINE__, function);
    } else if (store) {
        if (bool* has_key = morvane_key_get_has_key(found.key)) *has_key = true;
        *morvane_key_get_hotkey(found.key) = gui->keybind_hotkey;
        // Runs after the chord is stored, since clear_clashes reads the chord from the target Key
        // itself.
        clear_clashes(gui, found.ps, found.key, gui->keybind_target.kind);
        // One send carries both the new chord and every binding cleared above.
        gui_send_settings(gui);
    }
    gui->keybind_target.valid = false;
    gui->keybind_hotkey = MORVANE_HOTKEY_INIT_ZERO;
    gui->keybind_joy_hats.clear();
}

}  // namespace

// Maps a Key variant to the capture kind that clear_clashes switches on; any variant not named
// here, the mode keys, gets 2.
uint32_t keybind_capture_kind(pb_size_t variant) {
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

void keybind_begin(gui_state* gui, uint64_t key_index) {
    if (gui->is_keybind_active) {
        w_log_printf(W_LOG_POS_FMT "WARN: a capture runs already\n", W_LOG_POS);
        return;
    }
    if (!gui->settings) return;
    morvane_profile_t* profile = settings_v3_get_current_profile(gui->settings);
    // An index past the current profile's keys starts no capture and logs nothing.
    if (key_index >= profile->settings.keys_count) return;
    const morvane_key_t& key = profile->settings.keys[key_index];
    if (!keybind_variant_known(key.which_variant)) {
        w_log_printf(W_LOG_POS_FMT "WARN: key %llu has an unknown variant %u\n", W_LOG_POS,
                     (unsigned long long)key_index, unsigned(key.which_variant));
        return;
    }
    gui_keybind_target& t = gui->keybind_target;
    t.valid = true;
    memcpy(t.profile_id, profile->id, 16);
    t.key_index = key_index;
    t.variant = key.which_variant;
    const uint64_t* group = morvane_key_get_key_group_id(&key);
    // 0 when the Key has no key group id; target_key then skips the group comparison.
    t.key_group_id = group ? *group : 0;
    t.kind = keybind_capture_kind(key.which_variant);
    w_log_printf(W_LOG_POS_FMT "capture started for key %llu\n", W_LOG_POS, (unsigned long long)key_index);
    gui->is_keybind_active = true;
    gui->keybind_hotkey = MORVANE_HOTKEY_INIT_ZERO;
    gui->keybind_joy_hats.clear();
    gui->keybind_end_tick = 0;
    // Controller polling only runs with controller binding on; keybind_poll_controllers checks
    // keybind_pads.running.
    if (gui->options.bind_xinput) gui_xinput_start(&gui->keybind_pads);
}

void keybind_end(gui_state* gui) { finish(gui, true, __func__); }

void keybind_cancel(gui_state* gui) { finish(gui, false, __func__); }

void handle_keybind_key(gui_state* gui, uint16_t vk, bool down) {
    if (!gui->is_keybind_active) return;
    if (is_modifier(vk)) {
        handle_keybind_modifier(gui, vk, down);
    } else {
        handle_keybind_vk(gui, vk, down);
    }
}

// A down adds the sided code; an up ends the capture when either side of that modifier is in the
// chord, so Ctrl+A ends on releasing Ctrl or A, whichever comes first.
void handle_keybind_modifier(gui_state* gui, uint32_t vk, bool down) {
    LOG_CODE(vk, down);
    if (down) {
        add_key(gui, sided(vk));
        return;
    }
    uint32_t left, right;
    if (!modifier_sides(vk, &left, &right)) return;  // a Windows key: its release ends nothing
    if (hotkey_v3_contains(&gui->keybind_hotkey, left) || hotkey_v3_contains(&gui->keybind_hotkey, right)) {
        keybind_end(gui);
    }
}

// A release of a code not in the chord, such as a key already held when the capture began, is
// ignored.
void handle_keybind_vk(gui_state* gui, uint32_t vk, bool down) {
    LOG_CODE(vk, down);
    if (down) {
        add_key(gui, vk);
    } else if (hotkey_v3_contains(&gui->keybind_hotkey, vk)) {
        keybind_end(gui);
    }
}

void handle_keybind_xinput(gui_state* gui, const xinput_message* msg) {
    // Only messages whose code maps to a controller button mask are handled; the rest are dropped.
    if (!gui->is_keybind_active || xinput_keys_vk_to_button_mask(msg->vk) == XINPUT_KEYS_NO_MASK) return;
    if (msg->type == XINPUT_MESSAGE_down || msg->type == XINPUT_MESSAGE_up) {
        handle_keybind_vk(gui, msg->vk, msg->type == XINPUT_MESSAGE_down);
    }
}

void handle_keybind_joy_button(gui_state* gui, const morvane_ipc_internal_message_joy_button_event_t* msg) {
    if (!msg->has_button || !msg->button.has_joy_id) {
        w_log_printf(W_LOG_POS_FMT "WARN: joystick button without a joystick\n", W_LOG_POS);
        return;
    }
    if (dropped_as_gamepad(gui, msg->button.joy_id)) return;
    // A one-button chord built only to log the button in the chord's text form.
    morvane_hotkey_t only = MORVANE_HOTKEY_INIT_ZERO;
    hotkey_v3_add_joy_button(&only, &msg->button);
    char text[256];
    hotkey_v3_to_string(text, sizeof text, &only);
    w_log_printf(W_LOG_POS_FMT "%s %s\n", W_LOG_POS, text, msg->down ? "DOWN" : "UP");
    bool held = hotkey_v3_contains_joy_button(&gui->keybind_hotkey, &msg->button);
    if (msg->down) {
        // At most 3 joystick buttons; a fourth press is ignored, and w_assert checks the add.
        if (!held && gui->keybind_hotkey.joy_buttons_count < 3) {
            bool ok = hotkey_v3_add_joy_button(&gui->keybind_hotkey, &msg->button);
            w_assert(ok);
        }
    } else if (held) {
        keybind_end(gui);
    }
}

void handle_keybind_joy_pov(gui_state* gui, const morvane_ipc_internal_message_joy_pov_event_t* msg) {
    if (!msg->has_pov || !msg->pov.has_joy_id) {
        w_log_printf(W_LOG_POS_FMT "WARN: joystick hat without a joystick\n", W_LOG_POS);
        return;
    }
    const morvane_joy_pov_t& pov = msg->pov;
    if (dropped_as_gamepad(gui, pov.joy_id)) return;
    morvane_hotkey_t only = MORVANE_HOTKEY_INIT_ZERO;
    only.joy_povs[0] = pov;
    only.joy_povs_count = 1;
    char text[256];
    hotkey_v3_to_string(text, sizeof text, &only);
    w_log_printf(W_LOG_POS_FMT "%s \n", W_LOG_POS, text);

    // The joystick's last hat value (by GUID and name); centred for a joystick new to the capture.
    size_t e = 0;
    while (e < gui->keybind_joy_hats.size()) {
        const morvane_joy_id_t& id = gui->keybind_joy_hats[e].joystick;
        if (memcmp(id.guid, pov.joy_id.guid, 16) == 0 && strcmp(id.name, pov.joy_id.name) == 0) break;
        ++e;
    }
    if (e == gui->keybind_joy_hats.size()) gui->keybind_joy_hats.push_back({pov.joy_id, 0});
    uint32_t last = gui->keybind_joy_hats[e].last_value;
    uint32_t value = uint32_t(pov.direction);
    // Example: a hat goes 0, then 1 (stored), then 3 (a diagonal, rank 2, stored), then back to 1;
    // rank 2 of the last value beats rank 1, so the capture ends at once.
    if (hat_rank(value) > 0) {
        // Back from a diagonal to one of its directions: the diagonal was meant.
        if (hat_rank(last) > hat_rank(value)) {
            keybind_end(gui);
            return;
        }
        // A hat of a third joystick does not fit the chord and is ignored like a fourth button.
        if (hotkey_v3_add_joy_pov(&gui->keybind_hotkey, &pov)) gui->keybind_joy_hats[e].last_value = value;
    } else if (hat_rank(last) > 0) {
        keybind_end(gui);
    } else {
        gui->keybind_joy_hats[e].last_value = value;
    }
}

// Pulls the controller messages gathered since the last call and feeds each through
// handle_keybind_xinput.
void keybind_poll_controllers(gui_state* gui) {
    if (!gui->is_keybind_active || !gui->keybind_pads.running) return;
    std::vector<xinput_message> keystrokes;
    gui_xinput_poll(&gui->keybind_pads, &keystrokes);
    for (const xinput_message& m : keystrokes) handle_keybind_xinput(gui, &m);
}

void keybind_unbind(gui_state* gui, const morvane_profile_settings_t* ps, morvane_key_t* key) {
    char* name = morvane_key_display_name(ps, key);
    char text[512];
    // The display name is copied into text before being freed, so the notification holds no
    // pointer to it.
    snprintf(text, sizeof text, tr(209), name);
    xfree(name);
    gui->notifications.push_back({0, text, gui->now + NOTICE_MS});
    // Keys without a has_key flag only get their chord zeroed.
    if (bool* has_key = morvane_key_get_has_key(key)) *has_key = false;
    *morvane_key_get_hotkey(key) = MORVANE_HOTKEY_INIT_ZERO;
}

// Drops a running capture without calling finish, so nothing is stored, sent or logged; the pads
// are deinitialised even when no capture runs.
void keybind_deinit(gui_state* gui) {
    if (gui->is_keybind_active) {
        gui->is_keybind_active = false;
        gui->keybind_target.valid = false;
        gui->keybind_hotkey = MORVANE_HOTKEY_INIT_ZERO;
        gui->keybind_joy_hats.clear();
    }
    gui_xinput_deinit(&gui->keybind_pads);
}

// A null reader restores async_key_state_is_down.
void keybind_set_key_reader(bool (*is_down)(uint32_t vk)) { key_reader = is_down ? is_down : async_key_state_is_down; }
