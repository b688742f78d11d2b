/*
 * Holds the overlay's picture of the main program and derives from it what the window shows. That
 * picture is a settings record (the defaults until a valid settings_changed arrives), the key
 * group states, the aggregate state, the mute flags and the drag state. overlay_handle_ipc_message
 * updates these fields and returns change bits only for settings. overlay_view_of folds everything
 * into an overlay_view (connected, icon, text, position), and two views can be compared with
 * overlay_view_equal. A drag moves only drag_pos until overlay_drag_end writes the final position
 * into the current profile's overlay settings. The state owns settings, key_group_states and the
 * reader, and overlay_state_deinit frees them.
 */
#include "overlay/overlay_state.h"

#include <cstring>
#include <vector>

#include "core/strxcpy.h"
#include "core/sxprintf.h"
#include "core/xmalloc.h"
#include "foundation/hotkey_v3.h"
#include "foundation/morvane_pb.h"
#include "foundation/settings_v3.h"
#include "foundation/translations.h"
#include "foundation/w_log.h"

namespace {

// UI texts: the first activation mode's name (the others follow in mode order).
constexpr int TR_ACTIVATION_MODE_FIRST = 45;
// Modes 0 to 4 take texts 45 to 49. Any other value, or no profile settings at all, shows
// "unknown".
constexpr int ACTIVATION_MODE_COUNT = 5;

// Position of a profile without overlay settings (the defaults').
constexpr int32_t DEFAULT_X = 10;
constexpr int32_t DEFAULT_Y = 10;

// Null when the current profile carries no settings. Callers then treat it as having no key
// groups.
const morvane_profile_settings_t* current_profile_settings(const overlay_state* self) {
    const morvane_profile_t* p = settings_v3_get_current_profile(self->settings);
    return p->has_settings ? &p->settings : nullptr;
}

// Null unless the current profile has both settings and overlay settings, so every reader falls
// back to defaults on null.
const morvane_overlay_settings_t* overlay_settings_of(const morvane_settings_t* settings) {
    const morvane_profile_t* p = settings_v3_get_current_profile(settings);
    return p->has_settings && p->settings.has_overlay ? &p->settings.overlay : nullptr;
}

// Appends text at *len, cut to what fits; the buffer stays terminated.
void append(char* buffer, size_t size, size_t* len, const char* text) {
    // Once only the terminator fits, further text is dropped. For example, with size 8, len 5 and
    // text "abc", strxcpy gets 3 bytes, copies "ab" and the terminator, and len becomes 7, which
    // is full.
    if (*len + 1 >= size) return;
    strxcpy(buffer + *len, text, int32_t(size - *len));
    *len += strlen(buffer + *len);
}

// The same test as append's early return: only room for the terminator is left.
bool buffer_full(size_t size, size_t len) { return len + 1 >= size; }

// Stores the value as 0 or 1 and reports whether it differed from before, so callers can log only
// real changes.
bool set_flag(uint8_t* field, bool value) {
    uint8_t v = value ? 1 : 0;
    bool changed = *field != v;
    *field = v;
    return changed;
}

}  // namespace

// The first argument not starting with "--" is the address, and unknown "--" options are ignored.
// --cip takes the next argument as its value. With no address the result is still true and the
// address stays empty, which overlay_conn_open then refuses.
bool overlay_parse_args(int argc, const char* const* argv, overlay_options* out) {
    *out = overlay_options{};
    bool have_address = false;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (strncmp(a, "--", 2) != 0) {
            if (have_address) continue;  // later plain arguments are not addresses
            if (strlen(a) >= sizeof out->address) {
                w_log_printf(W_LOG_POS_FMT "ERR: address longer than %zu bytes\n", W_LOG_POS, sizeof out->address - 1);
                return false;
            }
            strxcpy(out->address, a, int32_t(sizeof out->address));
            have_address = true;
        } else if (strcmp(a, "--exit-if-disconnected") == 0) {
            out->exit_if_disconnected = 1;
        } else if (strcmp(a, "--child") == 0) {
            out->child = 1;
        } else if (strcmp(a, "--debug-ipc") == 0) {
            out->debug_ipc = 1;
        } else if (strcmp(a, "--cip") == 0) {
            if (i + 1 >= argc || strlen(argv[i + 1]) >= sizeof out->cip) {
                w_log_printf(W_LOG_POS_FMT "ERR: --cip needs a name of at most %zu bytes\n", W_LOG_POS,
                             sizeof out->cip - 1);
                return false;
            }
            strxcpy(out->cip, argv[++i], int32_t(sizeof out->cip));
            out->has_cip = 1;
        }
    }
    return true;
}

