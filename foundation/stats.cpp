/*
 * Keeps a single module-wide usage-statistics record and feeds it from the app's hooks.
 * stats_init_at clones the stored stats out of the settings, takes ownership of those settings,
 * and only then marks the module as running. The main thread calls stats_tick to advance a capped
 * millisecond clock and the per-feature timers. The settings, activity, mute and IPC-client hooks
 * close open time intervals against that clock, while counters and events may arrive from other
 * threads. A recursive mutex guards all state; stats_store_in_settings folds open intervals and a
 * configuration snapshot into the record, and stats_encode_base64 serialises it.
 */
#include "foundation/stats.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/xmalloc.h"
#include "foundation/morvane_pb.h"
#include "foundation/settings_v3.h"
#include "foundation/ulid.h"
#include "foundation/util.h"
#include "foundation/w_log.h"

// ---- Timer -------------------------------------------------------------------------------------

void stats_timer_start(stats_timer* t, uint64_t now) {
    // Starting an already running timer keeps its original start, so repeated starts never reset
    // or double-count an interval.
    if (t->running) return;
    t->running = true;
    t->last = now;
}

void stats_timer_update(stats_timer* t, uint64_t now) {
    // A clock that has not moved forward adds nothing. Each step is capped at
    // STATS_MAX_TICK_STEP_MS, so one long gap between updates adds at most the cap. For example,
    // last=1000 and now=1500 adds 500 ms when the cap is at least 500.
    if (!t->running || now <= t->last) return;
    t->accumulated_ms += std::min(now - t->last, STATS_MAX_TICK_STEP_MS);
    t->last = now;
}

void stats_timer_stop(stats_timer* t, uint64_t now) {
    if (!t->running) return;
    // The final partial interval is accumulated before the timer goes idle, so stopping loses no
    // time up to now.
    stats_timer_update(t, now);
    t->running = false;
}

double stats_timer_take_seconds(stats_timer* t) {
    // Hands out the accumulated time and resets it, so each millisecond is reported once. For
    // example, 2500 ms returns 2.5 and leaves 0.
    double seconds = (double)t->accumulated_ms / 1000.0;
    t->accumulated_ms = 0;
    return seconds;
}

bool stats_utf8_well_formed(const char* text) {
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
    while (*s) {
        const unsigned char c = *s;
        size_t extra;
        uint32_t value, min;
        // ASCII bytes stand alone. Multi-byte UTF-8 lead bytes give the count of continuation
        // bytes, the payload bits and the smallest value that form may encode; any other lead
        // byte, including a stray continuation byte, fails.
        if (c < 0x80) {
            s++;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            extra = 1, value = c & 0x1F, min = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2, value = c & 0x0F, min = 0x800;
        } else if (c >= 0xF0 && c <= 0xF7) {
            extra = 3, value = c & 0x07, min = 0x10000;
        } else {
            return false;
        }
        for (size_t i = 1; i <= extra; i++) {
            if ((s[i] & 0xC0) != 0x80) return false;  // also stops at the terminator
            value = (value << 6) | (s[i] & 0x3F);
        }
        // Rejects overlong forms, for example 0xE0 0x80 0x80, which decodes to 0 below the 0x800
        // minimum.
        if (value < min) return false;
        s += extra + 1;
    }
    return true;
}

// ---- Module state ----------------------------------------------------------------------------------

