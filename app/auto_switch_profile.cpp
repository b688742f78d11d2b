/*
 * Picks the profile index that automatic switching moves to, testing each profile's activation
 * triggers against the foreground process entry and the process list. trigger_matches judges one
 * trigger, and auto_switch_profile_target takes the first match in list order.
 * auto_switch_profile_target_now reads the process monitor's data between lock and unlock.
 */
#include "app/auto_switch_profile.h"

#include <cstring>

#include "foundation/w_log.h"

namespace {

bool text_equal(const char* a, const char* b) { return a && b && strcmp(a, b) == 0; }

bool trigger_matches(const morvane_activation_trigger_t* trigger, const process_monitor_entry* foreground,
                     const process_monitor_entry* processes, size_t processes_count) {
    // An empty text would equal every entry whose text of that type is also empty, so such a
    // trigger never matches.
    if (!trigger->text || !trigger->text[0]) return false;
    // Read as the number it holds: a record from outside may carry any value here.
    int32_t type = (int32_t)trigger->type;
    if (foreground && text_equal(process_monitor_entry_text(foreground, type), trigger->text)) return true;
    if (trigger->active_window_only) return false;
    for (size_t i = 0; i < processes_count; i++) {
        if (text_equal(process_monitor_entry_text(&processes[i], type), trigger->text)) return true;
    }
    return false;
}

}  // namespace

size_t auto_switch_profile_target(const morvane_settings_t* settings, const process_monitor_entry* foreground,
                                  const process_monitor_entry* processes, size_t processes_count) {
    w_assert(settings->profiles_count > 0);
    size_t last = settings->profiles_count - 1;
    for (size_t p = 0; p < settings->profiles_count; p++) {
        const morvane_profile_t* profile = &settings->profiles[p];
        for (pb_size_t t = 0; t < profile->activation_triggers_count; t++) {
            if (trigger_matches(&profile->activation_triggers[t], foreground, processes, processes_count)) {
                // Example: three profiles with current profile 0. A match in profile 2 (the last)
                // returns 0, so nothing switches, while a match in profile 1 returns 1.
                return p == last ? (size_t)settings->profile : p;
            }
        }
    }
    return last;
}

size_t auto_switch_profile_target_now(const morvane_settings_t* settings) {
    process_monitor_data data = process_monitor_lock();
    size_t target = auto_switch_profile_target(settings, data.foreground, data.processes, data.processes_count);
    process_monitor_unlock();
    return target;
}
