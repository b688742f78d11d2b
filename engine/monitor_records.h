// Fixed-layout records exchanged with the voice-monitor thread on "inproc://monitor-pair": the
// commands main sends (96 bytes), the events the monitor sends back (24 bytes) and the activity
// states an event carries. They travel as raw bytes between threads of one process
// (little-endian, 64-bit pointers); a pointer inside one hands its heap block to the receiver.
#pragma once
#include <cstddef>
#include <cstdint>

static_assert(sizeof(void*) == 8 && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the monitor records are laid out for little-endian 64-bit processes");

// ---- Commands, main thread -> monitor -------------------------------------------------------

enum monitor_command_kind : uint32_t {
    MONITOR_COMMAND_key_group_states = 0,
    MONITOR_COMMAND_play_sound = 1,
    MONITOR_COMMAND_toggle_mute_global = 2,
    MONITOR_COMMAND_toggle_mute = 3,
    MONITOR_COMMAND_set_activation_mode = 4,
    // Whether main has a reader for levels now (an IPC client or the window on screen asks for
    // them): without one, levels are only worth sending above the lowest level anything acts on.
    MONITOR_COMMAND_levels_wanted = 5,
};

constexpr size_t MONITOR_COMMAND_MAX_MODES = 20;

struct monitor_command {
    uint32_t kind;  // monitor_command_kind
    uint32_t reserved;
    union {
        // Two bytes per key group ([0] secondary push-to-talk, [1] push-to-mute, each held by
        // some IPC client); the array (xmalloc, may be null with count 0) passes to the monitor.
        struct {
            uint8_t* states;
            uint64_t count;
            uint8_t push_to_mute_global;  // an IPC client holds the global push-to-mute
            uint8_t reserved[7];
        } key_group_states;
        struct {
            uint32_t slot;  // sfx_slot
        } play_sound;
        struct {
            uint64_t key_group;
        } toggle_mute;
        struct {
            uint32_t modes[MONITOR_COMMAND_MAX_MODES];  // ActivationMode values; `count` of them
        } set_activation_mode;
        struct {
            uint8_t wanted;
        } levels_wanted;
        uint8_t bytes[80];
    } payload;
    uint64_t count;  // MONITOR_COMMAND_set_activation_mode: number of modes (at most 20)
};

static_assert(sizeof(monitor_command) == 96);
static_assert(offsetof(monitor_command, kind) == 0);
static_assert(offsetof(monitor_command, payload) == 8);
static_assert(offsetof(monitor_command, payload.key_group_states.states) == 8);
static_assert(offsetof(monitor_command, payload.key_group_states.count) == 16);
static_assert(offsetof(monitor_command, payload.key_group_states.push_to_mute_global) == 24);
static_assert(offsetof(monitor_command, payload.play_sound.slot) == 8);
static_assert(offsetof(monitor_command, payload.toggle_mute.key_group) == 8);
static_assert(offsetof(monitor_command, payload.set_activation_mode.modes) == 8);
static_assert(offsetof(monitor_command, payload.levels_wanted.wanted) == 8);
static_assert(offsetof(monitor_command, count) == 88);

// ---- Events, monitor -> main thread ---------------------------------------------------------

// What an activity event carries: the combined KeyGroupState and every group's state in group
// order. `states` is a new heap block (xmalloc) of `count` values, owned by whoever reads the
// event; with no groups it is a zero-size block, which the reader frees all the same.
struct monitor_activity_states {
    uint32_t combined;  // KeyGroupState
    uint32_t count;
    uint32_t* states;   // KeyGroupState per group
};

static_assert(sizeof(monitor_activity_states) == 16);
static_assert(offsetof(monitor_activity_states, combined) == 0);
static_assert(offsetof(monitor_activity_states, count) == 4);
static_assert(offsetof(monitor_activity_states, states) == 8);

enum monitor_event_kind : uint32_t {
    MONITOR_EVENT_global_mute_changed = 0,
    MONITOR_EVENT_activation_mode_changed = 1,
    MONITOR_EVENT_activity_state_changed = 2,
    MONITOR_EVENT_current_value_changed = 3,
    MONITOR_EVENT_toggle_mute_global_changed = 4,
    MONITOR_EVENT_toggle_mute_changed = 5,
};

struct monitor_event {
    uint32_t kind;  // monitor_event_kind
    uint32_t reserved;
    union {
        struct {
            uint8_t muted;  // the capture endpoint is muted
        } global_mute;
        struct {
            uint32_t mode;  // ActivationMode
        } activation_mode;
        monitor_activity_states activity;
        struct {
            double level;  // linear input level, 0 to 1
        } current_value;
        struct {
            uint8_t on;
        } toggle_mute_global;
        struct {
            uint64_t key_group;
            uint8_t on;
        } toggle_mute;
        uint8_t bytes[16];
    } payload;
};

static_assert(sizeof(monitor_event) == 24);
static_assert(offsetof(monitor_event, kind) == 0);
static_assert(offsetof(monitor_event, payload) == 8);
static_assert(offsetof(monitor_event, payload.global_mute.muted) == 8);
static_assert(offsetof(monitor_event, payload.activation_mode.mode) == 8);
static_assert(offsetof(monitor_event, payload.activity) == 8);
static_assert(offsetof(monitor_event, payload.current_value.level) == 8);
static_assert(offsetof(monitor_event, payload.toggle_mute_global.on) == 8);
static_assert(offsetof(monitor_event, payload.toggle_mute.key_group) == 8);
static_assert(offsetof(monitor_event, payload.toggle_mute.on) == 16);

// ---- Requests, monitor_client -> monitor thread ---------------------------------------------

enum monitor_action : uint32_t {
    MONITOR_ACTION_set_enabled_request = 0,
    MONITOR_ACTION_configure_request = 1,
    MONITOR_ACTION_send_ptt_up_request = 2,
};

// The settings a configure request carries: a deep copy made by the sender, owned by the monitor
// thread once the request is read.
struct morvane_settings;
typedef struct morvane_settings monitor_config;

// 16 bytes on "inproc://monitor-request-pair".
struct monitor_request {
    uint32_t action;  // monitor_action
    uint32_t reserved;
    union {
        struct {
            uint8_t enabled;  // 0 or 1
            uint8_t reserved[7];
        } set_enabled;
        monitor_config* config;  // MONITOR_ACTION_configure_request; may be null
        uint8_t bytes[8];
    } arg;
};

static_assert(sizeof(monitor_request) == 16);
static_assert(offsetof(monitor_request, action) == 0);
static_assert(offsetof(monitor_request, arg) == 8);
static_assert(offsetof(monitor_request, arg.set_enabled.enabled) == 8);
static_assert(offsetof(monitor_request, arg.config) == 8);