namespace {

// Per-IPC-client state; while connected, time from since up to the statistics clock is still owed
// to that client's entry.
struct client_mark {
    bool connected;
    uint64_t since;  // clock value from which the connection is not yet counted
};

// All mutable state of the module. Every field except is_initialized is read and written only
// under mutex, and settings and stats are owned here and freed in stats_deinit.
struct stats_module {
    // Read without the lock as a fast running check; it is set only after the record exists and
    // cleared before it is freed.
    std::atomic<uint8_t> is_initialized{0};
    std::recursive_mutex mutex;
    morvane_settings_t* settings = nullptr;
    morvane_stats_t* stats = nullptr;
    uint64_t clock = 0;      // statistics clock (ms)
    uint64_t last_tick = 0;  // tick value of the last tick
    // Clock value from which overlay-enabled time has not yet been added; meaningful only while
    // the current profile has the overlay on.
    uint64_t overlay_mark = 0;
    bool active = false;
    // activity_begin is the clock when the current active stretch began; active_counted_to is how
    // far active time has already been added, so later counting starts from the larger of the two.
    uint64_t activity_begin = 0;
    uint64_t active_counted_to = 0;
    // Activation mode to the clock value from which that mode's time is not yet counted.
    std::unordered_map<uint32_t, uint64_t> mode_marks;
    // Keyed by the full tag; the stored entries use the truncated tag, so several marks may feed
    // one entry.
    std::map<std::string, client_mark> client_marks;
    stats_timer faker_timer{}, dorvik_timer{}, global_mute_timer{}, run_timer{}, run_mute_timer{};
    morvane_stats_event_run_totals_t run_totals{};
    bool settings_changed = false;
};

// The one instance all functions here share.
stats_module self;

#define STATS_REQUIRE_RUNNING() w_assert(atomic_load(&self.is_initialized))

// Profile settings of the currently selected profile in the owned settings, so this reflects the
// old settings until stats_on_settings_changed swaps them.
const morvane_profile_settings_t* current_ps(void) {
    return &settings_v3_get_current_profile(self.settings)->settings;
}

// Moves every timer's accumulated time into the lifetime fields or the run totals and zeroes the
// timers, so later flushes add only new time.
void flush_timers(void) {
    self.stats->faker_seconds += stats_timer_take_seconds(&self.faker_timer);
    self.stats->dorvik_seconds += stats_timer_take_seconds(&self.dorvik_timer);
    self.stats->global_mute_seconds += stats_timer_take_seconds(&self.global_mute_timer);
    self.run_totals.run_seconds += stats_timer_take_seconds(&self.run_timer);
    self.run_totals.global_mute_seconds += stats_timer_take_seconds(&self.run_mute_timer);
}

void count_mode_time(uint32_t mode) {
    morvane_stats_t* s = self.stats;
    morvane_stats_mode_time_t* entry = nullptr;
    // No break: with duplicate entries for one mode, the last match is used.
    for (pb_size_t i = 0; i < s->mode_times_count; i++) {
        if (s->mode_times[i].mode == mode) entry = &s->mode_times[i];
    }
    if (!entry) {
        // When the table is full and the mode is new, the mark is left unmoved, so that time stays
        // uncounted rather than being dropped from the mark.
        if (s->mode_times_count >= STATS_MAX_MODE_TIMES) return;
        entry = &s->mode_times[s->mode_times_count++];
        *entry = {};
        entry->mode = mode;
    }
    auto mark = self.mode_marks.find(mode);
    // A mode with no mark gets an entry but no seconds.
    if (mark == self.mode_marks.end()) return;
    entry->seconds += (double)(self.clock - mark->second) / 1000.0;
    mark->second = self.clock;
}

void count_active_time(void) {
    if (!self.active) return;
    // Counting begins at the later of the activity start and the last count, so time counted by an
    // earlier call is not counted again. For example, begin 1000, counted_to 4000 and clock 6000
    // add 2.0 seconds.
    const uint64_t from = std::max(self.activity_begin, self.active_counted_to);
    if (from >= self.clock) return;
    const double x = (double)(self.clock - from) / 1000.0;
    self.stats->active_seconds += x;
    self.run_totals.active_seconds += x;
    // Per activation mode: the Stats field and the run total of the same name.
    static const struct {
        double morvane_stats_t::*total;
        double morvane_stats_event_run_totals_t::*run;
    } per_mode[] = {
        {&morvane_stats_t::active_seconds_automatic, &morvane_stats_event_run_totals_t::active_seconds_automatic},
        {&morvane_stats_t::active_seconds_tap_ptt, &morvane_stats_event_run_totals_t::active_seconds_tap_ptt},
        {&morvane_stats_t::active_seconds_manual, &morvane_stats_event_run_totals_t::active_seconds_manual},
        {&morvane_stats_t::active_seconds_tap_open_mic_to_ptt,
         &morvane_stats_event_run_totals_t::active_seconds_tap_open_mic_to_ptt},
        {&morvane_stats_t::active_seconds_manual_open_mic_to_ptt,
         &morvane_stats_event_run_totals_t::active_seconds_manual_open_mic_to_ptt},
    };
    // The activation mode indexes per_mode directly; a mode beyond the table adds only to the
    // overall totals.
    const uint32_t mode = (uint32_t)current_ps()->activation_mode;
    if (mode < sizeof per_mode / sizeof per_mode[0]) {
        self.stats->*per_mode[mode].total += x;
        self.run_totals.*per_mode[mode].run += x;
    }
    self.active_counted_to = self.clock;
}

void count_client_time(const std::string& tag, client_mark* mark) {
    // since moves to the clock even when the time cannot be stored below, so a full table drops
    // that time instead of letting it pile up.
    const double x = (double)(self.clock - mark->since) / 1000.0;
    mark->since = self.clock;
    // Tags are cut to STATS_CLIENT_TAG_MAX bytes, so two long tags sharing that prefix add to the
    // same entry.
    const std::string cut = tag.substr(0, STATS_CLIENT_TAG_MAX);
    morvane_stats_t* s = self.stats;
    for (pb_size_t i = 0; i < s->client_times_count; i++) {
        if (cut == s->client_times[i].tag) {
            s->client_times[i].seconds += x;
            return;
        }
    }
    if (s->client_times_count >= STATS_MAX_CLIENT_TIMES) return;
    // Grows the array by exactly one element per new tag, up to STATS_MAX_CLIENT_TIMES.
    s->client_times = static_cast<morvane_stats_client_time_t*>(xarray_resize(
        s->client_times, s->client_times_count, (size_t)s->client_times_count + 1, sizeof(morvane_stats_client_time_t)));
    morvane_stats_client_time_t* entry = &s->client_times[s->client_times_count++];
    std::memcpy(entry->tag, cut.data(), cut.size());
    entry->tag[cut.size()] = '\0';
    entry->seconds = x;
}

void push_event_locked(const morvane_stats_event_t* event) {
    morvane_stats_t* s = self.stats;
    // Events beyond STATS_MAX_EVENTS are dropped silently.
    if (s->events_count >= STATS_MAX_EVENTS) return;
    morvane_stats_event_t* copy = &s->events[s->events_count++];
    *copy = *event;
    static const uint8_t zero[16] = {};
    // A copied event whose 16 id bytes are all zero is given a new ULID from ulid_bin; any other
    // id is kept as given.
    if (std::memcmp(copy->id, zero, sizeof zero) == 0) ulid_bin(copy->id);
}

// Builds an event with only its payload kind set; the caller must already hold the mutex.
void push_kind_locked(pb_size_t kind) {
    morvane_stats_event_t event = {};
    event.which_payload = kind;
    push_event_locked(&event);
}

void remove_unusable_client_times(morvane_stats_t* s) {
    // Walks backwards so that shifting later entries down with memmove never skips an entry still
    // to be checked.
    for (pb_size_t i = s->client_times_count; i-- > 0;) {
        morvane_stats_client_time_t* entry = &s->client_times[i];
        // Keeps entries with non-negative seconds and a well-formed UTF-8 tag; all others are
        // removed.
        if (entry->seconds >= 0 && stats_utf8_well_formed(entry->tag)) continue;
        std::memmove(entry, entry + 1, (size_t)(s->client_times_count - i - 1) * sizeof *entry);
        s->client_times_count--;
    }
    // An emptied array is released and nulled, so the count and pointer agree.
    if (s->client_times_count == 0) {
        pb_free(s->client_times);
        s->client_times = nullptr;
    }
}

// Counter operation: the Stats field and (when given) the run total of the same name.
void count(uint64_t morvane_stats_t::*field, uint64_t morvane_stats_event_run_totals_t::*run_total) {
    // Asserts the module is running, then re-checks stats under the lock.
    STATS_REQUIRE_RUNNING();
    std::lock_guard<std::recursive_mutex> lock(self.mutex);
    if (!self.stats) return;  // stopped by the main thread since the check above
    self.stats->*field += 1;
    // A null run_total updates only the lifetime counter.
    if (run_total) self.run_totals.*run_total += 1;
}

}  // namespace

