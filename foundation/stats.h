// Usage statistics of the installation: run and talk times, options and output routes in use,
// key-press counters, IPC client connection times and a short list of events. Kept in one
// Stats record, stored with the settings and sent (base64) with the update check. Runs in the
// main program; every operation is serialised by one recursive lock.
#pragma once
#include <cstddef>
#include <cstdint>

#include "proto/settings.pb.h"
#include "proto/stats.pb.h"

// The longest a timer advances (and the statistics clock moves) between two ticks: a stalled
// or suspended program does not count.
inline constexpr uint64_t STATS_MAX_TICK_STEP_MS = 1100;
inline constexpr size_t STATS_MAX_EVENTS = 100;
inline constexpr size_t STATS_MAX_MODE_TIMES = 10;
inline constexpr size_t STATS_CLIENT_TAG_MAX = 48;  // bytes of a client tag that are kept
// Distinct client tags tracked: every client may pick its own tag, so the list of client
// times and the connection marks would otherwise grow with every new tag ever seen. Tags
// beyond this are not counted.
inline constexpr size_t STATS_MAX_CLIENT_TIMES = 64;
inline constexpr size_t STATS_MAX_CLIENT_MARKS = 64;
inline constexpr size_t STATS_INSTALLER_TAG_MAX = 127;  // characters, a NUL follows

// Elapsed-time timer: all values in milliseconds of the tick clock.
struct stats_timer {
    bool running;
    uint64_t last;
    uint64_t accumulated_ms;
};
void stats_timer_start(stats_timer* t, uint64_t now);
void stats_timer_update(stats_timer* t, uint64_t now);
void stats_timer_stop(stats_timer* t, uint64_t now);
double stats_timer_take_seconds(stats_timer* t);

// Whether a client tag is well-formed UTF-8 as the stored records are checked at start (a tag
// cut in the middle of a character is not).
bool stats_utf8_well_formed(const char* text);

// Starts the module; the settings record passes to it. stats_init_at takes the tick value and
// the UNIX time (seconds) instead of reading the clocks.
void stats_init(morvane_settings_t* settings);
void stats_init_at(morvane_settings_t* settings, uint64_t now_ticks_ms, uint64_t unix_time_s);
void stats_deinit(void);
// Whether the module runs (read without the lock): a thread that may outlive the module, or
// start before it, checks this before it counts.
bool stats_is_running(void);

// Main thread.
void stats_tick(uint64_t now_ticks_ms);              // quiet when not running
void stats_on_settings_changed(const morvane_settings_t* settings);  // takes its own copy
void stats_store_in_settings(void);                  // brings the totals up to date
morvane_stats_t* stats_snapshot(void);               // a copy the caller owns (morvane_stats_free)
void stats_set_installer_tag(const char* text);
void stats_on_activity_changed(bool active);
void stats_on_global_mute_changed(bool muted);
// The tags of the connected stream clients that announced one.
void stats_update_ipc_clients(const char* const* tags, size_t count);
void stats_on_shutdown(void);

// Counters (any thread).
void stats_count_ptt_press(void);
void stats_count_extra_trigger(void);
void stats_count_push_to_mute(void);
void stats_count_push_to_mute_global(void);
void stats_count_toggle_mute(void);
void stats_count_toggle_mute_global(void);
void stats_count_afk_auto_mute(void);
void stats_count_afk_auto_unmute(void);
void stats_count_mic_inactivity_alert(void);
void stats_count_autostart_spawn(void);

// Events (any thread). A null event or one without payload is ignored; a copy is kept while
// fewer than 100 are pending, with a new ULID when its id is all zero.
void stats_push_event(const morvane_stats_event_t* event);
// An event of one of the kinds without payload data (its payload tag, e.g.
// MORVANE_STATS_EVENT_RUN_WITHOUT_ACTIVITY_TAG).
void stats_push_event_kind(pb_size_t kind);
void stats_on_first_time_setup_started(void);

// Update check (any thread; quiet when not running).
char* stats_encode_base64(void);  // new text (xfree), null when not running or on failure
void stats_clear_events(void);
