// Joystick tests by GUID on the joysticks that the event library has open: a button held, a hat
// pointing in a direction, a joystick classed as a gamepad. Two joysticks of one model share a
// GUID; the first in the library's list answers for both.
#pragma once
#include <cstdint>

// Hat directions are bit sets: 1 up, 2 right, 4 down, 8 left.

// False at once when joysticks are off on the command line ("--no-joystick").
bool joy_is_button_down(const uint8_t guid[16], uint32_t button_index);
// True when every bit of `direction` is set in the hat's value; `direction` must not be 0.
// False when joysticks are off on the command line.
bool joy_is_hat_in_direction(const uint8_t guid[16], uint32_t hat_index, uint32_t direction);
// True when the joystick is open and classed as a gamepad (asked even with "--no-joystick").
bool joy_is_gamepad(const uint8_t guid[16]);

// Whether a hat value meets a direction: up is met by up, up-right and up-left.
bool joy_hat_meets_direction(uint8_t hat_value, uint32_t direction);
