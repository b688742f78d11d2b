/*
 * Turns plain inputs from the settings window into display decisions: the state icon, whether the
 * engine and profile switching may run, the footer rows and band heights, the level line and state
 * bars, page addresses, the modal, the volume slider mapping, the restart countdown, the
 * capture-device list, the sound slots and when to draw. Each function reads only its arguments
 * and the read-only constants and icon table here, so the functions can be called in any order.
 * gui_redraw_at builds on gui_redraw_due, and gui_devices_selected_uuid reads what
 * gui_devices_choose built.
 */
#include "ui/gui_rules.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "engine/devices.h"
#include "foundation/hotkey_v3.h"
#include "foundation/morvane_pb.h"
#include "foundation/settings_v3.h"
#include "foundation/translations.h"
#include "foundation/ulid.h"
#include "foundation/w_log.h"

namespace {

// Short aliases for the engine's key-group states, so the switch cases and colour checks below
// compare against them directly.
constexpr uint32_t INACTIVE = MORVANE_KEY_GROUP_STATE_INACTIVE;
constexpr uint32_t ACTIVE = MORVANE_KEY_GROUP_STATE_ACTIVE;
constexpr uint32_t RELEASE_DELAY = MORVANE_KEY_GROUP_STATE_ACTIVE_RELEASE_DELAY;
constexpr uint32_t TAP_WINDOW = MORVANE_KEY_GROUP_STATE_ACTIVE_TAP_ACTIVATION_WINDOW;

// The row order must match the gui_state_icon values 0 to 4, because gui_state_icon_info_of
// indexes this table by that value. Inactive has no badge (0).
const gui_state_icon_info k_icons[] = {
    {IDI_STATE_MUTED, IDI_BADGE_MUTED, "muted"},
    {IDI_STATE_TOGGLE_MUTE, IDI_BADGE_TOGGLE_MUTE, "toggle mute"},
    {IDI_STATE_INACTIVE, 0, "inactive"},
    {IDI_STATE_ACTIVE, IDI_BADGE_ACTIVE, "active"},
    {IDI_STATE_RELEASE_DELAY, IDI_BADGE_RELEASE_DELAY, "release delay or activation window"},
};

// same_text is false when either side is null, so a null wanted text never matches. has_text
// treats null and "" alike.
bool same_text(const char* a, const char* b) { return a && b && strcmp(a, b) == 0; }
bool has_text(const char* s) { return s && *s; }

}  // namespace

gui_state_icon gui_state_icon_for(bool is_muted, uint32_t aggregate_state, const std::vector<uint8_t>& toggle_mute) {
    // Muted wins over every state. Toggle mute is looked at only while inactive, so an active
    // state with a toggled group still shows active.
    if (is_muted) return GUI_STATE_ICON_muted;
    switch (aggregate_state) {
        case RELEASE_DELAY:
        case TAP_WINDOW: return GUI_STATE_ICON_release_delay;
        case ACTIVE: return GUI_STATE_ICON_active;
        case INACTIVE:
            // Any nonzero entry is enough. An empty vector gives inactive.
            for (uint8_t t : toggle_mute) {
                if (t) return GUI_STATE_ICON_toggle_mute;
            }
            return GUI_STATE_ICON_inactive;
        default: return GUI_STATE_ICON_inactive;
    }
}

const gui_state_icon_info& gui_state_icon_info_of(uint32_t icon) {
    // Any value past the table, GUI_STATE_ICON_none included, gets the inactive row.
    return icon < std::size(k_icons) ? k_icons[icon] : k_icons[GUI_STATE_ICON_inactive];
}

uint32_t gui_ui_state_for(bool server_hello_received, uint32_t updater_state) {
    if (!server_hello_received) return GUI_UI_STATE_STARTING;
    return updater_state == MORVANE_UPDATER_STATE_IDLE ? GUI_UI_STATE_NORMAL : GUI_UI_STATE_UPDATE;
}

bool gui_app_enabled_for(const gui_gate_inputs& in) {
    // An edit box blocks the engine only while the window is also active.
    return in.ui_state == GUI_UI_STATE_NORMAL && !in.keybind_active && !in.sound_modal_open &&
           !(in.window_active && in.text_edit_active);
}

bool gui_auto_switch_allowed_for(const gui_gate_inputs& in) {
    return in.gui_view != GUI_VIEW_first_time_setup && in.ui_state == GUI_UI_STATE_NORMAL && !in.keybind_active &&
           !in.sound_modal_open && !in.window_active && in.auto_profile_switch;
}