// ---- Start and stop --------------------------------------------------------------------------------

void stats_init(morvane_settings_t* settings) {
    // Uses the current tick and Unix time; stats_init_at takes them explicitly so callers can
    // supply their own values.
    stats_init_at(settings, get_ticks_ms(), get_unix_time_s());
}

void stats_init_at(morvane_settings_t* settings, uint64_t now_ticks_ms, uint64_t unix_time_s) {
    w_assert(settings != NULL);
    // The module is published as running only once its record exists: a thread that sees it
    // running may count at once.
    std::lock_guard<std::recursive_mutex> lock(self.mutex);
    self.clock = now_ticks_ms;
    self.last_tick = now_ticks_ms;

    self.settings = settings;
    // The launch is counted in the caller's settings before cloning, so the clone carries the new
    // count as well.
    settings->stats.launch_count += 1;
    self.stats = morvane_stats_clone(&settings->stats);
    w_assert(self.stats != NULL);
    // Stored entries that are unusable (negative seconds or malformed tags) are dropped before any
    // counting.
    remove_unusable_client_times(self.stats);
    // Only the very first launch sets first_run_time; later launches keep the stored value.
    if (self.stats->first_run_time == 0) self.stats->first_run_time = unix_time_s;
    static_assert(sizeof self.stats->client_id.bytes == sizeof settings->client_id.bytes);
    self.stats->client_id.size = settings->client_id.size;
    std::memcpy(self.stats->client_id.bytes, settings->client_id.bytes, settings->client_id.size);

    // Resets all per-run state, so a second init after stats_deinit starts with no stale marks,
    // timers or run totals.
    self.mode_marks.clear();
    self.client_marks.clear();
    self.active = false;
    self.activity_begin = 0;
    self.active_counted_to = 0;
    self.faker_timer = self.dorvik_timer = self.global_mute_timer = self.run_timer = self.run_mute_timer = stats_timer{};
    self.run_totals = {};
    const morvane_profile_settings_t* ps = current_ps();
    // Time in the current activation mode and, if enabled, with the overlay on, counts from this
    // launch.
    self.mode_marks[(uint32_t)ps->activation_mode] = self.clock;
    if (ps->overlay_enabled) self.overlay_mark = self.clock;

    // Makes the first stats_tick start the timer matching the current input method.
    self.settings_changed = true;
    stats_timer_start(&self.run_timer, self.last_tick);
    atomic_store(&self.is_initialized, (uint8_t)1);
}

