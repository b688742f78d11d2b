// The voice monitor: the engine's state machine. One record per monitor thread holds a private
// settings copy (only its current profile is used), one runtime record per key group and two
// key-state tables. Its thread feeds it key events of the hook thread, commands of the main
// thread and, after every poll, the periodic tick, which reads the microphone's mute state and
// level and every key binding, computes each key group's KeyGroupState by the profile's
// activation mode, presses and releases the push-to-talk keys, mutes and unmutes the capture
// endpoint, acts on the mode and mute keys, plays the sounds of each transition and reports
// every change as a monitor_event.
//
// Decisions are pure: the tick takes the clock as an argument and reaches the world only
// through the record's table of functions (`monitor_io`), which the thread fills with the meter,
// the key output, the sounds and the key state (engine/monitor_io.h), and tests with recorders.
// Everything here runs on the monitor thread; no other thread touches the record.
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/hook_event.h"
#include "engine/monitor_records.h"
#include "engine/sfx.h"
#include "foundation/key_names.h"
#include "proto/settings.pb.h"

struct meter;
struct monitor_engine;

// Unforced ticks run at most this often.
constexpr uint64_t MONITOR_TICK_INTERVAL_MS = 5;
// The device route's key report is written again at most this often ("--refresh-ext-input-on-timer").
constexpr uint64_t MONITOR_REFRESH_INTERVAL_MS = 50;
// A key group's KeyToggleMute and KeyExtraTrigger Keys that are followed, each kind; later ones
// of a group are ignored.
constexpr size_t MONITOR_GROUP_KEYS_MAX = 20;
// An endpoint mute write that has not shown up in the read after this long failed (a working
// sound server tells of it within milliseconds, even under load): it is logged and tried again,
// at most this often.
constexpr uint64_t MONITOR_MUTE_RETRY_MS = 1000;
// A level above this (-50 dBFS) is microphone activity for the inactivity alert that follows the
// level (main's rule, 20 log10(level) > -50): levels over it are sent to main even when no reader
// asks for them.
constexpr float MONITOR_MIC_ACTIVITY_LEVEL = 0.0031622f;
// While a reader has been sent a level above silence, the level is looked at again at least this
// often: a source that stops delivering packets falls silent without a packet to tell of it.
constexpr uint64_t MONITOR_LEVEL_RECHECK_MS = 250;
// Without a working meter nothing is decided; the monitor only looks for the device again, at
// most this long after the last look.
constexpr uint64_t MONITOR_NO_METER_LOOK_MS = 250;
// A meter that replaced another on the same device (another meter type) has no level until its
// stream delivers: the meter it replaced goes on reading the level until it does, at most this
// long from the first step after the change (a new stream's first data can take several hundred
// milliseconds on a busy machine; one that brings nothing for this long is as good as stalled).
constexpr uint64_t MONITOR_METER_OVERLAP_MS = 1000;
// Once the new stream delivered, both meters read for this long more, the louder level counting:
// the new stream's first packet alone (leading silence of a stream that just started, or a pause
// of the microphone's data) is not the level a meter gives over the last moments (the age at which
// a meter's peak no longer counts).
constexpr uint64_t MONITOR_METER_SETTLE_MS = 200;

// The statistics counters the monitor moves.
enum monitor_stat : uint32_t {
    MONITOR_STAT_ptt_press,
    MONITOR_STAT_extra_trigger,
    MONITOR_STAT_push_to_mute,
    MONITOR_STAT_push_to_mute_global,
    MONITOR_STAT_toggle_mute,
    MONITOR_STAT_toggle_mute_global,
};

