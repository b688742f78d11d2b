// Joysticks that the event library (SDL2) has open, found by their 16-byte GUID. Which
// joysticks are open is the main program's business; these calls never open one.
//
// Lookup: the connected joysticks are walked in the library's order and the first whose GUID
// equals `guid` decides. When that joystick is not open (or none matches, or the library's
// joystick subsystem is not running) the query fails. Safe from any thread.
#pragma once
#include <cstdint>

constexpr uint32_t JOYSTICK_GUID_SIZE = 16;

// Brings the state of the open joysticks and game controllers up to date with what the devices
// reported since the last update (the library otherwise updates them only while the main
// thread pumps its events). Reads the devices without waiting (a few microseconds); does
// nothing while the library's joystick subsystem is not running.
void joystick_refresh(void);

// True when the button is held; an index beyond the joystick's buttons reads as not held.
bool joystick_button_down(const uint8_t guid[JOYSTICK_GUID_SIZE], uint32_t button_index);
// The hat's current bits (1 up, 2 right, 4 down, 8 left) in *value; false when the joystick is
// not found. A hat index beyond the joystick's hats reads as centred (0).
bool joystick_hat_value(const uint8_t guid[JOYSTICK_GUID_SIZE], uint32_t hat_index, uint8_t* value);
// True when the joystick is open and the library classes it as a game controller.
bool joystick_is_gamepad(const uint8_t guid[JOYSTICK_GUID_SIZE]);
