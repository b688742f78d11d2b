#include "engine/monitor.h"

#include <algorithm>
#include <cmath>

#include "core/xmalloc.h"
#include "engine/keys.h"
#include "foundation/hotkey_v3.h"
#include "foundation/level_display.h"
#include "foundation/morvane_pb.h"
#include "foundation/settings_v3.h"
#include "foundation/w_log.h"

#define MLOG(format, ...) w_log_printf(W_LOG_POS_FMT format, W_LOG_POS __VA_OPT__(, ) __VA_ARGS__)

namespace {

constexpr uint32_t INACTIVE = MORVANE_KEY_GROUP_STATE_INACTIVE;
constexpr uint32_t ACTIVE = MORVANE_KEY_GROUP_STATE_ACTIVE;
constexpr uint32_t RELEASE_DELAY = MORVANE_KEY_GROUP_STATE_ACTIVE_RELEASE_DELAY;
constexpr uint32_t TAP_WINDOW = MORVANE_KEY_GROUP_STATE_ACTIVE_TAP_ACTIVATION_WINDOW;

constexpr uint32_t AUTOMATIC = MORVANE_ACTIVATION_MODE_AUTOMATIC;
constexpr uint32_t TAP_PTT = MORVANE_ACTIVATION_MODE_TAP_PTT;
constexpr uint32_t MANUAL = MORVANE_ACTIVATION_MODE_MANUAL;
constexpr uint32_t TAP_OPEN_MIC = MORVANE_ACTIVATION_MODE_TAP_OPEN_MIC_TO_PTT;
constexpr uint32_t MANUAL_OPEN_MIC = MORVANE_ACTIVATION_MODE_MANUAL_OPEN_MIC_TO_PTT;
constexpr uint32_t MODE_COUNT = 5;

morvane_profile_settings_t* profile(monitor_engine* m) {
    return &settings_v3_get_current_profile(m->settings)->settings;
}
const morvane_profile_settings_t* profile(const monitor_engine* m) {
    return &settings_v3_get_current_profile(static_cast<const morvane_settings_t*>(m->settings))->settings;
}

bool is_open_mic(uint32_t mode) { return mode == TAP_OPEN_MIC || mode == MANUAL_OPEN_MIC; }
bool is_tap(uint32_t mode) { return mode == TAP_PTT || mode == TAP_OPEN_MIC; }

const char* state_name(uint32_t state) {
    static const char* const names[] = {"inactive", "active", "release_delay", "tap_activation_window"};
    return state < 4 ? names[state] : "unknown";
}

int state_priority(uint32_t state) {
    if (state == ACTIVE) return 2;
    if (state == RELEASE_DELAY || state == TAP_WINDOW) return 1;
    return 0;
}

bool held_in_either(const monitor_engine* m, const morvane_hotkey_t* hotkey) {
    return hotkey_v3_is_pressed_in(hotkey, m->keys_physical) || hotkey_v3_is_pressed_in(hotkey, m->keys_passed);
}

// Byte `which` of the group's IPC states ([0] secondary push-to-talk, [1] push-to-mute); 0 when
// the array does not cover the group.
uint8_t ipc_state(const monitor_engine* m, size_t group, int which) {
    if (!m->ipc_key_group_states || group >= m->ipc_key_group_states_count) return 0;
    return m->ipc_key_group_states[group * 2 + which] ? 1 : 0;
}

bool ptt_key_unbound(const morvane_key_push_to_talk_t* ptt) { return !ptt->has_key || hotkey_v3_is_empty(&ptt->key); }

void play(monitor_engine* m, uint32_t slot) { m->io.play_sound(m, slot); }

void play_mode_sound(monitor_engine* m, uint32_t mode) {
    if (mode < MODE_COUNT) play(m, SFX_SLOT_set_mode_to_voice_activity + mode);
}

void count(monitor_engine* m, monitor_stat stat) { m->io.count(m, stat); }

bool send(monitor_engine* m, const monitor_event& e, bool may_drop) {
    if (m->io.send_event(m, &e, may_drop)) return true;
    if (e.kind == MONITOR_EVENT_activity_state_changed) xfree(e.payload.activity.states);
    return false;
}

// Calls f(group index, its KeyPushToTalk) for each key group in order.
template <class F>
void for_each_group(monitor_engine* m, const morvane_profile_settings_t* ps, F f) {
    size_t j = 0;
    for (pb_size_t i = 0; i < ps->keys_count && j < m->key_groups_count; i++) {
        if (ps->keys[i].which_variant != MORVANE_KEY_KEY_PUSH_TO_TALK_TAG) continue;
        f(j, ps->keys[i].variant.key_push_to_talk);
        j++;
    }
}

// The plain Keys (variants 1-10) held on this tick.
struct tick_keys {
    uint8_t plain_held[MORVANE_KEY_KEY_TOGGLE_MUTE_GLOBAL_TAG + 1];
};

// The group whose KeyPushToTalk has the id (as read at the start of the tick); null for none.
key_group_runtime* group_by_id(monitor_engine* m, uint64_t id) {
    for (size_t j = 0; j < m->key_groups_count; j++)
        if (m->key_groups[j].id == id) return &m->key_groups[j];
    return nullptr;
}

// ---- Tick steps -----------------------------------------------------------------------------

void read_mute_state(monitor_engine* m, uint32_t mode) {
    uint8_t muted = m->io.is_muted(m) ? 1 : 0;
    monitor_mute_write* w = &m->mute_write;
    if (w->pending && w->value == muted) {
        if (w->failing) MLOG("endpoint mute %d took after retrying\n", muted);
        *w = {};
    }
    if (muted == m->is_muted) return;
    MLOG("is_muted: %d --> %d\n", m->is_muted, muted);
    m->is_muted = muted;
    monitor_on_global_mute_changed(m, muted);
    if (is_open_mic(mode) && m->enabled) play(m, muted ? SFX_SLOT_ptt_up : SFX_SLOT_ptt_down);
}

void read_level(monitor_engine* m, uint32_t meter_type) {
    if (meter_type == MORVANE_METER_TYPE_PEAK_VALUE_API) {
        m->level = m->io.get_peak(m);
    } else if (meter_type == MORVANE_METER_TYPE_CAPTURE_API) {
        m->level = m->io.get_capture_peak(m);
    }
    // Until a new meter has delivered for a while, the meter it replaced reads the level too and
    // the louder counts: neither the time the change took nor the new stream's first moments
    // count as silence.
    if (m->meter_replaced && !m->meter_replaced_until_ms) m->meter_replaced_until_ms = m->now_ms + MONITOR_METER_OVERLAP_MS;
    if (m->meter_replaced && !monitor_replaced_meter_done(m, m->now_ms))
        m->level = std::max(m->level, (double)m->io.replaced_meter_level(m));
    // A level goes to main only when something there reads it: a reader that asked for levels,
    // when the level moved by what it can show, or the inactivity alert that follows the level
    // (only levels over its mark count). Any other would only wake main.
    int64_t step = level_display_step(m->level);
    bool shown_moved = m->levels_wanted && (!m->level_sent || step != m->level_sent_step);
    bool activity = profile(m)->mic_inactivity_detection == MORVANE_MIC_INACTIVITY_DETECTION_CURRENT_VALUE &&
                    m->level > MONITOR_MIC_ACTIVITY_LEVEL;
    if ((shown_moved || activity) && monitor_on_current_value_changed(m, m->level)) {
        m->level_sent = 1;
        m->level_sent_step = step;
    }
    // A change between two steps wakes the next one at once: the level in use rising over the
    // lowest level of interest (only that starts anything from silence; above it the steps run
    // anyway), or, for a reader, leaving what it was last sent. The level just read always lies
    // inside, so nothing wakes for a level already seen.
    float above = m->level > (double)monitor_lowest_level(m) ? INFINITY : monitor_lowest_level(m);
    float below = 0;
    if (m->levels_wanted && m->level_sent) {
        double low, high;
        level_display_band(m->level_sent_step, &low, &high);
        above = std::min(above, std::max((float)high, (float)m->level));
        below = std::min((float)low, (float)m->level);
    }
    bool capture = meter_type == MORVANE_METER_TYPE_CAPTURE_API;
    bool peak = meter_type == MORVANE_METER_TYPE_PEAK_VALUE_API;
    if (m->io.meter_wake_band) {
        m->io.meter_wake_band(m, capture ? below : 0, capture ? above : INFINITY, peak ? below : 0,
                              peak ? above : INFINITY);
    } else if (m->io.meter_wake_above) {
        m->io.meter_wake_above(m, capture ? above : INFINITY, peak ? above : INFINITY);
    }
}

// What the Keys read on this tick, in one pass over the profile's key list: each group's id,
// whether a push-to-mute Key of it is held, the rising edges of its toggle-mute Keys (their held
// states stored), the held state of each secondary Key, and which plain Keys are held.
void read_keys(monitor_engine* m, const morvane_profile_settings_t* ps, tick_keys* out) {
    for_each_group(m, ps, [&](size_t j, const morvane_key_push_to_talk_t& ptt) {
        key_group_runtime* g = &m->key_groups[j];
        g->id = ptt.id;
        g->push_to_mute_keys_held = g->toggle_rising = g->toggle_keys = g->extra_keys = 0;
    });
    *out = {};
    for (pb_size_t i = 0; i < ps->keys_count; i++) {
        const morvane_key_t* key = &ps->keys[i];
        pb_size_t v = key->which_variant;
        if (v >= MORVANE_KEY_KEY_PUSH_TO_MUTE_GLOBAL_TAG && v <= MORVANE_KEY_KEY_TOGGLE_MUTE_GLOBAL_TAG) {
            if (!out->plain_held[v]) out->plain_held[v] = held_in_either(m, morvane_key_get_hotkey(key));
            continue;
        }
        if (v < MORVANE_KEY_KEY_PUSH_TO_MUTE_TAG || v > MORVANE_KEY_KEY_EXTRA_TRIGGER_TAG) continue;
        key_group_runtime* g = group_by_id(m, *morvane_key_get_key_group_id(key));
        if (!g) continue;
        bool has_key = *morvane_key_get_has_key(key);
        const morvane_hotkey_t* hotkey = morvane_key_get_hotkey(key);
        if (v == MORVANE_KEY_KEY_PUSH_TO_MUTE_TAG) {
            if (has_key && !g->push_to_mute_keys_held) g->push_to_mute_keys_held = held_in_either(m, hotkey);
        } else if (v == MORVANE_KEY_KEY_TOGGLE_MUTE_TAG) {
            // Ranked among the group's set toggle-mute Keys.
            if (!has_key || g->toggle_keys >= MONITOR_GROUP_KEYS_MAX) continue;
            uint8_t held = held_in_either(m, hotkey);
            uint8_t* last = &g->toggle_key_held[g->toggle_keys++];
            if (held && !*last) g->toggle_rising = 1;
            *last = held;
        } else {
            // Ranked among all the group's secondary Keys, set or not.
            if (g->extra_keys >= MONITOR_GROUP_KEYS_MAX) continue;
            g->extra_now[g->extra_keys++] = has_key && held_in_either(m, hotkey);
        }
    }
}

void read_push_to_mute_state_single(monitor_engine* m, size_t j) {
    key_group_runtime* g = &m->key_groups[j];
    uint8_t held = ipc_state(m, j, 1) | g->push_to_mute_keys_held;
    if (held == g->push_to_mute) return;
    MLOG("push_to_mute[%zu]: %d --> %d\n", j, g->push_to_mute, held);
    g->push_to_mute = held;
    if (!m->enabled) return;
    if (held) {
        play(m, SFX_SLOT_push_to_mute_down);
        count(m, MONITOR_STAT_push_to_mute);
    } else {
        play(m, SFX_SLOT_push_to_mute_up);
    }
}

// Flips a group's toggle mute (a key's rising edge or a command).
void toggle_mute(monitor_engine* m, size_t j) {
    key_group_runtime* g = &m->key_groups[j];
    uint8_t on = !g->toggle_mute;
    MLOG("toggle_mute[%zu]: %d --> %d\n", j, g->toggle_mute, on);
    g->toggle_mute = on;
    if (on) {
        play(m, SFX_SLOT_toggle_mute_on);
        count(m, MONITOR_STAT_toggle_mute);
    } else {
        play(m, SFX_SLOT_toggle_mute_off);
    }
    monitor_on_toggle_mute_changed(m, j, on);
}

void read_push_to_mute_global_state(monitor_engine* m, const tick_keys& keys) {
    uint8_t held = m->ipc_push_to_mute_global || keys.plain_held[MORVANE_KEY_KEY_PUSH_TO_MUTE_GLOBAL_TAG];
    if (held == m->push_to_mute_global) return;
    MLOG("push_to_mute_global: %d --> %d\n", m->push_to_mute_global, held);
    m->push_to_mute_global = held;
    if (!m->enabled) return;
    if (held) {
        play(m, SFX_SLOT_push_to_mute_global_down);
        count(m, MONITOR_STAT_push_to_mute_global);
    } else {
        play(m, SFX_SLOT_push_to_mute_global_up);
    }
}

// The group's key as the system sees it, so the engine's own presses also sound and count.
void read_ptt_key_state_single(monitor_engine* m, uint32_t mode, size_t j, const morvane_key_push_to_talk_t& ptt) {
    key_group_runtime* g = &m->key_groups[j];
    uint8_t down = ptt.has_key && m->io.is_hotkey_pressed(m, &ptt.key);
    if (down == g->is_ptt_key_down) return;
    MLOG("ptt[%zu]: %d --> %d\n", j, g->is_ptt_key_down, down);
    g->is_ptt_key_down = down;
    if (ptt_key_unbound(&ptt)) {
        MLOG("ptt[%zu]: empty ptt key --> clear\n", j);
        if (g->is_ptt_key_down_physical) {
            MLOG("ptt[%zu].is_ptt_key_down_physical: %d --> %d\n", j, 1, 0);
            g->is_ptt_key_down_physical = 0;
        }
    }
    if (is_open_mic(mode) || !m->enabled) return;
    if (down) {
        play(m, SFX_SLOT_ptt_down);
        count(m, MONITOR_STAT_ptt_press);
    } else {
        play(m, SFX_SLOT_ptt_up);
    }
}

void read_extra_triggers_single(monitor_engine* m, size_t j) {
    key_group_runtime* g = &m->key_groups[j];
    uint8_t any = ipc_state(m, j, 0);
    for (size_t r = 0; r < g->extra_keys; r++) {
        uint8_t held = g->extra_now[r];
        if (held != g->extra[r]) {
            MLOG("ptt[%zu].extra[%zu]: %d --> %d\n", j, r, g->extra[r], held);
            count(m, MONITOR_STAT_extra_trigger);
        }
        g->extra[r] = held;
        any |= held;
    }
    if (any == g->extra_any) return;
    MLOG("ptt[%zu].extra[any]: %d --> %d\n", j, g->extra_any, any);
    g->extra_any = any;
}

// A key (or a secondary trigger) holds the group ACTIVE.
void hold_active(monitor_engine* m, size_t j) {
    key_group_runtime* g = &m->key_groups[j];
    g->last_voice_ms = g->ptt_held_ms = m->now_ms;
    set_activity_state(m, j, ACTIVE);
}

void update_activity_from_voice(monitor_engine* m, const morvane_profile_settings_t* ps, size_t j) {
    key_group_runtime* g = &m->key_groups[j];
    uint32_t mode = ps->activation_mode;
    bool voice_activates = mode == AUTOMATIC || is_tap(mode);
    if (g->toggle_mute) {
        set_activity_state(m, j, INACTIVE);
        return;
    }
    if (m->level > ps->threshold) {
        g->last_voice_ms = m->now_ms;
        if (voice_activates) set_activity_state(m, j, ACTIVE);
        return;
    }
    // Silence never activates a group.
    if (g->activity_state == INACTIVE) return;
    if (ps->use_deact_threshold && m->level > ps->deact_threshold) {
        g->last_voice_ms = m->now_ms;
        if (voice_activates) set_activity_state(m, j, ACTIVE);
        return;
    }
    // Active and silent: the tap window (no speech since the key was last held), the release
    // delay, or the end.
    if (is_tap(mode) && ps->activation_window_enabled && ps->release_delay_ms < ps->activation_window_ms &&
        g->last_voice_ms <= g->ptt_held_ms && m->now_ms - g->ptt_held_ms < ps->activation_window_ms) {
        set_activity_state(m, j, TAP_WINDOW);
    } else if (m->now_ms - g->last_voice_ms < ps->release_delay_ms) {
        set_activity_state(m, j, RELEASE_DELAY);
    } else {
        set_activity_state(m, j, INACTIVE);
    }
}

void update_activity_state_single(monitor_engine* m, const morvane_profile_settings_t* ps, size_t j) {
    key_group_runtime* g = &m->key_groups[j];
    uint32_t mode = ps->activation_mode;
    if (!m->enabled) {
        set_activity_state(m, j, INACTIVE);
    } else if (m->toggle_mute_global || m->push_to_mute_global) {
        if (!is_open_mic(mode) && g->is_ptt_key_down_physical) {
            hold_active(m, j);
        } else {
            set_activity_state(m, j, INACTIVE);
        }
    } else if (g->is_ptt_key_down_physical) {
        hold_active(m, j);
    } else if (g->extra_any && !g->toggle_mute && !g->push_to_mute) {
        hold_active(m, j);
    } else if (g->push_to_mute) {
        set_activity_state(m, j, INACTIVE);
    } else if (mode == AUTOMATIC) {
        update_activity_from_voice(m, ps, j);
    } else if (is_tap(mode)) {
        if (g->activity_state != INACTIVE) update_activity_from_voice(m, ps, j);
    } else if (mode == MANUAL || mode == MANUAL_OPEN_MIC) {
        set_activity_state(m, j, INACTIVE);
    }
}

// Every key of the hotkey is held by the user as published now. Read after the key state the
// tick's "down" came from: a press the hook events have not told yet is seen here already.
bool hotkey_physically_down_now(monitor_engine* m, const morvane_hotkey_t* hotkey) {
    if (!m->io.is_key_physically_down || hotkey->keys_count == 0) return false;
    for (pb_size_t i = 0; i < hotkey->keys_count; i++)
        if (!m->io.is_key_physically_down(m, hotkey->keys[i])) return false;
    return true;
}

// The group wants its push-to-talk key down now, by the mode's rules: in the modes that press,
// an active group, except, with no speech since the user's hold, in the release delay of a hold
// whose release reached the focused program (that click was all there was to send) and in the
// release delay or tap window of a hold that a change of the group's keys ended (the key the user
// held was another); in the open-mic modes, a group a secondary trigger holds keeps a key it
// finds down. Once the keys were stopped, none.
bool group_wants_key(const monitor_engine* m, uint32_t mode, const key_group_runtime* g) {
    if (m->keys_stopped) return false;
    if (is_open_mic(mode)) return g->extra_any && !g->toggle_mute && !g->push_to_mute;
    if (g->activity_state == INACTIVE || mode >= MODE_COUNT) return false;
    if (mode == MANUAL) return true;
    if (g->released_by_user == MONITOR_HOLD_NOT_ENDED || g->last_voice_ms > g->ptt_held_ms) return true;
    if (g->activity_state == RELEASE_DELAY) return false;
    return !(g->activity_state == TAP_WINDOW && g->released_by_user == MONITOR_HOLD_KEY_CHANGED);
}

// The group's hotkey is down as the system sees it after the key output of the groups before it
// in this step: their presses and releases are not in the key state read at the step's start.
bool hotkey_down_now(const monitor_engine* m, size_t j, const morvane_hotkey_t* hotkey) {
    bool all_pressed = hotkey->keys_count > 0;
    for (pb_size_t i = 0; i < hotkey->keys_count; i++) {
        uint8_t sent = hotkey->keys[i] < KEY_CODE_COUNT ? m->keys_sent[hotkey->keys[i]] : 0;
        if (sent == 2) return false;
        all_pressed &= sent == 1;
    }
    return all_pressed || m->key_groups[j].is_ptt_key_down;
}

// Leaves out of the hotkey the keys the user holds, as the hook events and the published state
// tell: those are never released. Once the keys were stopped, also the keys the key output does
// not hold: at the end no release goes out on the strength of that view alone (a press it has
// not caught up with yet would be let up).
void without_user_keys(monitor_engine* m, morvane_hotkey_t* hotkey) {
    hotkey_v3_without_keys_down(hotkey, m->keys_physical);
    // The key each code goes out as: the user's right Control keeps no generic VK_CONTROL (the
    // left one) down.
    for (pb_size_t i = hotkey->keys_count; m->io.is_key_physically_down && i-- > 0;)
        if (m->io.is_key_physically_down(m, keys_sent_as(hotkey->keys[i]))) hotkey_v3_remove(hotkey, hotkey->keys[i]);
    for (pb_size_t i = hotkey->keys_count; m->keys_stopped && m->io.output_holds && i-- > 0;)
        if (!m->io.output_holds(m, hotkey->keys[i])) hotkey_v3_remove(hotkey, hotkey->keys[i]);
}

void note_sent(monitor_engine* m, const morvane_hotkey_t* hotkey, uint8_t what) {
    for (pb_size_t i = 0; i < hotkey->keys_count; i++)
        if (hotkey->keys[i] < KEY_CODE_COUNT) m->keys_sent[hotkey->keys[i]] = what;
}

// Releases the group's hotkey, except the keys another group that has them wants down (a key in
// two groups stays down while either wants it) and the keys the user holds. False when nothing
// was left to release.
bool release_unwanted(monitor_engine* m, const morvane_profile_settings_t* ps, size_t j,
                      const morvane_key_push_to_talk_t& ptt) {
    morvane_hotkey_t up = ptt.key;
    for_each_group(m, ps, [&](size_t k, const morvane_key_push_to_talk_t& other) {
        if (k == j || !other.has_key || !group_wants_key(m, ps->activation_mode, &m->key_groups[k])) return;
        for (pb_size_t i = 0; i < other.key.keys_count; i++) hotkey_v3_remove(&up, other.key.keys[i]);
    });
    if (up.keys_count == 0) return false;
    without_user_keys(m, &up);
    if (!hotkey_v3_is_empty(&up)) m->io.send_hotkey_up(m, &up);
    note_sent(m, &up, 2);
    return true;
}

void press_hotkey(monitor_engine* m, const morvane_key_push_to_talk_t& ptt) {
    m->io.send_hotkey_down(m, &ptt.key);
    note_sent(m, &ptt.key, 1);
}

void update_ptt_key_state_single(monitor_engine* m, const morvane_profile_settings_t* ps, size_t j,
                                 const morvane_key_push_to_talk_t& ptt) {
    uint32_t mode = ps->activation_mode;
    key_group_runtime* g = &m->key_groups[j];
    // Set again below while the device route's press goes on being repeated.
    bool was_device_pressing = g->device_pressing;
    g->device_pressing = 0;
    if (ptt_key_unbound(&ptt) || mode >= MODE_COUNT) return;
    bool down = hotkey_down_now(m, j, &ptt.key);
    bool physical = g->is_ptt_key_down_physical || hotkey_physically_down_now(m, &ptt.key);
    bool active = g->activity_state != INACTIVE;
    bool wants = group_wants_key(m, mode, g);
    // The key goes out first, the log line after it.
    if (mode == AUTOMATIC || mode == TAP_PTT) {
        if (!active && down && !physical) {
            if (!release_unwanted(m, ps, j, ptt)) return;
            if (mode == AUTOMATIC) {
                MLOG("ptt[%zu] inactive but key virtually down --> release\n", j);
            } else {
                MLOG("ptt[%zu] inactive but virtually down --> release\n", j);
            }
        } else if (active && !down && !physical) {
            if (!wants) return;
            press_hotkey(m, ptt);
            MLOG("ptt[%zu] active but key not down --> press\n", j);
        } else if (active && !m->keys_stopped && m->io.uses_input_device(m)) {
            // A device route keeps its report asserted while the group is active; that is
            // logged when it starts, not on every step.
            press_hotkey(m, ptt);
            g->device_pressing = 1;
            if (!was_device_pressing) MLOG("ptt[%zu] active and using device --> press\n", j);
        }
    } else if (mode == MANUAL) {
        if (!active && down && !physical) {
            if (!release_unwanted(m, ps, j, ptt)) return;
            MLOG("ptt[%zu] inactive but virtually down --> release\n", j);
        } else if (active && !down && !physical && wants) {
            press_hotkey(m, ptt);
            MLOG("ptt[%zu] active but key not down --> press\n", j);
        }
    } else {
        // Open-mic modes never press the key.
        if (down && !physical && !wants) {
            if (!release_unwanted(m, ps, j, ptt)) return;
            MLOG("ptt[%zu] virtually down by physically up --> release\n", j);
        }
    }
}

// Sets the endpoint mute, unless a write of the same value is still on its way: the server tells
// of the change a few milliseconds later, so a write counts as failed only once it has not shown
// up in the read for MONITOR_MUTE_RETRY_MS. Then it is logged (once per failure streak, until a
// write is seen to take) and written again, at most that often.
void write_endpoint_mute(monitor_engine* m, uint8_t want) {
    monitor_mute_write* w = &m->mute_write;
    if (want == m->is_muted) {
        w->pending = 0;
        return;
    }
    if (w->pending && w->value == want) {
        if (m->now_ms - w->at_ms < MONITOR_MUTE_RETRY_MS) return;
        if (!w->failing) {
            MLOG("WARN: endpoint mute still %d after setting it to %d --> retry every %llu ms\n", m->is_muted, want,
                 (unsigned long long)MONITOR_MUTE_RETRY_MS);
            w->failing = 1;
        }
    }
    m->io.set_muted(m, want);
    w->pending = 1;
    w->value = want;
    w->at_ms = m->now_ms;
}

void update_endpoint_mute(monitor_engine* m, uint32_t mode) {
    if (m->push_to_mute_global || m->toggle_mute_global) {
        write_endpoint_mute(m, 1);
    } else if (mode == AUTOMATIC || mode == TAP_PTT || mode == MANUAL) {
        write_endpoint_mute(m, 0);
    } else if (is_open_mic(mode)) {
        write_endpoint_mute(m, m->key_groups_count == 0 || monitor_combined_state(m) == INACTIVE);
    }
}

void handle_key_toggle_mute_global(monitor_engine* m) {
    uint8_t on = !m->toggle_mute_global;
    MLOG("toggle_mute_global: %d --> %d\n", m->toggle_mute_global, on);
    m->toggle_mute_global = on;
    if (on) {
        play(m, SFX_SLOT_toggle_mute_global_on);
        count(m, MONITOR_STAT_toggle_mute_global);
    } else {
        play(m, SFX_SLOT_toggle_mute_global_off);
    }
    monitor_on_toggle_mute_global_changed(m, on);
}

void on_hotkey_pressed(monitor_engine* m, pb_size_t variant) {
    switch (variant) {
        case MORVANE_KEY_KEY_SET_MODE_TO_VOICE_ACTIVITY_TAG: monitor_set_activation_mode(m, AUTOMATIC); break;
        case MORVANE_KEY_KEY_SET_MODE_TO_TAP_TAG: monitor_set_activation_mode(m, TAP_PTT); break;
        case MORVANE_KEY_KEY_SET_MODE_TO_MANUAL_TAG: monitor_set_activation_mode(m, MANUAL); break;
        case MORVANE_KEY_KEY_SET_MODE_TO_TAP_OPEN_MIC_TO_PTT_TAG: monitor_set_activation_mode(m, TAP_OPEN_MIC); break;
        case MORVANE_KEY_KEY_SET_MODE_TO_MANUAL_OPEN_MIC_TO_PTT_TAG:
            monitor_set_activation_mode(m, MANUAL_OPEN_MIC);
            break;
        case MORVANE_KEY_KEY_SWAP_MODE_BETWEEN_MANUAL_AND_VOICE_ACTIVITY_TAG:
            monitor_swap_activation_mode(m, AUTOMATIC);
            break;
        case MORVANE_KEY_KEY_SWAP_MODE_BETWEEN_MANUAL_AND_TAP_TAG: monitor_swap_activation_mode(m, TAP_PTT); break;
        case MORVANE_KEY_KEY_SWAP_MODE_BETWEEN_MANUAL_AND_MANUAL_OPEN_MIC_TO_PTT_TAG:
            monitor_swap_activation_mode(m, MANUAL_OPEN_MIC);
            break;
        case MORVANE_KEY_KEY_TOGGLE_MUTE_GLOBAL_TAG: handle_key_toggle_mute_global(m); break;
    }
}

// The mode and mute keys (variants 2-10); the global push-to-mute (1) is read on its own.
void update_hotkeys(monitor_engine* m, const tick_keys& keys) {
    for (pb_size_t v = MORVANE_KEY_KEY_SET_MODE_TO_VOICE_ACTIVITY_TAG; v <= MORVANE_KEY_KEY_TOGGLE_MUTE_GLOBAL_TAG; v++) {
        uint8_t held = keys.plain_held[v];
        if (held == m->hotkey_held[v]) continue;
        MLOG("%s: %d --> %d\n", morvane_key_variant_name(v), m->hotkey_held[v], held);
        m->hotkey_held[v] = held;
        if (held && m->enabled) on_hotkey_pressed(m, v);
    }
}

void refresh_device_report(monitor_engine* m) {
    if (!m->refresh_ext_input_on_timer || m->now_ms <= m->last_refresh_ms + MONITOR_REFRESH_INTERVAL_MS) return;
    m->last_refresh_ms = m->now_ms;
    m->io.refresh_device(m);
}

void set_physical_ptt_key_down(monitor_engine* m, size_t j, uint8_t down) {
    key_group_runtime* g = &m->key_groups[j];
    MLOG("ptt[%zu].is_ptt_key_down_physical: %d --> %d\n", j, g->is_ptt_key_down_physical, down);
    g->is_ptt_key_down_physical = down;
}

// The one rule of a group's physical state, for the key events and the settings changes alike:
// its own push-to-talk hotkey held in keys_physical, whichever other groups hold the same keys.
uint8_t physically_held(const monitor_engine* m, const morvane_key_push_to_talk_t& ptt) {
    return ptt.has_key && hotkey_v3_is_pressed_in(&ptt.key, m->keys_physical);
}

// Group j takes the physical state `held`; how: why a hold that ends here ends (the user's
// release that reached the focused program in AUTOMATIC and TAP_PTT, or a change of the group's
// keys), MONITOR_HOLD_NOT_ENDED where the focused program keeps the key down (a release held
// back) or the mode presses nothing after a hold.
void follow_physical(monitor_engine* m, size_t j, uint8_t held, monitor_hold_end how) {
    key_group_runtime* g = &m->key_groups[j];
    if (how != MONITOR_HOLD_NOT_ENDED && !held && g->is_ptt_key_down_physical) g->released_by_user = how;
    if (held != g->is_ptt_key_down_physical) set_physical_ptt_key_down(m, j, held);
}

}  // namespace

