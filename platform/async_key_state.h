// Whether a key or mouse button is down system-wide right now, by Windows virtual-key code.
// Keys held by synthetic input (XTest) count as down too.
//
// Two sources. While a feed runs (the hook thread, which sees every key and button transition of
// the master devices), answers come from a table that the feed keeps, without a lock and without
// a server round trip. Without a feed, each query reads the X server's keyboard and pointer state
// over a private display connection (opened on first use from DISPLAY, kept until
// async_key_state_deinit); without a display every key reads as up. Safe from any thread.
#pragma once
#include <cstdint>

bool async_key_state_is_down(uint32_t vk);
// Closes the connection; a later query opens a new one.
void async_key_state_deinit(void);

// ---- The feed (one feeder at a time) ----------------------------------------------------------

// The X keycodes that carry each key code: [vk][0] the plain reading, [vk][1] the extended one;
// 0 when none. The generic modifier codes are answered from their sided codes.
struct async_key_state_map {
    uint8_t keycodes[256][2];
};

// Starts (or restarts after a gap) the feed from a snapshot: the keymap bits as XQueryKeymap
// gives them (bit keycode % 8 of byte keycode / 8), the pointer's buttons (bit n = button n,
// buttons 1 to 31) and the key-code map. A key or button the snapshot shows up is no longer held
// by the user either.
void async_key_state_feed_begin(const char keys[32], uint32_t buttons, const async_key_state_map* map);
// A new key-code map (the keyboard map changed).
void async_key_state_feed_map(const async_key_state_map* map);
// A transition of the master keyboard or pointer.
void async_key_state_feed_key(unsigned keycode, bool down);
void async_key_state_feed_button(unsigned button, bool down);
// The feed stopped: queries go to the server again.
void async_key_state_feed_end(void);
// The user's own transition of a key or button (a physical device, not XTest). Whoever injects a
// copy of it (the grab's substitute) or feeds the master's transition above publishes this first,
// so that a reader who finds the key down also finds whether the user holds it.
void async_key_state_feed_physical_key(unsigned keycode, bool down);
void async_key_state_feed_physical_button(unsigned button, bool down);
// The user holds the key or button on a physical device, as last published (false without a
// feed). Lock-free, safe from any thread.
bool async_key_state_is_physically_down(uint32_t vk);
// Whether a feed runs, and the fed state of one keycode (false without a feed).
bool async_key_state_fed(void);
bool async_key_state_keycode_down(unsigned keycode);
// The fed state of one keycode as the user holds it on a physical device (false without a feed).
bool async_key_state_keycode_physically_down(unsigned keycode);

// Fills a key-code map from a display's current keyboard map (the caller's connection).
void async_key_state_map_from_display(struct _XDisplay* dpy, async_key_state_map* out);