void stats_deinit(void) {
    // The flag is cleared before locking, so new callers bail out or assert. Taking the lock then
    // waits for any call already inside before its data is freed.
    atomic_store(&self.is_initialized, (uint8_t)0);
    std::lock_guard<std::recursive_mutex> lock(self.mutex);
    // The module owns the settings passed to stats_init_at or cloned in stats_on_settings_changed
    // and frees them here.
    settings_v3_free(self.settings);
    self.settings = nullptr;
    morvane_stats_free(self.stats);
    self.stats = nullptr;
    self.mode_marks.clear();
    self.client_marks.clear();
}

bool stats_is_running(void) { return atomic_load(&self.is_initialized) != 0; }

// ---- Main thread -------------------------------------------------------------------------------------

void stats_tick(uint64_t now) {
    if (!atomic_load(&self.is_initialized)) return;
    std::lock_guard<std::recursive_mutex> lock(self.mutex);
    if (!self.stats) return;
    // Like the timers, the statistics clock advances by at most STATS_MAX_TICK_STEP_MS per tick,
    // so a long stall counts as a single capped step.
    self.clock += std::min(now - self.last_tick, STATS_MAX_TICK_STEP_MS);
    self.last_tick = now;

    // Input-method timers are switched only after a settings change. Flushing right after moves
    // the finished intervals into the record.
    if (self.settings_changed) {
        self.settings_changed = false;
        switch (settings_v3_get_input_method(self.settings)) {
            case MORVANE_INPUT_METHOD_FAKER:
                stats_timer_start(&self.faker_timer, now);
                stats_timer_stop(&self.dorvik_timer, now);
                break;
            case MORVANE_INPUT_METHOD_DORVIK:
                stats_timer_stop(&self.faker_timer, now);
                stats_timer_start(&self.dorvik_timer, now);
                break;
            default:
                stats_timer_stop(&self.faker_timer, now);
                stats_timer_stop(&self.dorvik_timer, now);
                break;
        }
        flush_timers();
    }
    // Every running timer accumulates time up to this tick.
    for (stats_timer* t : {&self.faker_timer, &self.dorvik_timer, &self.global_mute_timer, &self.run_timer,
                           &self.run_mute_timer})
        stats_timer_update(t, now);
}