// ---- Creation -------------------------------------------------------------------------------

monitor_engine* monitor_new(morvane_settings_t* settings, const monitor_io* io) {
    w_assert(settings != NULL);
    w_assert(io != NULL);
    w_assert(io->get_peak && io->get_capture_peak && io->is_muted && io->set_muted && io->send_hotkey_down &&
             io->send_hotkey_up && io->refresh_device && io->uses_input_device && io->is_hotkey_pressed &&
             io->play_sound && io->send_event && io->count);
    monitor_engine* m = static_cast<monitor_engine*>(xcalloc(1, sizeof(monitor_engine)));
    m->io = *io;
    m->enabled = 1;
    m->settings = settings;
    m->key_groups_count = morvane_key_group_count(profile(m));
    m->key_groups = static_cast<key_group_runtime*>(xcalloc(m->key_groups_count, sizeof(key_group_runtime)));
    m->ipc_key_group_states_count = m->key_groups_count;
    m->ipc_key_group_states = static_cast<uint8_t*>(xcalloc(m->key_groups_count, 2));
    return m;
}

void monitor_free(monitor_engine* m) {
    if (!m) return;
    settings_v3_free(m->settings);
    xfree(m->key_groups);
    xfree(m->ipc_key_group_states);
    xfree(m->device_uuid);
    xfree(m->device_name);
    xfree(m);
}