void overlay_state_init(overlay_state* self, const overlay_options* options) {
    *self = overlay_state{};
    self->options = *options;
    self->settings = settings_v3_get_defaults();
    // running starts at 1, and the loop in main ends when any handler sets it to 0.
    self->running = 1;
    morvane_pb_delimited_reader_init(&self->reader);
}

void overlay_state_deinit(overlay_state* self) {
    settings_v3_free(self->settings);
    self->settings = nullptr;
    // The count is reset with the array, so a later lookup never indexes freed memory.
    xfree(self->key_group_states);
    self->key_group_states = nullptr;
    self->key_group_states_count = 0;
    morvane_pb_delimited_reader_free(&self->reader);
}

const morvane_overlay_settings_t* overlay_settings(const overlay_state* self) {
    return overlay_settings_of(self->settings);
}

void overlay_stored_position(const overlay_state* self, int32_t* x, int32_t* y) {
    const morvane_overlay_settings_t* ov = overlay_settings(self);
    *x = ov ? ov->x : DEFAULT_X;
    *y = ov ? ov->y : DEFAULT_Y;
}

bool overlay_is_unlocked(const overlay_state* self) {
    const morvane_overlay_settings_t* ov = overlay_settings(self);
    return ov && ov->unlock_for_moving;
}

namespace {

uint32_t handle_settings_changed(overlay_state* self, const morvane_ipc_message_settings_changed_t& m) {
    if (!m.has_settings) return OVERLAY_CHANGE_NONE;
    char why[256];
    // An invalid record is refused and the previous settings stay in force, so the state only ever
    // holds a validated record.
    if (!settings_v3_validate(&m.settings, why, sizeof why)) {
        w_log_printf(W_LOG_POS_FMT "ERR: settings_changed refused: %s\n", W_LOG_POS, why);
        return OVERLAY_CHANGE_NONE;
    }
    // A copy owned by the state, since the message is released right after handling. Clone failure
    // also keeps the old settings.
    morvane_settings_t* settings = settings_v3_clone_without_migrations(&m.settings);
    if (!settings) return OVERLAY_CHANGE_NONE;
    const morvane_overlay_settings_t* before = overlay_settings_of(self->settings);
    const morvane_overlay_settings_t* after = overlay_settings_of(settings);
    uint32_t change = OVERLAY_CHANGE_NONE;
    // !before != !after is true when overlay settings appear or disappear. For example, if before
    // is null and after holds x 20, y 30, both POSITION and STYLE are set. If both exist and only
    // x differs, only POSITION is set.
    if (!before != !after || (before && (before->x != after->x || before->y != after->y))) {
        change |= OVERLAY_CHANGE_POSITION;
    }
    if (!before != !after || (before && before->unlock_for_moving != after->unlock_for_moving)) {
        change |= OVERLAY_CHANGE_STYLE;
    }
    // The old record is freed only after before has been read from it.
    settings_v3_free(self->settings);
    self->settings = settings;
    return change;
}

}  // namespace