void stats_on_settings_changed(const morvane_settings_t* settings) {
    STATS_REQUIRE_RUNNING();
    std::lock_guard<std::recursive_mutex> lock(self.mutex);
    // The module keeps its own clone; the caller's settings are not retained.
    morvane_settings_t* copy = settings_v3_clone(settings);
    w_assert(copy != NULL);
    // old_ps points into the settings still owned here, which are freed only at the end, so every
    // comparison below must happen first.
    const morvane_profile_settings_t* old_ps = current_ps();
    const morvane_profile_settings_t* new_ps = &settings_v3_get_current_profile(copy)->settings;

    if (old_ps->overlay_enabled != new_ps->overlay_enabled) {
        // Overlay time is added only when it turns off; when it turns on, the mark just moves to
        // now.
        if (old_ps->overlay_enabled) self.stats->overlay_enabled_seconds += (double)(self.clock - self.overlay_mark) / 1000.0;
        self.overlay_mark = self.clock;
    }
    if (old_ps->activation_mode != new_ps->activation_mode) {
        // The old mode's time is closed off and the new mode's mark starts. count_active_time
        // still sees the old settings here, so active time so far goes to the old mode.
        count_mode_time((uint32_t)old_ps->activation_mode);
        self.mode_marks[(uint32_t)new_ps->activation_mode] = self.clock;
        count_active_time();
    }
    if (self.settings->start_on_boot_type != copy->start_on_boot_type) {
        morvane_start_on_boot_flags flags = morvane_start_on_boot_type_flags(copy->start_on_boot_type);
        morvane_stats_event_t event = {};
        if (flags.on) {
            event.which_payload = MORVANE_STATS_EVENT_START_ON_BOOT_ENABLED_TAG;
            event.payload.start_on_boot_enabled.minimized = flags.minimized;
            event.payload.start_on_boot_enabled.admin = flags.admin;
        } else {
            event.which_payload = MORVANE_STATS_EVENT_START_ON_BOOT_DISABLED_TAG;
        }
        push_event_locked(&event);
    }
    // Counts a profile switch whenever the selected profile differs, whatever else changed.
    if (self.settings->profile != copy->profile) self.stats->profile_switches += 1;

    settings_v3_free(self.settings);
    self.settings = copy;
    // The next stats_tick re-evaluates which input-method timer runs.
    self.settings_changed = true;
}

