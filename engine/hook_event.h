// One key event of the hook thread, as it publishes it on "inproc://hook-thread" for the voice
// monitor: a 1-byte topic frame "A", then these 8 bytes (little-endian).
#pragma once
#include <cstddef>
#include <cstdint>

struct hook_event {
    uint8_t down;          // 1 pressed, 0 released
    uint8_t physical;      // 1 when the event counts as the user's own input
    uint8_t own_injected;  // 1 when the event carries own_input_marker
    uint8_t blocked;       // 1 when the hook swallowed it: no other program sees it
    uint32_t key;          // virtual-key code, or 4 middle, 5 and 6 the extra mouse buttons
};

static_assert(sizeof(hook_event) == 8);
static_assert(offsetof(hook_event, down) == 0);
static_assert(offsetof(hook_event, physical) == 1);
static_assert(offsetof(hook_event, own_injected) == 2);
static_assert(offsetof(hook_event, blocked) == 3);
static_assert(offsetof(hook_event, key) == 4);

// Topic frame of every hook event.
#define HOOK_EVENT_TOPIC "A"
// Where the hook thread publishes them.
constexpr const char* HOOK_EVENT_ENDPOINT = "inproc://hook-thread";