uint32_t overlay_handle_ipc_message(overlay_state* self, const morvane_ipc_message_t* msg) {
    switch (msg->which_message) {
        case MORVANE_IPC_MESSAGE_ACTIVITY_STATE_CHANGED_TAG: {
            const auto& m = msg->message.activity_state_changed;
            // The new array replaces the old one completely. A message with no states leaves it
            // null and the count 0.
            xfree(self->key_group_states);
            self->key_group_states = nullptr;
            self->key_group_states_count = m.key_group_states_count;
            if (m.key_group_states_count > 0) {
                self->key_group_states = static_cast<morvane_key_group_state_t*>(
                    xmemdup(m.key_group_states, m.key_group_states_count * sizeof *m.key_group_states));
            }
            morvane_pb_enum_copy(&self->aggregate_state, m.aggregate_state);
            break;
        }
        case MORVANE_IPC_MESSAGE_GLOBAL_MUTE_CHANGED_TAG:
            self->is_muted = msg->message.global_mute_changed.is_muted ? 1 : 0;
            break;
        case MORVANE_IPC_MESSAGE_SETTINGS_CHANGED_TAG:
            return handle_settings_changed(self, msg->message.settings_changed);
        // The current value is not used by the overlay.
        case MORVANE_IPC_MESSAGE_CURRENT_VALUE_CHANGED_TAG: break;
        case MORVANE_IPC_MESSAGE_APP_ENABLED_STATE_CHANGED_TAG:
            self->app_enabled_state = msg->message.app_enabled_state_changed.app_enabled_state;
            w_log_printf(W_LOG_POS_FMT "app_enabled_state changed to %d\n", W_LOG_POS, int(self->app_enabled_state));
            break;
        case MORVANE_IPC_MESSAGE_TOGGLE_MUTE_GLOBAL_CHANGED_TAG:
            set_flag(&self->is_toggle_mute_global_active,
                     msg->message.toggle_mute_global_changed.is_toggle_mute_global_active);
            w_log_printf(W_LOG_POS_FMT "is_toggle_mute_global_active changed to %d\n", W_LOG_POS,
                         self->is_toggle_mute_global_active);
            break;
        case MORVANE_IPC_MESSAGE_TOGGLE_MUTE_CHANGED_TAG: {
            const auto& m = msg->message.toggle_mute_changed;
            w_log_printf(W_LOG_POS_FMT "toggle_mute[%zu] changed to %d\n", W_LOG_POS, size_t(m.key_group_index),
                         m.toggle_mute ? 1 : 0);
            // An index at or past OVERLAY_TOGGLE_MUTE_STATES is logged but not stored.
            if (m.key_group_index < OVERLAY_TOGGLE_MUTE_STATES) {
                self->toggle_mute_states[m.key_group_index] = m.toggle_mute ? 1 : 0;
            }
            break;
        }
        case MORVANE_IPC_MESSAGE_MIC_INACTIVE_CHANGED_TAG: {
            uint8_t before = self->is_mic_inactive;
            if (set_flag(&self->is_mic_inactive, msg->message.mic_inactive_changed.is_mic_inactive)) {
                w_log_printf(W_LOG_POS_FMT "is_mic_inactive: %d --> %d\n", W_LOG_POS, before, self->is_mic_inactive);
            }
            break;
        }
        default:
            if (self->options.debug_ipc) {
                w_log_printf(W_LOG_POS_FMT "unhandled message type %u\n", W_LOG_POS, unsigned(msg->which_message));
            }
            break;
    }
    // Every message except settings_changed returns no change bits, even when it changes what the
    // view will show.
    return OVERLAY_CHANGE_NONE;
}