void stats_store_in_settings(void) {
    STATS_REQUIRE_RUNNING();
    std::lock_guard<std::recursive_mutex> lock(self.mutex);
    morvane_stats_t* s = self.stats;
    const morvane_settings_t* settings = self.settings;
    const morvane_profile_settings_t* ps = current_ps();
    s->version = 1;
    // Open intervals are brought up to the clock and their marks moved, so calling this repeatedly
    // never counts the same time twice.
    if (ps->overlay_enabled) {
        s->overlay_enabled_seconds += (double)(self.clock - self.overlay_mark) / 1000.0;
        self.overlay_mark = self.clock;
    }
    count_mode_time((uint32_t)ps->activation_mode);
    for (auto& [tag, mark] : self.client_marks) {
        if (mark.connected) count_client_time(tag, &mark);
    }

    s->app_version = settings->app_version;
    s->start_on_boot_type = (uint32_t)settings->start_on_boot_type;
    s->minimize_to_tray = settings->minimize_to_tray;
    s->update_check = settings->update_check;
    s->auto_profile_switch = settings->auto_profile_switch;
    s->profiles_count = settings->profiles_count;
    s->afk_auto_mute = ps->afk_auto_mute;
    s->afk_auto_unmute = ps->afk_auto_unmute;
    s->mic_inactivity_alert = ps->mic_inactivity_detection != MORVANE_MIC_INACTIVITY_DETECTION_NONE;

    // Profile-derived figures are recomputed from scratch on each call rather than accumulated.
    s->key_groups_min = 0;
    s->key_groups_max = 0;
    s->key_groups_avg = 0;
    s->any_profile_faker = false;
    s->any_profile_dorvik = false;
    s->triggers_binary_name = s->triggers_binary_path = s->triggers_window_title = 0;
    s->triggers_max_per_profile = 0;
    s->triggers_total = 0;
    uint64_t groups_sum = 0;
    for (pb_size_t p = 0; p < settings->profiles_count; p++) {
        const morvane_profile_t* profile = &settings->profiles[p];
        const uint32_t groups = (uint32_t)morvane_key_group_count(&profile->settings);
        // The first profile seeds the minimum. For example, 2, 5 and 3 key groups give min 2, max
        // 5 and avg 3.33.
        s->key_groups_min = p == 0 ? groups : std::min(s->key_groups_min, groups);
        s->key_groups_max = std::max(s->key_groups_max, groups);
        groups_sum += groups;
        if (profile->settings.input_method == MORVANE_INPUT_METHOD_FAKER) s->any_profile_faker = true;
        if (profile->settings.input_method == MORVANE_INPUT_METHOD_DORVIK) s->any_profile_dorvik = true;
        s->triggers_total += profile->activation_triggers_count;
        s->triggers_max_per_profile = std::max<uint64_t>(s->triggers_max_per_profile, profile->activation_triggers_count);
        for (pb_size_t t = 0; t < profile->activation_triggers_count; t++) {
            // Triggers of other types count only towards the totals above.
            switch (profile->activation_triggers[t].type) {
                case MORVANE_ACTIVATION_TRIGGER_TYPE_BINARY_NAME: s->triggers_binary_name++; break;
                case MORVANE_ACTIVATION_TRIGGER_TYPE_BINARY_PATH: s->triggers_binary_path++; break;
                case MORVANE_ACTIVATION_TRIGGER_TYPE_WINDOW_TITLE: s->triggers_window_title++; break;
            }
        }
    }
    // With no profiles the average stays 0 and avoids a division by zero.
    if (settings->profiles_count > 0) s->key_groups_avg = (double)groups_sum / (double)settings->profiles_count;

    count_active_time();
    flush_timers();
}

morvane_stats_t* stats_snapshot(void) {
    STATS_REQUIRE_RUNNING();
    std::lock_guard<std::recursive_mutex> lock(self.mutex);
    // Returns a separate clone, so the caller can read it without holding the lock.
    return morvane_stats_clone(self.stats);
}

void stats_set_installer_tag(const char* text) {
    STATS_REQUIRE_RUNNING();
    std::lock_guard<std::recursive_mutex> lock(self.mutex);
    if (!text) return;
    const size_t len = std::strlen(text);
    // Over-long tags are ignored, leaving any earlier tag in place.
    if (len > STATS_INSTALLER_TAG_MAX) return;
    std::memcpy(self.stats->installer_tag.bytes, text, len);
    self.stats->installer_tag.bytes[len] = 0;
    // The stored size includes the terminating NUL; "abc" gives size 4.
    self.stats->installer_tag.size = (pb_size_t)(len + 1);
}

