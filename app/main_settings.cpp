/*
 * Keeps the main thread's settings record, which it owns, and replaces or edits it. The sources
 * are a new record from a client, a manual or automatic profile switch, and the settings window's
 * edits of the device and the profile list. Each path ends in main_apply_settings, which hands the
 * record to the monitor client, the hook thread, every client and the statistics. A replaced
 * record is freed only after the profile hooks have compared its profile with the new one.
 */
#include "app/main_settings.h"

#include <zmq.h>

#include <cstring>

#include "app/auto_switch_profile.h"
#include "app/main_ipc_io.h"
#include "app/main_run.h"
#include "app/main_state.h"
#include "app/start_on_boot.h"
#include "core/xmalloc.h"
#include "engine/hook_thread.h"
#include "engine/monitor_client.h"
#include "engine/monitor_records.h"
#include "foundation/morvane_pb.h"
#include "foundation/settings_v3.h"
#include "foundation/stats.h"
#include "foundation/w_log.h"
#include "foundation/zmq_logged.h"

namespace {

// A new current profile, or the options of the same one changed: the inactivity clock starts
// afresh when watching starts, and an away mute goes with the option that made it.
void on_profile_settings_changed(const morvane_profile_settings_t* prev, const morvane_profile_settings_t* next) {
    // Watching that goes from none to on restarts the clock at now, so time spent unwatched does
    // not count as inactivity at once.
    if (prev->mic_inactivity_detection == MORVANE_MIC_INACTIVITY_DETECTION_NONE &&
        next->mic_inactivity_detection != MORVANE_MIC_INACTIVITY_DETECTION_NONE)
        last_mic_activity_tick.exchange(g_main.now_ms);
    // Only a toggle mute that the away mute made is switched off, and without waiting for the
    // monitor's answer.
    if (prev->afk_auto_mute && !next->afk_auto_mute && g_main.is_toggle_mute_global_active &&
        g_main.timed.muted_by_afk) {
        w_log_printf(W_LOG_POS_FMT "afk auto mute switched off: toggle mute off\n", W_LOG_POS);
        main_send_monitor_command_nowait(MONITOR_COMMAND_toggle_mute_global);
    }
}

}  // namespace

// The engine threads are configured before clients hear settings_changed, so a client that reacts
// already finds them using the new record.
void main_apply_settings(void) {
    monitor_client_configure(g_main.monitor_client, g_main.settings);
    hook_thread_configure(g_main.settings);
    morvane_ipc_message_t changed = MORVANE_IPC_MESSAGE_INIT_ZERO;
    changed.which_message = MORVANE_IPC_MESSAGE_SETTINGS_CHANGED_TAG;
    changed.message.settings_changed.has_settings = true;
    // Borrowed for the encoding only: nothing releases this copy of the pointers.
    changed.message.settings_changed.settings = *g_main.settings;
    ipc_broadcast_external(changed);
    stats_on_settings_changed(g_main.settings);
}

namespace {

// `prev` may point into a record or a copy that the caller frees only after this returns. The
// index moves before the apply, so settings_changed already names the new profile, and
// profile_changed follows it.
void change_profile(size_t prev_index, const morvane_profile_t* prev, size_t new_index, const morvane_profile_t* next) {
    w_log_printf(W_LOG_POS_FMT "change profile: %zu (%s) --> %zu (%s)\n", W_LOG_POS, prev_index,
                 prev->name, new_index, next->name);
    on_profile_settings_changed(&prev->settings, &next->settings);
    g_main.settings->profile = new_index;
    main_apply_settings();
    morvane_ipc_message_t msg = MORVANE_IPC_MESSAGE_INIT_ZERO;
    msg.which_message = MORVANE_IPC_MESSAGE_PROFILE_CHANGED_TAG;
    std::memcpy(msg.message.profile_changed.from_profile_id, prev->id, 16);
    std::memcpy(msg.message.profile_changed.to_profile_id, next->id, 16);
    ipc_broadcast_external(msg);
}

}  // namespace