// ---- Tick -----------------------------------------------------------------------------------

void monitor_tick(monitor_engine* m, bool force, uint64_t now_ms) {
    if (!m || !m->meter) return;
    m->now_ms = now_ms;
    if (!force && now_ms < m->last_tick_ms + MONITOR_TICK_INTERVAL_MS) return;
    m->last_tick_ms = now_ms;
    m->input_unstepped = 0;

    morvane_profile_settings_t* ps = profile(m);
    tick_keys keys;
    read_keys(m, ps, &keys);
    read_mute_state(m, ps->activation_mode);
    read_level(m, (uint32_t)morvane_pb_enum_value(ps->meter_type));  // any number the record holds
    for (size_t j = 0; j < m->key_groups_count; j++) read_push_to_mute_state_single(m, j);
    for (size_t j = 0; j < m->key_groups_count; j++) {
        // An edge while disabled is consumed without effect.
        if (m->key_groups[j].toggle_rising && m->enabled) toggle_mute(m, j);
    }
    read_push_to_mute_global_state(m, keys);
    for_each_group(m, ps, [&](size_t j, const morvane_key_push_to_talk_t& ptt) {
        read_ptt_key_state_single(m, ps->activation_mode, j, ptt);
    });
    for (size_t j = 0; j < m->key_groups_count; j++) read_extra_triggers_single(m, j);
    for (size_t j = 0; j < m->key_groups_count; j++) update_activity_state_single(m, ps, j);
    if (m->enabled) {
        for_each_group(m, ps, [&](size_t j, const morvane_key_push_to_talk_t& ptt) {
            update_ptt_key_state_single(m, ps, j, ptt);
        });
        for_each_group(m, ps, [&](size_t, const morvane_key_push_to_talk_t& ptt) { note_sent(m, &ptt.key, 0); });
        update_endpoint_mute(m, ps->activation_mode);
    } else {
        for (size_t j = 0; j < m->key_groups_count; j++) m->key_groups[j].device_pressing = 0;
    }
    update_hotkeys(m, keys);
    refresh_device_report(m);
}