void stats_on_activity_changed(bool active) {
    STATS_REQUIRE_RUNNING();
    std::lock_guard<std::recursive_mutex> lock(self.mutex);
    // Only real transitions count, so repeated reports of the same state add nothing.
    if (self.active == active) return;
    if (active) {
        if (!self.stats->first_activity_seen) {
            self.stats->first_activity_seen = true;
            // On the first activation ever, the timers are flushed before the one-off
            // FIRST_ACTIVITY event is queued.
            flush_timers();
            morvane_stats_event_t event = {};
            event.which_payload = MORVANE_STATS_EVENT_FIRST_ACTIVITY_TAG;
            event.payload.first_activity.seconds = self.stats->reserved_seconds_7;
            event.payload.first_activity.mode = (uint32_t)current_ps()->activation_mode;
            push_event_locked(&event);
        }
        self.activity_begin = self.clock;
        self.stats->activity_count += 1;
        self.run_totals.activity_count += 1;
    } else {
        // Going inactive adds the rest of the active stretch.
        count_active_time();
    }
    self.active = active;
}

void stats_on_global_mute_changed(bool muted) {
    STATS_REQUIRE_RUNNING();
    std::lock_guard<std::recursive_mutex> lock(self.mutex);
    if (muted) {
        // Mute intervals start and stop at the last tick; a later stats_tick counts the time from
        // there.
        stats_timer_start(&self.global_mute_timer, self.last_tick);
        stats_timer_start(&self.run_mute_timer, self.last_tick);
    } else {
        stats_timer_stop(&self.global_mute_timer, self.last_tick);
        stats_timer_stop(&self.run_mute_timer, self.last_tick);
    }
}

void stats_update_ipc_clients(const char* const* tags, size_t count) {
    STATS_REQUIRE_RUNNING();
    std::lock_guard<std::recursive_mutex> lock(self.mutex);
    if (count > 0) {
        for (size_t i = 0; i < count; i++) {
            // Null or empty tags are skipped.
            if (!tags[i] || !tags[i][0]) continue;
            auto it = self.client_marks.find(tags[i]);
            if (it == self.client_marks.end()) {
                // At STATS_MAX_CLIENT_MARKS, disconnected marks are evicted; if every mark is
                // still connected, the new tag is not tracked.
                if (self.client_marks.size() >= STATS_MAX_CLIENT_MARKS) {
                    std::erase_if(self.client_marks, [](const auto& m) { return !m.second.connected; });
                    if (self.client_marks.size() >= STATS_MAX_CLIENT_MARKS) continue;
                }
                it = self.client_marks.emplace(tags[i], client_mark{}).first;
            }
            // A reconnecting client starts a fresh interval; a client already connected, or a
            // duplicate tag in this call, keeps its running interval.
            if (!it->second.connected) it->second = {true, self.clock};
        }
    }
    // Any connected client missing from this call's list is counted up to now and marked
    // disconnected; a count of 0 disconnects all of them.
    for (auto& [tag, mark] : self.client_marks) {
        if (!mark.connected) continue;
        bool still = false;
        for (size_t i = 0; i < count && !still; i++) still = tags[i] && tag == tags[i];
        if (still) continue;
        count_client_time(tag, &mark);
        mark.connected = false;
    }
}

void stats_on_shutdown(void) {
    STATS_REQUIRE_RUNNING();
    std::lock_guard<std::recursive_mutex> lock(self.mutex);
    // Flushes first, so the run totals in the event include the timers' latest time.
    flush_timers();
    morvane_stats_event_t event = {};
    event.which_payload = MORVANE_STATS_EVENT_RUN_TOTALS_TAG;
    event.payload.run_totals = self.run_totals;
    push_event_locked(&event);
}

// ---- Counters -----------------------------------------------------------------------------------------