void gui_footer_rows_build(const gui_footer_inputs& in, std::vector<gui_footer_row>* out) {
    out->clear();
    size_t left_out = 0;
    // Rows past the cap are counted, not stored. For notice rows, user carries the notice's index
    // so the drawing code can find it.
    auto add = [&](gui_footer_kind kind, uint64_t user) {
        if (out->size() < GUI_MAX_FOOTER_ROWS) {
            out->push_back({kind, user});
        } else {
            ++left_out;
        }
    };
    if (!in.ipc_server_running) add(GUI_FOOTER_IPC_WARNING, 0);
    if (in.admin_row) add(GUI_FOOTER_ADMIN, 0);
    if (in.input_method == MORVANE_INPUT_METHOD_FAKER && !in.faker_input_available) add(GUI_FOOTER_FAKER_MISSING, 0);
    if (in.input_method == MORVANE_INPUT_METHOD_DORVIK && !in.dorvik_connected) add(GUI_FOOTER_DORVIK_MISSING, 0);
    for (size_t i = 0; i < in.notification_count; ++i) add(GUI_FOOTER_NOTIFICATION, i);
    if (in.update_offer) add(GUI_FOOTER_UPDATE_OFFER, 0);
    // One log line covers all the rows that were dropped.
    if (left_out) {
        w_log_printf(W_LOG_POS_FMT "WARN: %zu footer rows left out (at most %zu)\n", W_LOG_POS, left_out,
                     GUI_MAX_FOOTER_ROWS);
    }
}

bool gui_admin_row_shown(uint32_t gui_view, bool is_admin, bool route_device_refused) {
    return gui_view != GUI_VIEW_first_time_setup && !is_admin && route_device_refused;
}

float gui_top_bar_height(float window_padding_y) { return 2 * window_padding_y + GUI_TOP_BAR_ROW_HEIGHT; }

float gui_footer_height(const std::vector<float>& row_heights, float group_padding_y) {
    if (row_heights.empty()) return 0;
    float n = float(row_heights.size());
    // Example: three 20-pixel rows with padding 4 give (3-1)*1 + 3*2*4 = 26, plus 60, so 86.
    float h = (n - 1) * GUI_FOOTER_ROW_SPACING + n * 2 * group_padding_y;
    for (float r : row_heights) h += r;
    return std::ceil(h);
}

void gui_notifications_expire(std::vector<gui_notification>* notifications, uint64_t now) {
    // A notice whose until tick equals now is kept; it goes only once now is strictly past it.
    std::erase_if(*notifications, [now](const gui_notification& n) { return n.until_tick < now; });
}

gui_rgba gui_notification_colour(uint64_t kind) {
    // Kind 0 is red, 1 is yellow, and any other kind is white.
    if (kind == 0) return GUI_RED;
    if (kind == 1) return GUI_YELLOW;
    return GUI_WHITE;
}

bool gui_update_offer_shown(bool server_hello_received, const gui_update_result* result, bool update_check,
                            bool force_update) {
    return server_hello_received && result && update_check && (force_update || result->is_newer) &&
           !result->version.empty() && !result->archive_url.empty();
}

bool gui_setup_hides_state(uint32_t gui_view, uint32_t first_time_setup_step) {
    return gui_view == GUI_VIEW_first_time_setup && first_time_setup_step < 3;
}

gui_level_line gui_level_line_for(double current_value, bool is_muted, uint32_t aggregate_state, bool setup_hides,
                                  float bar_width, gui_rgba inactive_colour) {
    gui_level_line line{false, 0, inactive_colour};
    double db = 20.0 * std::log10(current_value);  // -inf for 0, NaN below
    // The negated test also catches NaN and exactly -50 dB, leaving draw false.
    if (!(db > -50.0) || setup_hides) return line;
    line.draw = true;
    // Example: a value of 0.1 is -20 dB, giving (-20+50)/50 = 0.6 of the bar. A value above 1
    // gives a positive dB that is capped at 0, so the full width.
    line.width = float(std::min(db, 0.0) + 50.0) / 50.0f * bar_width;
    // An unmuted inactive or unknown state keeps inactive_colour.
    if (is_muted) {
        line.colour = GUI_MUTED_LINE;
    } else if (aggregate_state == ACTIVE) {
        line.colour = GUI_GREEN;
    } else if (aggregate_state == RELEASE_DELAY || aggregate_state == TAP_WINDOW) {
        line.colour = GUI_AMBER;
    }
    return line;
}