float monitor_lowest_level(const monitor_engine* m) {
    const morvane_profile_settings_t* ps = profile(m);
    float lowest = ps->threshold;
    if (ps->mic_inactivity_detection == MORVANE_MIC_INACTIVITY_DETECTION_CURRENT_VALUE)
        lowest = std::min(lowest, MONITOR_MIC_ACTIVITY_LEVEL);
    return lowest;
}

namespace {

// A bound hotkey of the profile has parts that only a look tells of (joystick, controller).
bool has_polled_parts(const morvane_profile_settings_t* ps) {
    for (pb_size_t i = 0; i < ps->keys_count; i++)
        if (hotkey_v3_has_polled_parts(morvane_key_get_hotkey(&ps->keys[i]))) return true;
    return false;
}

template <size_t N>
bool any_set(const uint8_t (&flags)[N]) {
    return std::any_of(flags, flags + N, [](uint8_t f) { return f != 0; });
}

// Something is going on that the 5 ms steps follow.
bool monitor_busy(const monitor_engine* m) {
    // A key event or command inside the 5 ms that ran no step is stepped on 5 ms after the last;
    // a replaced meter that still reads is looked at until the new one delivers.
    if (m->input_unstepped || m->meter_replaced || m->level > (double)monitor_lowest_level(m)) return true;
    // A level the reader was to be sent did not go out (main lagged): tried again.
    if (m->levels_wanted && (!m->level_sent || level_display_step(m->level) != m->level_sent_step)) return true;
    if (m->push_to_mute_global || any_set(m->hotkey_held)) return true;
    for (size_t j = 0; j < m->key_groups_count; j++) {
        const key_group_runtime* g = &m->key_groups[j];
        if (g->activity_state != INACTIVE || g->is_ptt_key_down || g->is_ptt_key_down_physical || g->push_to_mute ||
            g->extra_any || any_set(g->toggle_key_held) || any_set(g->extra))
            return true;
    }
    return has_polled_parts(profile(m));
}

}  // namespace