using rt = morvane_stats_event_run_totals_t;
// Each counter adds one to the lifetime field and one to the run total of the same name.
void stats_count_ptt_press(void) { count(&morvane_stats_t::ptt_presses, &rt::ptt_presses); }
void stats_count_extra_trigger(void) { count(&morvane_stats_t::extra_trigger_presses, &rt::extra_trigger_presses); }
void stats_count_push_to_mute(void) { count(&morvane_stats_t::push_to_mute_presses, &rt::push_to_mute_presses); }
void stats_count_push_to_mute_global(void) {
    count(&morvane_stats_t::push_to_mute_global_presses, &rt::push_to_mute_global_presses);
}
void stats_count_toggle_mute(void) { count(&morvane_stats_t::toggle_mute_changes, &rt::toggle_mute_changes); }
void stats_count_toggle_mute_global(void) {
    count(&morvane_stats_t::toggle_mute_global_changes, &rt::toggle_mute_global_changes);
}
void stats_count_afk_auto_mute(void) { count(&morvane_stats_t::afk_auto_mutes, &rt::afk_auto_mutes); }
void stats_count_afk_auto_unmute(void) { count(&morvane_stats_t::afk_auto_unmutes, &rt::afk_auto_unmutes); }
void stats_count_mic_inactivity_alert(void) {
    count(&morvane_stats_t::mic_inactivity_alerts, &rt::mic_inactivity_alerts);
}
// Autostart spawns have no run total, so only the lifetime counter moves.
void stats_count_autostart_spawn(void) { count(&morvane_stats_t::autostart_spawns, nullptr); }

// ---- Events ---------------------------------------------------------------------------------------------

void stats_push_event(const morvane_stats_event_t* event) {
    // A null event, or one with no payload kind, is ignored before the running assertion.
    if (!event || event->which_payload == 0) return;
    STATS_REQUIRE_RUNNING();
    std::lock_guard<std::recursive_mutex> lock(self.mutex);
    if (!self.stats) return;  // stopped by the main thread since the check above
    push_event_locked(event);
}

void stats_push_event_kind(pb_size_t kind) {
    morvane_stats_event_t event = {};
    event.which_payload = kind;
    stats_push_event(&event);
}

void stats_on_first_time_setup_started(void) {
    STATS_REQUIRE_RUNNING();
    std::lock_guard<std::recursive_mutex> lock(self.mutex);
    if (!self.stats) return;  // stopped by the main thread since the check above
    // The event and the counter change under one lock hold, so readers see both or neither.
    push_kind_locked(MORVANE_STATS_EVENT_FIRST_TIME_SETUP_STARTED_TAG);
    self.stats->first_time_setup_starts += 1;
}

// ---- Update check --------------------------------------------------------------------------------------

char* stats_encode_base64(void) {
    // Unlike the hooks, this returns null quietly when the module is not running, and also when
    // serialisation fails.
    if (!atomic_load(&self.is_initialized)) return nullptr;
    std::lock_guard<std::recursive_mutex> lock(self.mutex);
    if (!self.stats) return nullptr;
    byte_span encoded;
    if (!morvane_stats_serialize(self.stats, &encoded)) return nullptr;
    // Standard base64 output size plus the NUL; for example 10 bytes give 4*4+1 = 17.
    const size_t out_len = 4 * (((size_t)encoded.size + 2) / 3) + 1;  // with its NUL
    char* text = static_cast<char*>(xmalloc(out_len));
    text[0] = '\0';
    // An empty encoding yields "", and EVP_EncodeBlock writes its own terminator otherwise.
    if (encoded.size > 0) {
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text), encoded.data, (int)encoded.size);
    }
    // The serialised bytes are freed here; the returned text comes from xmalloc and belongs to the
    // caller.
    xfree(encoded.data);
    return text;
}

void stats_clear_events(void) {
    if (!atomic_load(&self.is_initialized)) return;
    std::lock_guard<std::recursive_mutex> lock(self.mutex);
    if (!self.stats) return;
    // Drops all queued events by resetting the count; the event storage itself is left as is.
    self.stats->events_count = 0;
}