gui_rgba gui_top_label_colour(bool is_muted, uint32_t aggregate_state, gui_rgba text_colour) {
    if (is_muted) return GUI_RED;
    if (aggregate_state == ACTIVE) return GUI_GREEN;
    if (aggregate_state == RELEASE_DELAY || aggregate_state == TAP_WINDOW) return GUI_AMBER;
    return text_colour;
}

std::string gui_top_label(const char* profile_name, uint32_t activation_mode, const char* device_name) {
    // Null names become empty, but both separators are always written.
    std::string s = profile_name ? profile_name : "";
    s += " | ";
    s += morvane_activation_mode_short_name(morvane_activation_mode_t(activation_mode));
    s += " | ";
    s += device_name ? device_name : "";
    return s;
}

std::vector<const morvane_key_t*> gui_top_bar_keys(const morvane_profile_settings_t* ps, size_t* left_out) {
    std::vector<const morvane_key_t*> keys;
    *left_out = 0;
    for (pb_size_t i = 0; i < ps->keys_count; ++i) {
        const morvane_key_t& k = ps->keys[i];
        // Only push-to-talk Keys that hold a key are counted; other variants and unbound ones are
        // skipped without counting toward left_out.
        if (k.which_variant != MORVANE_KEY_KEY_PUSH_TO_TALK_TAG || !k.variant.key_push_to_talk.has_key) continue;
        if (keys.size() < GUI_MAX_TOP_BAR_KEYS) {
            keys.push_back(&k);
        } else {
            ++*left_out;
        }
    }
    return keys;
}

float gui_top_bar_key_width(float text_width) { return std::max(text_width + 20.0f, 25.0f); }

gui_ptt_bar gui_ptt_state_bar_for(uint32_t state, bool toggle_mute, uint64_t now, uint64_t change_tick,
                                  uint32_t release_delay_ms, uint32_t activation_window_ms) {
    const gui_rgba amber = {200, 200, 35, 50};
    // A length of 0 gives 0 instead of dividing by zero. Example: a 500 ms release delay 125 ms
    // after the change gives 0.75. A now before change_tick counts as no time passed, giving 1.
    auto shrinking = [&](uint32_t length) {
        if (length == 0) return 0.0f;
        double elapsed = now > change_tick ? double(now - change_tick) : 0.0;
        return float(std::clamp(1.0 - elapsed / length, 0.0, 1.0));
    };
    switch (state) {
        case INACTIVE:
            // Inactive draws a full bar only under toggle mute.
            if (toggle_mute) return {true, {200, 20, 200, 50}, 1.0f};
            return {false, {}, 0};
        case ACTIVE: return {true, {50, 200, 50, 50}, 1.0f};
        case RELEASE_DELAY: return {true, amber, shrinking(release_delay_ms)};
        case TAP_WINDOW: return {true, amber, shrinking(activation_window_ms)};
        default: return {false, {}, 0};  // not a state the engine reports
    }
}

std::string gui_url_build(const char* address, const char* source, const uint8_t* client_id, size_t client_id_size) {
    std::string url = address ? address : "";
    const char* sep = "?";
    if (source) {
        url += "?utm_source=";
        url += source;
        sep = "&";
    }
    // A client id of any other size is left out. The buffer holds the 26-character ULID text and
    // its terminator.
    if (client_id && client_id_size == 16) {
        char text[27];
        ulid_bin_to_str(client_id, text);
        url += sep;
        url += "cid=";
        url += text;
    }
    return url;
}

gui_modal gui_modal_choose(bool keybind_active, uint64_t now, uint64_t keybind_end_tick, bool delete_open,
                           bool sound_open) {
    // keybind_end_tick keeps the key-binding modal up until that tick after a capture ends, ahead
    // of the other modals.
    if (keybind_active || now < keybind_end_tick) return GUI_MODAL_KEYBIND;
    if (delete_open) return GUI_MODAL_DELETE_PROFILE;
    if (sound_open) return GUI_MODAL_SOUND;
    return GUI_MODAL_NONE;
}

uint32_t gui_special_key_vk(int item) {
    // Example: item 1 gives 0x7C and item 12 gives 0x87. Item 0 and items 13 and up give 0.
    if (item < 1 || item >= GUI_SPECIAL_KEY_ITEMS) return 0;
    return 0x7C + uint32_t(item - 1);
}