void on_settings_changed(const morvane_settings_t* incoming) {
    w_log_printf(W_LOG_POS_FMT "called\n", W_LOG_POS);
    // An equal record changes nothing: no clone, no broadcast, no start-on-boot update.
    if (settings_v3_equal(incoming, g_main.settings)) {
        w_log_printf(W_LOG_POS_FMT "equal to current --> skip\n", W_LOG_POS);
        return;
    }
    // `old` lives until the end, because `prev` below points into it.
    morvane_settings_t* old = g_main.settings;
    g_main.settings = settings_v3_clone(incoming);
    main_start_on_boot_settled();  // in order after the update at start-up
    start_on_boot_on_settings_changed(old, g_main.settings);
    const morvane_profile_t* prev = settings_v3_get_current_profile(old);
    const morvane_profile_t* next = settings_v3_get_current_profile(g_main.settings);
    // Profiles are compared by current id, so a record that only moves the current profile to
    // another index takes the else branch.
    if (!settings_v3_same_current_profile(old, g_main.settings)) {
        change_profile((size_t)old->profile, prev, (size_t)g_main.settings->profile, next);
    } else {
        on_profile_settings_changed(&prev->settings, &next->settings);
        main_apply_settings();
    }
    // Freed last, after change_profile or on_profile_settings_changed is done with `prev`.
    settings_v3_free(old);
}

void on_profile_changed(size_t prev_index, size_t new_index) {
    w_assert(prev_index < g_main.settings->profiles_count);
    w_assert(new_index < g_main.settings->profiles_count);
    // The previous profile stays in the list: a copy keeps it whole while the index moves.
    morvane_profile_t prev = {};
    morvane_profile_copy(&prev, &g_main.settings->profiles[prev_index]);
    change_profile(prev_index, &prev, new_index, &g_main.settings->profiles[new_index]);
    morvane_profile_release(&prev);
}

bool main_auto_switch_allowed(void) {
    // The window's flag rules only while its thread runs; otherwise the stored setting does.
    if (gui_window_running.load()) return gui_auto_profile_switch_allowed.load() != 0;
    return g_main.settings->auto_profile_switch;
}

void auto_switch_profile(void) {
    if (!main_auto_switch_allowed()) return;
    size_t target = auto_switch_profile_target_now(g_main.settings);
    // A target equal to the current index does nothing, so this can run on every check.
    if (target != g_main.settings->profile) on_profile_changed(g_main.settings->profile, target);
}

void main_select_capture_device(const char* device_name, const char* device_uuid) {
    // The old strings are freed and replaced; a null argument leaves that field null.
    morvane_profile_settings_t* ps = &settings_v3_get_current_profile(g_main.settings)->settings;
    xfree(ps->device_name);
    xfree(ps->device_uuid);
    ps->device_name = device_name ? xstrdup(device_name) : nullptr;
    ps->device_uuid = device_uuid ? xstrdup(device_uuid) : nullptr;
    main_apply_settings();
}

void main_move_profile(int32_t from_index, int32_t to_index) {
    int64_t count = g_main.settings->profiles_count;
    // Example: [A,B,C] with from 0 and to 2: B and C shift down, and A lands at 2, giving [B,C,A].
    // The current index is then looked up again by id.
    if (from_index < 0 || from_index >= count || to_index < 0 || to_index >= count || from_index == to_index) return;
    morvane_profile_t* profiles = g_main.settings->profiles;
    uint8_t current_id[16];
    std::memcpy(current_id, profiles[g_main.settings->profile].id, 16);
    morvane_profile_t moved = profiles[from_index];
    if (from_index < to_index) {
        std::memmove(&profiles[from_index], &profiles[from_index + 1],
                     (size_t)(to_index - from_index) * sizeof(morvane_profile_t));
    } else {
        std::memmove(&profiles[to_index + 1], &profiles[to_index],
                     (size_t)(from_index - to_index) * sizeof(morvane_profile_t));
    }
    profiles[to_index] = moved;
    // The same profile stays current, wherever it went.
    g_main.settings->profile = (uint64_t)settings_v3_find_profile(g_main.settings, current_id);
    main_apply_settings();
}

void main_delete_profile(uint64_t index) {
    morvane_settings_t* s = g_main.settings;
    // The current profile can't be deleted, so the lookup by id below always finds it. Example: 4
    // profiles, current 3, deleting 1 moves 2 profiles down, leaving 3 profiles with current 2.
    if (index >= s->profiles_count || index == s->profile) return;
    uint8_t current_id[16];
    std::memcpy(current_id, s->profiles[s->profile].id, 16);
    morvane_profile_release(&s->profiles[index]);
    std::memmove(&s->profiles[index], &s->profiles[index + 1],
                 (size_t)(s->profiles_count - index - 1) * sizeof(morvane_profile_t));
    s->profiles_count--;
    s->profile = (uint64_t)settings_v3_find_profile(s, current_id);
    main_apply_settings();
}