int monitor_wait_ms(const monitor_engine* m, uint64_t now_ms) {
    uint64_t due = UINT64_MAX;
    // An end the last step already saw and left standing is not waited for again.
    auto at = [&](uint64_t ends) {
        if (ends > m->last_tick_ms) due = std::min(due, ends);
    };
    const morvane_profile_settings_t* ps = profile(m);
    if (!m->meter) {
        // A step does nothing: only the look for the device is left, when there is one to look for.
        if (!ps->device_uuid && !ps->device_name) return -1;
        due = now_ms + MONITOR_NO_METER_LOOK_MS;
        if (m->meter_retry.active && m->meter_retry.next_ms > now_ms) due = std::min(due, m->meter_retry.next_ms);
        return (int)(due - now_ms);
    }
    if (monitor_busy(m)) due = m->last_tick_ms + MONITOR_TICK_INTERVAL_MS;
    for (size_t j = 0; j < m->key_groups_count; j++) {
        const key_group_runtime* g = &m->key_groups[j];
        if (g->activity_state == RELEASE_DELAY) at(g->last_voice_ms + ps->release_delay_ms);
        if (g->activity_state == TAP_WINDOW) at(g->ptt_held_ms + ps->activation_window_ms);
    }
    // A write that shows up in the read wakes the engine through the meter's wake-up; one that
    // has not by then counts as failed and is written again.
    if (m->mute_write.pending) at(m->mute_write.at_ms + MONITOR_MUTE_RETRY_MS);
    if (m->refresh_ext_input_on_timer) at(m->last_refresh_ms + MONITOR_REFRESH_INTERVAL_MS + 1);
    // A reader shown a level: a source gone quiet without packets shows silence in time.
    if (m->levels_wanted && m->level_sent && m->level_sent_step != LEVEL_DISPLAY_SILENCE)
        at(m->last_tick_ms + MONITOR_LEVEL_RECHECK_MS);
    if (due == UINT64_MAX) return -1;
    if (now_ms >= due) return 0;
    return (int)std::min<uint64_t>(due - now_ms, INT32_MAX);
}