bool gui_keybind_take_special(morvane_hotkey_t* chord, uint32_t vk) {
    // With 10 keys and vk absent, nothing is added and false comes back, so the capture goes on.
    // The assert relies on room having been checked first.
    if (!hotkey_v3_contains(chord, vk) && chord->keys_count < 10) {
        bool ok = hotkey_v3_add(chord, vk);
        w_assert(ok);
    }
    return hotkey_v3_contains(chord, vk);
}

// Strictly greater: at exactly open_tick + 100 the modal still stays.
bool gui_sound_modal_may_close(uint64_t now, uint64_t open_tick) { return now > open_tick + 100; }

double gui_volume_slider_max(bool in_db) { return in_db ? 50000000.0 : 1000000.0; }

double gui_volume_to_slider(double volume, bool in_db) {
    // Example in dB: a volume of 0.5 is about -6.02 dB, giving about 43.98e6 of 50e6.
    if (!in_db) return std::clamp(volume, 0.0, 1.0) * 1000000.0;
    double db = 20.0 * std::log10(volume);
    if (!(db > -50.0)) return 0;
    return (std::min(db, 0.0) + 50.0) * 1000000.0;
}

double gui_volume_from_slider(double value, bool in_db) {
    if (!in_db) return value / 1000000.0;
    // Not an exact inverse at the left end: 0 gives 10^(-2.5), about 0.0032, not a volume of 0.
    return std::pow(10.0, (value / 1000000.0 - 50.0) / 20.0);
}

bool gui_restart_due(uint64_t success_tick, uint64_t now) {
    // A success tick of 0 means no update succeeded, so no restart is ever due.
    return success_tick != 0 && now >= success_tick + GUI_RESTART_DELAY_MS;
}

std::string gui_restart_countdown_text(uint64_t success_tick, uint64_t now) {
    if (success_tick == 0 || now >= success_tick + GUI_RESTART_DELAY_MS) return "";
    char text[128];
    // The seconds left are passed as a fraction. Example: 1200 ms left gives 1.2.
    snprintf(text, sizeof text, tr(164), double(success_tick + GUI_RESTART_DELAY_MS - now) / 1000.0);
    return text;
}

gui_device_choice gui_devices_choose(const std::vector<devices_list_entry>* list, const char* device_name,
                                     const char* device_uuid) {
    gui_device_choice c{{}, false, 0};
    if (list) {
        for (const devices_list_entry& e : *list) c.entries.push_back({e.name ? e.name : "", e.uuid ? e.uuid : "", e.index});
    }
    auto find = [&](bool by_uuid) -> int {
        const char* want = by_uuid ? device_uuid : device_name;
        if (!has_text(want)) return -1;
        for (size_t i = 0; i < c.entries.size(); ++i) {
            if (same_text((by_uuid ? c.entries[i].uuid : c.entries[i].name).c_str(), want)) return int(i);
        }
        return -1;
    };
    // The id is tried first, then the name.
    int found = find(true);
    if (found < 0) found = find(false);
    // Only a match past row 0 counts as existing. A match at row 0 leaves the flag false and adds
    // nothing.
    if (found >= 1) {
        c.current_device_exists = true;
    } else if (found < 0 && (has_text(device_name) || has_text(device_uuid))) {
        // Not connected now: listed anyway, so that the choice stays visible.
        w_log_printf(W_LOG_POS_FMT "device is not connected --> add to list anyway (name %s, uuid %s)\n", W_LOG_POS,
                     device_name ? device_name : "(null)", device_uuid ? device_uuid : "(null)");
        // The added row's index is the position it takes in the list.
        c.entries.push_back({device_name ? device_name : "", device_uuid ? device_uuid : "", int32_t(c.entries.size())});
    }
    // The search runs again so the row just added can be found. Without a match by id or name, row
    // 0 is chosen.
    int by_uuid = find(true);
    c.device_index = by_uuid >= 0 ? by_uuid : std::max(find(false), 0);
    return c;
}

const char* gui_devices_selected_uuid(const gui_device_choice& c) {
    // Row 0, a device not found among the server's real ones, or an index past the list all give
    // null.
    if (c.device_index > 0 && c.current_device_exists && size_t(c.device_index) < c.entries.size()) {
        return c.entries[size_t(c.device_index)].uuid.c_str();
    }
    return nullptr;
}