// The monitor's outside world. Every function must be set; each gets the monitor, so it can reach
// the meter, the sounds and `user`.
struct monitor_io {
    void* user;
    // Input level of the meter, 0 to 1, by meter type (PEAK_VALUE_API, CAPTURE_API). A level that
    // is not fresh, or a meter that stopped, reads as 0.
    float (*get_peak)(monitor_engine* m);
    float (*get_capture_peak)(monitor_engine* m);
    // The capture endpoint's mute; a failing read gives false.
    bool (*is_muted)(monitor_engine* m);
    void (*set_muted)(monitor_engine* m, bool muted);
    // Press or release a hotkey's keys on the key output.
    void (*send_hotkey_down)(monitor_engine* m, const morvane_hotkey_t* hotkey);
    void (*send_hotkey_up)(monitor_engine* m, const morvane_hotkey_t* hotkey);
    // Writes the device route's current key report again.
    void (*refresh_device)(monitor_engine* m);
    // A device route (FakerInput or Dorvik) is in effect for the current settings.
    bool (*uses_input_device)(monitor_engine* m);
    // Every part of the hotkey is held now as the system sees it (physical or synthetic).
    bool (*is_hotkey_pressed)(monitor_engine* m, const morvane_hotkey_t* hotkey);
    // The user holds the key on a physical device now, as published before any copy of the
    // transition reached the state is_hotkey_pressed reads (so never older than that state);
    // may be null (then only the hook events tell).
    bool (*is_key_physically_down)(monitor_engine* m, uint32_t vk);
    // The key output holds the key: the engine pressed it and has not released it since (not
    // another program's key, nor the hooks' copy of a held-back release). May be null (then
    // every key counts as held).
    bool (*output_holds)(monitor_engine* m, uint32_t vk);
    // The user let go of the key and the release reached the focused program (not held back):
    // what the key output held of it went up with it at the window, and the output forgets it.
    // May be null.
    void (*user_let_go)(monitor_engine* m, uint32_t vk);
    // Plays a sound slot (sfx_slot); an unloaded sound stays silent.
    void (*play_sound)(monitor_engine* m, uint32_t slot);
    // Hands an event to the main thread, never waiting for it. may_drop: the event may be lost
    // when main lags (level events); every other event is kept until main takes it (the newest
    // of its kind). True when the event was taken; an activity event's states array then belongs
    // to the reader, else the monitor frees it.
    bool (*send_event)(monitor_engine* m, const monitor_event* event, bool may_drop);
    void (*count)(monitor_engine* m, monitor_stat stat);

    // Configuration and lifecycle (engine/monitor_config.h); only monitor_create and what follows
    // it need these.
    // Opens the capture meter of the endpoint whose friendly name or id is the text, for the level
    // of that meter type (the profile's `MeterType`: only what that type reads is opened); null
    // when none opens.
    struct meter* (*meter_open)(monitor_engine* m, const char* name_or_uuid, uint32_t meter_type);
    void (*meter_close)(monitor_engine* m, struct meter* meter);
    // The open meter still delivers: its capture has not ended (device removed, server gone).
    bool (*meter_alive)(monitor_engine* m);
    // A level stream of the open meter delivered since it opened (before that its level reads 0
    // for want of data). May be null (then it counts as delivered).
    bool (*meter_delivered)(monitor_engine* m);
    // The level of the meter the open one replaced (meter_replaced), by that meter's own type
    // (meter_replaced_type). May be null (then a replaced meter is closed at once).
    float (*replaced_meter_level)(monitor_engine* m);
    // A wake-up descriptor (platform/wakeup.h) the open meter signals when its capture level or
    // its peak meter's level rises over the level last given for it to meter_wake_above (a step
    // can then see it at once); -1 when there is none. Both may be null.
    int (*meter_wake_fd)(monitor_engine* m);
    void (*meter_wake_above)(monitor_engine* m, float capture_level, float peak_level);
    // The same with a lower edge as well: the wake-up is signalled when the level leaves
    // [below, above] (below 0 or less: no lower edge), rising or falling. May be null (then
    // meter_wake_above is used, and only the steps see a level fall).
    void (*meter_wake_band)(monitor_engine* m, float capture_below, float capture_above, float peak_below,
                            float peak_above);
    // A count that moves whenever the capture endpoints may have changed.
    uint64_t (*device_changes)(monitor_engine* m);
    // A capture endpoint whose friendly name or id is the text is present now; never waits.
    bool (*endpoint_listed)(monitor_engine* m, const char* name_or_uuid);
    // Sound slots: load into a zeroed record (a failed file load keeps its kind and path).
    bool (*sound_load_file)(monitor_engine* m, sfx* s, const char* path);
    bool (*sound_load_resource)(monitor_engine* m, sfx* s, int32_t resource_id);
    void (*sound_unload)(monitor_engine* m, sfx* s);
    void (*sound_set_volume)(monitor_engine* m, sfx* s, float volume);
    // The output route in effect for the monitor's settings (morvane_input_method_t).
    uint32_t (*input_method)(monitor_engine* m);
    // The FakerInput node (null when not found) and a heap copy (xfree) of the Dorvik port
    // (null when not connected).
    const char* (*faker_path)(monitor_engine* m);
    char* (*dorvik_port)(monitor_engine* m);
    // Switches the key output's route (nothing when route and node are unchanged).
    void (*set_input_method)(monitor_engine* m, uint32_t method, const char* id);
};

