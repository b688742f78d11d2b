// The hook decision: for every key and mouse-button event the hook thread observes, whether it
// is swallowed (blocked), and the `hook_event` it publishes for the voice monitor. Also the raw
// key transitions of the raw-input child, the kept settings and the keys to grab.
//
// Pure: the decision takes the clock and its inputs as arguments and reaches key output, the
// raw key state, the key state of the system and the publisher through `hooks_io`. The state
// is used on the hook thread only; the flags below are shared with the main and monitor threads.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/hook_event.h"
#include "platform/xi2_grab.h"
#include "proto/settings.pb.h"

// The voice monitor counts as able to release a key it holds while it reported itself alive
// (with a meter) within this long.
constexpr uint64_t HOOKS_ENGINE_ALIVE_MS = 250;
// Grab plan entries at most (every key of every push-to-talk and secondary hotkey).
constexpr size_t HOOKS_GRAB_PLAN_MAX = 256;

// What the X side can still do with an event.
enum hooks_outcome : uint8_t {
    HOOKS_DECIDE = 0,     // not delivered yet: the decision applies
    HOOKS_PASSED = 1,     // already delivered (observed only)
    HOOKS_SWALLOWED = 2,  // already swallowed by the grab plan
    HOOKS_HELD_BACK = 3,  // a release the grab held back (hooks_hold_back_release said so)
};

// One observed event.
struct hooks_input {
    uint16_t key;          // virtual-key code, or 4 middle, 5 and 6 the extra mouse buttons
    uint8_t down;
    uint8_t physical;      // not from synthetic input
    uint8_t own_injected;  // this program's own synthetic input
    uint8_t outcome;       // hooks_outcome
};

struct hooks_io {
    bool (*is_hotkey_pressed)(const morvane_hotkey_t* hotkey);             // system-wide, now
    bool (*hotkey_down_on_physical)(const morvane_hotkey_t* hotkey);       // raw key state
    void (*release_all_physical)(uint32_t vk);                             // raw key state
    uint8_t (*raw_set_down)(uint64_t device, uint32_t vk, uint8_t down);  // raw key state
    uint8_t (*raw_is_physical)(uint64_t device);                           // raw key state
    uint8_t (*is_vk_down)(uint32_t vk);                                    // key output (device routes)
    bool (*consume_own_event)(uint32_t vk, uint8_t down);                  // key output (device routes)
    bool (*uses_input_device)(const morvane_settings_t* settings);         // a device route is in effect
    void (*publish)(const hook_event* event);
};

// The real world: hotkey_v3, keys_raw, keys, settings_v3 and the hook thread's socket (set with
// hooks_set_socket).
hooks_io hooks_io_real(void);

// Shared flags.
extern std::atomic<uint8_t> hooks_enabled;               // starts 0; nothing is blocked while 0
extern std::atomic<uint8_t> hooks_physical_input_seen;   // set here, exchanged with 0 by main

// The voice monitor calls this on every tick it runs with a meter.
void hooks_engine_alive(uint64_t now_ms);
// Alive within HOOKS_ENGINE_ALIVE_MS of now_ms.
bool hooks_engine_can_release(uint64_t now_ms);
// Forget the last report (the monitor ended or lost its meter).
void hooks_engine_gone(void);
// The last report: 0 none (gone), UINT64_MAX an engine that waits for input without a limit
// (alive until it reports otherwise), else the time it is alive from.
uint64_t hooks_engine_alive_at(void);

void hooks_init(const hooks_io* io);
// Frees the kept settings and both lists.
void hooks_deinit(void);
// The PUB socket events go out on (hooks_io_real's publish).
void hooks_set_socket(void* socket);

// The decision (true = block) for an event, which is published in every case.
bool hooks_on_vk(const hooks_input* in, uint64_t now_ms);

// Whether the user's release of a push-to-talk key is held back (AUTOMATIC and TAP_PTT: a
// push-to-talk hotkey that holds the key is held, the hooks are enabled and the voice monitor can
// release it). The same rule as hooks_on_vk's, answered from what the hook thread published at
// its last settings and from lock-free flags: callable from the grab thread at the moment of the
// release, with no wait for another thread.
bool hooks_hold_back_release(uint16_t key, uint64_t now_ms);
// For xi2_grab_options.hold_back.
bool hooks_hold_back_for_grab(void* user, uint16_t key, uint64_t now_ms);

// A raw key transition of the raw-input child (kind 1: key code, kind 2: mouse key code).
void set_raw_key_state(uint64_t device, uint32_t key, uint8_t down);

// Takes over a new settings copy: kept (and the lists rebuilt) unless equal to the kept one,
// which is then freed. True when the settings changed.
bool on_configure_settings(morvane_settings_t* settings);
const morvane_settings_t* hooks_settings(void);

// Raw input is wanted: the kept settings' show_active_input, or a device route in effect.
bool hooks_raw_input_wanted(void);

// The keys and buttons to grab now, so that exactly what the decision may block can be held
// back: nothing without settings or while disabled; in an open-mic mode with consume input,
// every key of the push-to-talk hotkeys (the user's) and of the secondary ones (synthetic too);
// in AUTOMATIC and TAP_PTT, while the voice monitor can release them, the push-to-talk hotkeys'
// keys (mouse buttons there are observed only). Returns the count.
size_t hooks_grab_plan(uint64_t now_ms, xi2_grab_key* out, size_t max);

// Every key code the settings could hold down (the push-to-talk hotkeys of every profile), for
// the releases sent at start and at stop. Returns the count.
size_t hooks_releasable_keys(const morvane_settings_t* settings, uint16_t* out, size_t max);