// ---- Activity states ------------------------------------------------------------------------

void set_activity_state(monitor_engine* m, size_t group, uint32_t state) {
    key_group_runtime* g = &m->key_groups[group];
    if (g->activity_state == state) return;
    MLOG("activity_state[%zu]: %s --> %s\n", group, state_name(g->activity_state), state_name(state));
    g->activity_state = state;
    if (state == INACTIVE) g->released_by_user = MONITOR_HOLD_NOT_ENDED;
    monitor_on_activity_state_changed(m);
}

uint32_t monitor_combined_state(const monitor_engine* m) {
    uint32_t combined = INACTIVE;
    for (size_t j = 0; j < m->key_groups_count; j++) {
        uint32_t s = m->key_groups[j].activity_state;
        if (state_priority(s) > state_priority(combined)) combined = s;
    }
    return combined;
}

// ---- Modes ----------------------------------------------------------------------------------

void monitor_set_activation_mode(monitor_engine* m, uint32_t mode) {
    morvane_profile_settings_t* ps = profile(m);
    if (ps->activation_mode == mode) {
        play_mode_sound(m, mode);
        return;
    }
    ps->activation_mode = static_cast<morvane_activation_mode_t>(mode);
    play_mode_sound(m, mode);
    monitor_on_activation_mode_changed(m, mode);
}