overlay_icon overlay_choose_icon(const overlay_state* self) {
    // Priority: global mute, then the active and delay states. Only an inactive aggregate goes on
    // to the toggle mute check, and any unknown value shows the idle icon.
    if (self->is_muted) return OVERLAY_ICON_MUTED;
    // The states come from main as any int32: compared as the integers they are.
    switch (morvane_pb_enum_value(self->aggregate_state)) {
        case MORVANE_KEY_GROUP_STATE_ACTIVE: return OVERLAY_ICON_ACTIVE;
        case MORVANE_KEY_GROUP_STATE_ACTIVE_RELEASE_DELAY:
        case MORVANE_KEY_GROUP_STATE_ACTIVE_TAP_ACTIVATION_WINDOW: return OVERLAY_ICON_DELAY;
        case MORVANE_KEY_GROUP_STATE_INACTIVE: break;
        default: return OVERLAY_ICON_IDLE;
    }
    const morvane_overlay_settings_t* ov = overlay_settings(self);
    if (!ov || !ov->show_when_inactive) return OVERLAY_ICON_NONE;
    // Only the key groups of the current profile: a toggle mute left on in another profile's
    // group does not count.
    const morvane_profile_settings_t* ps = current_profile_settings(self);
    // For example, if the profile has 2 groups and only toggle_mute_states[3] is set, the icon is
    // idle.
    size_t groups = ps ? morvane_key_group_count(ps) : 0;
    for (size_t i = 0; i < groups && i < OVERLAY_TOGGLE_MUTE_STATES; ++i) {
        if (self->toggle_mute_states[i]) return OVERLAY_ICON_TOGGLE_MUTE;
    }
    return OVERLAY_ICON_IDLE;
}

size_t overlay_held_ptt_names(const overlay_state* self, char* buffer, size_t size) {
    if (size == 0) return 0;
    buffer[0] = '\0';
    const morvane_profile_settings_t* ps = current_profile_settings(self);
    if (!ps) return 0;
    // A group's state belongs to its place among the groups in the Keys; its name goes where the
    // order chosen in the Overlay view puts it.
    std::vector<size_t> group_of(ps->keys_count, 0);
    for (size_t k = 0, group = 0; k < ps->keys_count; ++k) {
        if (ps->keys[k].which_variant == MORVANE_KEY_KEY_PUSH_TO_TALK_TAG) group_of[k] = group++;
    }
    size_t len = 0, names = 0;
    for (const morvane_key_t* key : morvane_key_groups_sorted(const_cast<morvane_profile_settings_t*>(ps))) {
        if (buffer_full(size, len)) break;
        size_t group = group_of[size_t(key - ps->keys)];
        // A group beyond the states received so far is skipped, as is an inactive one.
        if (group >= self->key_group_states_count) continue;
        if (morvane_pb_enum_value(self->key_group_states[group]) == MORVANE_KEY_GROUP_STATE_INACTIVE) continue;
        const morvane_key_push_to_talk_t& ptt = key->variant.key_push_to_talk;
        char hotkey_text[128];
        const char* name = ptt.name;
        // Without a name, the text of the group's hotkey stands in for it.
        if (!name || !name[0]) {
            hotkey_v3_to_string(hotkey_text, sizeof hotkey_text, ptt.has_key ? &ptt.key : nullptr);
            name = hotkey_text;
        }
        if (names > 0) append(buffer, size, &len, ", ");
        append(buffer, size, &len, name);
        // The count includes a name that append had to cut short, so a nonzero result only means
        // something was written.
        ++names;
    }
    return names;
}

bool overlay_compose_text(const overlay_state* self, char* buffer, size_t size) {
    if (size == 0) return false;
    buffer[0] = '\0';
    const morvane_overlay_settings_t* ov = overlay_settings(self);
    bool show_names = ov && ov->show_ptt_key_display_name;
    size_t len = 0;
    // Two forms. With "[INACTIVE] " or show_activation_mode, the text is the mode name, followed
    // by ": " and the held names when they are shown. Otherwise it is the held names alone. For
    // example, with mode 1 and "Team" held, the text is tr(46), ": Team".
    if (self->is_mic_inactive || (ov && ov->show_activation_mode)) {
        if (self->is_mic_inactive) append(buffer, size, &len, "[INACTIVE] ");
        const morvane_profile_settings_t* ps = current_profile_settings(self);
        int32_t mode = ps ? morvane_pb_enum_value(ps->activation_mode) : -1;
        const char* mode_name =
            mode >= 0 && mode < ACTIVATION_MODE_COUNT ? tr(TR_ACTIVATION_MODE_FIRST + mode) : "unknown";
        char names[512];
        if (show_names && overlay_held_ptt_names(self, names, sizeof names) > 0) {
            char both[OVERLAY_TEXT_SIZE];
            sxprintf(both, sizeof both, "%s: %s", mode_name, names);
            append(buffer, size, &len, both);
        } else {
            append(buffer, size, &len, mode_name);
        }
        return true;
    }
    if (show_names && overlay_held_ptt_names(self, buffer, size) > 0) return true;
    // The buffer is emptied again, since a call with no names leaves it empty anyway and false
    // means no text.
    buffer[0] = '\0';
    return false;
}