// How a user's hold of a group's push-to-talk key ended, where the focused program was not left
// with the key down for the engine to let go (key_group_runtime.released_by_user).
enum monitor_hold_end : uint8_t {
    MONITOR_HOLD_NOT_ENDED = 0,
    // The user's own release reached the focused program (not held back: a mouse button, or
    // the hooks could not hold it). A tap window that the click opens is still sent.
    MONITOR_HOLD_RELEASED = 1,
    // New settings bound the group to other keys while the user held its key: the key the user
    // holds is no longer the group's, which ends the hold as a release would. Nothing of that
    // hold is sent with the new key (neither its release delay nor a tap window): only speech.
    MONITOR_HOLD_KEY_CHANGED = 2,
};

// One per key group (KeyPushToTalk) of the current profile, in key-list order.
struct key_group_runtime {
    uint64_t last_voice_ms;             // last tick at which the group counted as speaking
    uint64_t ptt_held_ms;               // last tick at which its key or a secondary trigger held it ACTIVE
    uint32_t activity_state;            // KeyGroupState
    uint8_t is_ptt_key_down_physical;   // its push-to-talk hotkey is physically down (hook events)
    uint8_t is_ptt_key_down;            // its push-to-talk hotkey is down as the system sees it
    uint8_t toggle_key_held[MONITOR_GROUP_KEYS_MAX];  // per KeyToggleMute of the group, last tick
    uint8_t toggle_mute;
    uint8_t push_to_mute;
    uint8_t extra[MONITOR_GROUP_KEYS_MAX];  // per KeyExtraTrigger of the group, last tick
    uint8_t extra_any;                      // secondary push-to-talk held (a Key or an IPC client)
    uint8_t device_pressing;                // the device route's press is being repeated (logged once)
    // AUTOMATIC and TAP_PTT: the user's hold ended without the focused program keeping the key
    // down for the engine (monitor_hold_end). The engine presses the key again for speech that
    // follows (one short gap, no speech lost), but not for the release delay of the user's own
    // hold with no speech since: that click was all. Cleared when the group becomes inactive.
    uint8_t released_by_user;

    // Read from the key list at the start of every tick (one pass for all groups).
    uint64_t id;                     // its KeyPushToTalk's id
    uint8_t push_to_mute_keys_held;  // a KeyPushToMute of the group is held
    uint8_t toggle_rising;           // a KeyToggleMute of the group went down
    uint8_t toggle_keys;             // KeyToggleMute Keys followed (at most 20)
    uint8_t extra_keys;              // KeyExtraTrigger Keys followed (at most 20)
    uint8_t extra_now[MONITOR_GROUP_KEYS_MAX];
};

// A monitor left without a working meter (the microphone unplugged or not there yet) opens it
// again once the endpoint is listed: looked for whenever the capture devices change, and at a
// growing interval otherwise.
struct monitor_meter_retry {
    uint8_t active;          // a streak is running (logged once when it started)
    uint32_t attempts;       // meter opens tried in this streak
    uint64_t seen_changes;   // device change count at the last look
    uint64_t next_ms;        // clock of the next look without a device change
    uint64_t interval_ms;
};

// State of the endpoint mute writes: a write whose value does not show up in the next read
// starts a failure streak, logged once and retried at a bounded rate until a write takes.
struct monitor_mute_write {
    uint8_t pending;  // a write was made and not yet seen to take
    uint8_t value;    // the value written
    uint8_t failing;  // the streak has been logged
    uint64_t at_ms;   // clock of the write
};

