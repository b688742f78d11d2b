// Whether a key or mouse button is down system-wide right now, by Windows virtual-key code.
// Reads the X server's keyboard state and the pointer's button state, so keys held by
// synthetic input (XTest) count as down too.
//
// Uses a private display connection, opened on first use (DISPLAY) and kept until
// async_key_state_deinit; without a display every key reads as up. Safe from any thread.
#pragma once
#include <cstdint>

bool async_key_state_is_down(uint32_t vk);
// Closes the connection; a later query opens a new one.
void async_key_state_deinit(void);