void monitor_swap_activation_mode(monitor_engine* m, uint32_t mode) {
    morvane_profile_settings_t* ps = profile(m);
    uint32_t next = ps->activation_mode == MANUAL ? mode : MANUAL;
    ps->activation_mode = static_cast<morvane_activation_mode_t>(next);
    monitor_on_activation_mode_changed(m, next);
    play_mode_sound(m, next);
}

// ---- Commands -------------------------------------------------------------------------------

namespace {

void set_activation_mode_from_list(monitor_engine* m, const monitor_command* c) {
    morvane_profile_settings_t* ps = profile(m);
    uint64_t n = c->count;
    if (n > MONITOR_COMMAND_MAX_MODES) {
        MLOG("WARN: %llu modes --> only the first %zu\n", (unsigned long long)n, MONITOR_COMMAND_MAX_MODES);
        n = MONITOR_COMMAND_MAX_MODES;
    }
    bool changed = false;
    for (uint64_t i = 0; i < n; i++) {
        uint32_t mode = c->payload.set_activation_mode.modes[i];
        if (mode >= MODE_COUNT) {
            MLOG("WARN: unknown activation mode %u --> ignored\n", mode);
            continue;
        }
        if (mode != (uint32_t)ps->activation_mode) {
            ps->activation_mode = static_cast<morvane_activation_mode_t>(mode);
            changed = true;
            break;
        }
    }
    play_mode_sound(m, ps->activation_mode);
    if (changed) monitor_on_activation_mode_changed(m, ps->activation_mode);
}

}  // namespace

void monitor_handle_command(monitor_engine* m, const monitor_command* c) {
    if (!m || !c) return;
    m->input_unstepped = 1;
    switch (c->kind) {
        case MONITOR_COMMAND_key_group_states: {
            const auto& k = c->payload.key_group_states;
            xfree(m->ipc_key_group_states);
            m->ipc_key_group_states = k.states;
            m->ipc_key_group_states_count = k.states ? k.count : 0;
            m->ipc_push_to_mute_global = k.push_to_mute_global ? 1 : 0;
            break;
        }
        case MONITOR_COMMAND_play_sound:
            if (c->payload.play_sound.slot < SFX_SLOT_COUNT) play(m, c->payload.play_sound.slot);
            break;
        case MONITOR_COMMAND_toggle_mute_global: handle_key_toggle_mute_global(m); break;
        case MONITOR_COMMAND_toggle_mute:
            if (m->enabled && c->payload.toggle_mute.key_group < m->key_groups_count)
                toggle_mute(m, (size_t)c->payload.toggle_mute.key_group);
            break;
        case MONITOR_COMMAND_set_activation_mode: set_activation_mode_from_list(m, c); break;
        case MONITOR_COMMAND_levels_wanted:
            // A new reader is sent the level of the next step, moved or not; without a meter no
            // step runs, and it is told the silence now.
            m->levels_wanted = c->payload.levels_wanted.wanted ? 1 : 0;
            m->level_sent = 0;
            if (!m->meter) monitor_level_gone(m);
            break;
    }
}