morvane_sound_t* gui_profile_sound(morvane_profile_settings_t* ps, uint32_t slot, bool** has_flag, bool* has_builtin) {
    struct slot_field {
        bool morvane_profile_settings_t::*has;
        morvane_sound_t morvane_profile_settings_t::*sound;
        bool builtin;
    };
    using P = morvane_profile_settings_t;
    // The table position is the slot number. Member pointers let one entry give both the presence
    // flag and the sound.
    static const slot_field k_slots[16] = {
        {&P::has_sound_on_ptt_down, &P::sound_on_ptt_down, true},
        {&P::has_sound_on_ptt_up, &P::sound_on_ptt_up, true},
        {&P::has_sound_on_push_to_mute_down, &P::sound_on_push_to_mute_down, false},
        {&P::has_sound_on_push_to_mute_up, &P::sound_on_push_to_mute_up, false},
        {&P::has_sound_on_push_to_mute_global_down, &P::sound_on_push_to_mute_global_down, false},
        {&P::has_sound_on_push_to_mute_global_up, &P::sound_on_push_to_mute_global_up, false},
        {&P::has_sound_on_set_mode_to_voice_activity, &P::sound_on_set_mode_to_voice_activity, true},
        {&P::has_sound_on_set_mode_to_tap, &P::sound_on_set_mode_to_tap, true},
        {&P::has_sound_on_set_mode_to_manual, &P::sound_on_set_mode_to_manual, true},
        {&P::has_sound_on_set_mode_to_tap_open_mic_to_ptt, &P::sound_on_set_mode_to_tap_open_mic_to_ptt, true},
        {&P::has_sound_on_set_mode_to_manual_open_mic_to_ptt, &P::sound_on_set_mode_to_manual_open_mic_to_ptt, true},
        {&P::has_sound_on_toggle_mute_global_on, &P::sound_on_toggle_mute_global_on, true},
        {&P::has_sound_on_toggle_mute_global_off, &P::sound_on_toggle_mute_global_off, true},
        {&P::has_sound_on_toggle_mute_on, &P::sound_on_toggle_mute_on, true},
        {&P::has_sound_on_toggle_mute_off, &P::sound_on_toggle_mute_off, true},
        {&P::has_mic_inactivity_sound, &P::mic_inactivity_sound, true},
    };
    // For a null ps or a slot of 16 or more, the output pointers are left untouched.
    if (!ps || slot >= 16) return nullptr;
    if (has_flag) *has_flag = &(ps->*k_slots[slot].has);
    if (has_builtin) *has_builtin = k_slots[slot].builtin;
    return &(ps->*k_slots[slot].sound);
}

int64_t gui_profile_index(const morvane_settings_t* settings, const uint8_t id[16]) {
    // A null settings gives -1 without searching.
    if (!settings) return -1;
    return settings_v3_find_profile(settings, id);
}

// ---- Drawing frames ------------------------------------------------------------------------------

bool gui_redraw_due(const gui_redraw_inputs& in) {
    // Pending frames, animation, or no frame drawn yet always force a draw.
    if (in.frames_pending > 0 || in.animating || in.last_drawn == 0) return true;
    // A wake_at of 0 means no change is due.
    if (in.wake_at != 0 && in.now >= in.wake_at) return true;
    // A clock that reads earlier than the last frame counts as no time passed.
    uint64_t since = in.now > in.last_drawn ? in.now - in.last_drawn : 0;
    if (in.level_moved && since >= GUI_LEVEL_REDRAW_MS) return true;
    // A live view returns here, so clock_view matters only when live_view is off.
    if (in.live_view) return since >= GUI_LIVE_REDRAW_MS;
    return in.clock_view && since >= GUI_IDLE_REDRAW_MS;
}

uint64_t gui_redraw_at(const gui_redraw_inputs& in) {
    // Example: last drawn at 1000 in a live view, with now at 1100, gives 1250; a wake_at of 1200
    // brings it to 1200. The max with now keeps the result from lying in the past.
    if (gui_redraw_due(in)) return in.now;
    uint64_t at = UINT64_MAX;
    if (in.live_view) at = in.last_drawn + GUI_LIVE_REDRAW_MS;
    else if (in.clock_view) at = in.last_drawn + GUI_IDLE_REDRAW_MS;
    if (in.wake_at != 0) at = std::min(at, in.wake_at);
    if (in.level_moved) at = std::min(at, in.last_drawn + GUI_LEVEL_REDRAW_MS);
    return std::max(at, in.now);
}

int64_t gui_level_step(double current_value) { return level_display_step(current_value); }