struct monitor_engine {
    char* device_uuid;           // endpoint id the meter was opened with
    char* device_name;           // device name the meter was opened with
    uint32_t meter_type;         // meter type the meter was opened for
    struct meter* meter;         // null: no capture device, the tick does nothing
    morvane_settings_t* settings;  // owned; only the current profile is used
    key_group_runtime* key_groups;
    size_t key_groups_count;
    uint64_t now_ms;             // clock of the running tick
    uint64_t last_tick_ms;
    uint64_t last_refresh_ms;
    double level;                // last input level (linear peak)
    uint8_t toggle_mute_global;
    uint8_t push_to_mute_global;
    uint8_t enabled;
    sfx sounds[SFX_SLOT_COUNT];
    uint8_t is_muted;            // endpoint mute as last read
    uint8_t hotkey_held[20];     // plain Key variants 2-10 held on the last tick, by variant
    uint8_t keys_physical[KEY_CODE_COUNT];  // 1 while the key is physically down
    uint8_t keys_passed[KEY_CODE_COUNT];    // input the hooks let through, physical or not
    // The key output of the step running, by key: 1 pressed, 2 released, 0 neither (so a later
    // group with the same keys sees them as they are now); cleared at the end of the step.
    uint8_t keys_sent[KEY_CODE_COUNT];
    uint8_t* ipc_key_group_states;          // owned; 2 bytes per group, null = none
    uint64_t ipc_key_group_states_count;
    uint8_t ipc_push_to_mute_global;
    uint8_t levels_wanted;               // main has a reader for every level (MONITOR_COMMAND_levels_wanted)
    uint8_t level_sent;                  // a level went to main since the reader came
    int64_t level_sent_step;             // level_display_step of the level last sent
    uint8_t input_unstepped;             // an input came after the last step (a step is due for it)
    uint8_t keys_stopped;                // the program is ending: the keys went up, none is pressed again

    monitor_io io;
    uint8_t debug_keys;                  // "--debug-keys"
    uint8_t refresh_ext_input_on_timer;  // "--refresh-ext-input-on-timer"
    monitor_mute_write mute_write;
    monitor_meter_retry meter_retry;
    // The meter the open one replaced (another meter type on the same device): it reads the level,
    // by its own type, until the open one delivered for MONITOR_METER_SETTLE_MS (the louder of the
    // two counting meanwhile), at most until meter_replaced_until_ms (set at the first step after
    // the change); then the thread closes it (monitor_retry_meter).
    struct meter* meter_replaced;
    uint32_t meter_replaced_type;
    uint64_t meter_replaced_until_ms;
    uint64_t meter_delivered_ms;  // the first step that saw the open meter delivered (0: none yet)
};

// A monitor around a settings copy (owned from then on; it must have a valid current profile),
// with the given outside world: enabled, one zeroed record per key group, two zero IPC bytes per
// group, no meter and no sounds (whoever creates the monitor opens those).
monitor_engine* monitor_new(morvane_settings_t* settings, const monitor_io* io);
// Releases the settings copy, the key-group records, the IPC states, the device texts and the
// record; not the meter or the sounds, which belong to whoever opened them. Null is ignored.
void monitor_free(monitor_engine* m);