void overlay_view_of(const overlay_state* self, overlay_view* out) {
    *out = overlay_view{};
    out->connected = self->peer_identity_len > 0 ? 1 : 0;
    // A disconnected view keeps the zeroed icon and no text. Text is composed only when some icon
    // is shown.
    if (out->connected) {
        out->icon = overlay_choose_icon(self);
        if (out->icon != OVERLAY_ICON_NONE) out->has_text = overlay_compose_text(self, out->text, sizeof out->text);
    }
    out->dragging = self->dragging;
    // While dragging, the window follows drag_pos, not the stored position.
    if (self->dragging) {
        out->x = self->drag_pos[0];
        out->y = self->drag_pos[1];
    } else {
        overlay_stored_position(self, &out->x, &out->y);
    }
}

bool overlay_view_equal(const overlay_view& a, const overlay_view& b) {
    // The text is compared by content, so an equal text in another buffer counts as no change.
    return a.connected == b.connected && a.icon == b.icon && a.has_text == b.has_text &&
           strcmp(a.text, b.text) == 0 && a.dragging == b.dragging && a.x == b.x && a.y == b.y;
}

void overlay_drag_begin(overlay_state* self, int32_t cursor_x, int32_t cursor_y) {
    // A press on a locked overlay starts no drag, so later updates and the release do nothing.
    self->dragging = overlay_is_unlocked(self) ? 1 : 0;
    if (!self->dragging) return;
    int32_t x, y;
    overlay_stored_position(self, &x, &y);
    // For example, with the stored position at 100, 50 and the cursor at 110, 60, the offset is
    // -10, -10. A cursor at 130, 70 then puts the window at 120, 60.
    self->drag_offset[0] = x - cursor_x;
    self->drag_offset[1] = y - cursor_y;
    self->drag_pos[0] = x;
    self->drag_pos[1] = y;
}

bool overlay_drag_update(overlay_state* self, int32_t cursor_x, int32_t cursor_y) {
    if (!self->dragging) return false;
    int32_t x = cursor_x + self->drag_offset[0];
    int32_t y = cursor_y + self->drag_offset[1];
    // Compared with where the window is, not with the stored position: a drag that comes back
    // to its start moves the window back there too.
    if (x == self->drag_pos[0] && y == self->drag_pos[1]) return false;
    self->drag_pos[0] = x;
    self->drag_pos[1] = y;
    return true;
}

// Returns true only when the drop point differs from the stored position and the profile still has
// overlay settings. Only then is the new position written into self->settings.
bool overlay_drag_end(overlay_state* self) {
    if (!self->dragging) return false;  // a release without a press on the window
    self->dragging = 0;
    int32_t x, y;
    overlay_stored_position(self, &x, &y);
    if (self->drag_pos[0] == x && self->drag_pos[1] == y) return false;
    morvane_profile_t* p = settings_v3_get_current_profile(self->settings);
    if (!p->has_settings || !p->settings.has_overlay) return false;  // locked and reset meanwhile
    p->settings.overlay.x = self->drag_pos[0];
    p->settings.overlay.y = self->drag_pos[1];
    return true;
}