bool monitor_replaced_meter_done(monitor_engine* m, uint64_t now_ms) {
    if (!m->io.meter_delivered) return true;
    if (m->meter_replaced_until_ms != 0 && now_ms >= m->meter_replaced_until_ms) return true;
    if (!m->meter_delivered_ms && m->io.meter_delivered(m)) m->meter_delivered_ms = now_ms;
    return m->meter_delivered_ms && now_ms - m->meter_delivered_ms >= MONITOR_METER_SETTLE_MS;
}

void monitor_level_gone(monitor_engine* m) {
    m->level = 0;
    int64_t step = level_display_step(0);
    if (!m->levels_wanted || (m->level_sent && m->level_sent_step == step)) return;
    // Not dropped: waits for a main that lags.
    monitor_on_current_value_changed(m, 0, false);
    m->level_sent = 1;
    m->level_sent_step = step;
}

// ---- Hook events ----------------------------------------------------------------------------

void monitor_receive_hook_event(monitor_engine* m, const hook_event* e) {
    if (!m || !e || e->key >= KEY_CODE_COUNT) return;
    m->input_unstepped = 1;  // the key may be part of any binding, and the system's view moved
    uint32_t k = e->key;
    uint8_t down = e->down ? 1 : 0;
    if (!e->blocked) m->keys_passed[k] = down;
    if (!e->physical) return;
    m->keys_physical[k] = down;
    if (m->debug_keys) MLOG("physical key: %s %s\n", key_names_vk_to_name(k), down ? "DOWN" : "UP");
    if (!down && !e->blocked && m->io.user_let_go) m->io.user_let_go(m, k);

    // Every group whose hotkey holds the key follows it.
    const morvane_profile_settings_t* ps = profile(m);
    const bool user_release = !down && !e->blocked && (ps->activation_mode == AUTOMATIC || ps->activation_mode == TAP_PTT);
    const char* const function = __func__;
    bool any = false;
    for_each_group(m, ps, [&](size_t j, const morvane_key_push_to_talk_t& ptt) {
        if (!ptt.has_key || !hotkey_v3_contains(&ptt.key, k)) return;
        any = true;
        uint8_t held = physically_held(m, ptt);
        if (m->debug_keys)
            w_log_printf(W_LOG_POS_FMT "  key group index %d %s\n", __FILE_NAME__, __LINE__, function, (int)j,
                         held ? "DOWN" : "UP");
        follow_physical(m, j, held, user_release ? MONITOR_HOLD_RELEASED : MONITOR_HOLD_NOT_ENDED);
    });
    if (!any && m->debug_keys) MLOG("  not part of any key group\n");
}

void monitor_follow_physical_keys(monitor_engine* m) {
    if (!m) return;
    // The keys held are the same as before the change: a hold that ends here ends because the
    // group's hotkey is no longer the keys the user holds.
    for_each_group(m, profile(m), [&](size_t j, const morvane_key_push_to_talk_t& ptt) {
        follow_physical(m, j, physically_held(m, ptt), MONITOR_HOLD_KEY_CHANGED);
    });
}

void monitor_release_hotkey(monitor_engine* m, const morvane_hotkey_t* hotkey) {
    morvane_hotkey_t up = *hotkey;
    without_user_keys(m, &up);
    if (!hotkey_v3_is_empty(&up)) m->io.send_hotkey_up(m, &up);
}

void monitor_stop_keys(monitor_engine* m) {
    if (!m) return;
    m->keys_stopped = 1;
    monitor_release_ptt_keys(m);
}

void monitor_release_ptt_keys(monitor_engine* m) {
    if (!m) return;
    const morvane_profile_settings_t* ps = profile(m);
    for (pb_size_t i = 0; i < ps->keys_count; i++) {
        const morvane_key_t* key = &ps->keys[i];
        if (key->which_variant != MORVANE_KEY_KEY_PUSH_TO_TALK_TAG || !key->variant.key_push_to_talk.has_key) continue;
        monitor_release_hotkey(m, &key->variant.key_push_to_talk.key);
    }
}

// ---- Events ---------------------------------------------------------------------------------

void monitor_on_global_mute_changed(monitor_engine* m, bool muted) {
    monitor_event e{};
    e.kind = MONITOR_EVENT_global_mute_changed;
    e.payload.global_mute.muted = muted;
    send(m, e, false);
}

void monitor_on_activation_mode_changed(monitor_engine* m, uint32_t mode) {
    monitor_event e{};
    e.kind = MONITOR_EVENT_activation_mode_changed;
    e.payload.activation_mode.mode = mode;
    send(m, e, false);
}

void monitor_on_activity_state_changed(monitor_engine* m) {
    monitor_event e{};
    e.kind = MONITOR_EVENT_activity_state_changed;
    monitor_activity_states* a = &e.payload.activity;
    a->combined = monitor_combined_state(m);
    a->count = (uint32_t)m->key_groups_count;
    // A real block even for no groups: the reader frees whatever it gets.
    a->states = static_cast<uint32_t*>(xcalloc(m->key_groups_count, sizeof(uint32_t)));
    for (size_t j = 0; j < m->key_groups_count; j++) a->states[j] = m->key_groups[j].activity_state;
    send(m, e, false);
}

bool monitor_on_current_value_changed(monitor_engine* m, double level, bool may_drop) {
    monitor_event e{};
    e.kind = MONITOR_EVENT_current_value_changed;
    e.payload.current_value.level = level;
    // A lagging reader loses a level rather than hold up the tick (the next step sends it again).
    return send(m, e, may_drop);
}

void monitor_on_toggle_mute_global_changed(monitor_engine* m, bool on) {
    monitor_event e{};
    e.kind = MONITOR_EVENT_toggle_mute_global_changed;
    e.payload.toggle_mute_global.on = on;
    send(m, e, false);
}

void monitor_on_toggle_mute_changed(monitor_engine* m, size_t group, bool on) {
    monitor_event e{};
    e.kind = MONITOR_EVENT_toggle_mute_changed;
    e.payload.toggle_mute.key_group = group;
    e.payload.toggle_mute.on = on;
    send(m, e, false);
}