// One engine step at the clock now_ms (milliseconds since boot). Nothing for a null monitor or
// one without a meter; unforced, nothing within 5 ms of the last step.
void monitor_tick(monitor_engine* m, bool force, uint64_t now_ms);
// How long the monitor's thread may wait, from now_ms, before the next step is due; 0 when a step
// is due now, -1 when none is: nothing can change until an input wakes the thread (a key event,
// a request or command, or the meter's wake-up: a level rising over the lowest level of
// interest, a mute change, the capture's end).
// While something is going on (a group not INACTIVE, a level over the lowest threshold, a bound
// key held, a mute write not yet seen to take, or a bound hotkey with parts that can only be
// polled) a step is due 5 ms after the last one. A reader for levels keeps no step going: the
// meter wakes the thread when the level leaves what the reader was last sent (by a step it can
// show, foundation/level_display.h), and, while that was not silence, a step is due
// MONITOR_LEVEL_RECHECK_MS after the last. Besides, a step is due when a
// group's release delay or tap window ends, when a failed mute write is to be tried again, at the
// next report refresh ("--refresh-ext-input-on-timer"), and, without a meter, at the next look
// for the device. A wake-up inside the 5 ms that ran no step (a key event) must not push the next
// step further out.
int monitor_wait_ms(const monitor_engine* m, uint64_t now_ms);
// The lowest level the monitor acts on while it is idle: the activation threshold, or the
// microphone-activity level when the profile's inactivity alert follows the level and that is
// lower. The meter wakes the thread when its level rises over it.
float monitor_lowest_level(const monitor_engine* m);
// A key event of the hook thread: updates the key-state tables and, for a physical one, the
// physical state of every key group whose push-to-talk hotkey holds the key; a release that
// reached the focused program ends the user's click in those groups (AUTOMATIC and TAP_PTT) and
// goes to the key output (io.user_let_go). Keys of 65536 and up are ignored.
void monitor_receive_hook_event(monitor_engine* m, const hook_event* e);
// Every key group's physical state from the keys held now, after a settings change. One rule
// for this and the key events: a group's physical state is its own push-to-talk hotkey held in
// keys_physical, whichever other groups hold the same keys. A key in two groups is followed by
// both, so that neither keeps a key down, or its release held back, after the user let go. A
// group whose new hotkey is not the keys the user holds counts the change as the user's release
// (MONITOR_HOLD_KEY_CHANGED): its new key is pressed only for speech.
void monitor_follow_physical_keys(monitor_engine* m);
// Applies a command of the main thread; a key-group states array passes to the monitor.
void monitor_handle_command(monitor_engine* m, const monitor_command* c);
// Releases the keys of every set push-to-talk hotkey, except keys physically down.
void monitor_release_ptt_keys(monitor_engine* m);
// The program is ending (the push-to-talk-up request): from then on the engine presses nothing,
// whatever the groups' states, and releases only what its key output holds (io.output_holds),
// never a key the user holds: now, and later a key it finds down once no group is active. A
// release of a key that only the user holds would let the user's key up (one down bit per key),
// and the engine's view of the user's keys may lag behind a press that just came; the hooks' own
// copies go with the hook thread's stop. monitor_destroy stops the keys too.
void monitor_stop_keys(monitor_engine* m);
// Releases a hotkey on the key output, except the keys physically down.
void monitor_release_hotkey(monitor_engine* m, const morvane_hotkey_t* hotkey);

// The only writer of a group's activity_state: logs and reports a change.
void set_activity_state(monitor_engine* m, size_t group, uint32_t state);
// The state of the group with the highest priority (ACTIVE, then either delay state, then
// INACTIVE); the first group wins a tie; INACTIVE without groups.
uint32_t monitor_combined_state(const monitor_engine* m);
void monitor_set_activation_mode(monitor_engine* m, uint32_t mode);
void monitor_swap_activation_mode(monitor_engine* m, uint32_t mode);

// Event senders.
void monitor_on_global_mute_changed(monitor_engine* m, bool muted);
void monitor_on_activation_mode_changed(monitor_engine* m, uint32_t mode);
// Sends the combined state and every group's state (a new array).
void monitor_on_activity_state_changed(monitor_engine* m);
// True when main took the level; a lagging main loses it when may_drop, else it waits for main.
bool monitor_on_current_value_changed(monitor_engine* m, double level, bool may_drop = true);
// Whether the replaced meter (meter_replaced) is done at now_ms: the open one delivered for
// MONITOR_METER_SETTLE_MS, or the overlap ran out.
bool monitor_replaced_meter_done(monitor_engine* m, uint64_t now_ms);
// The engine is without a meter: its level is silence, and a reader is told so (once), since
// main passes on the last level it was sent and no step follows to send another.
void monitor_level_gone(monitor_engine* m);
void monitor_on_toggle_mute_global_changed(monitor_engine* m, bool on);
void monitor_on_toggle_mute_changed(monitor_engine* m, size_t group, bool on);
