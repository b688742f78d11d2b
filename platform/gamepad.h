// Game controller state in the XInput form the hotkeys use: four controller slots (users 0 to
// 3) and a 16-bit mask of the held buttons (XINPUT_GAMEPAD_* below).
//
// Backed by SDL2's game-controller API: slot n is the n-th connected joystick that SDL knows as
// a game controller, in SDL's order. The slots work only while SDL's game-controller subsystem
// runs (gamepad_init). Safe from any thread.
#pragma once
#include <cstdint>

constexpr uint32_t GAMEPAD_USER_COUNT = 4;

// Gamepad button bits (the values of the XInput gamepad record).
constexpr uint16_t XINPUT_GAMEPAD_DPAD_UP = 0x0001;
constexpr uint16_t XINPUT_GAMEPAD_DPAD_DOWN = 0x0002;
constexpr uint16_t XINPUT_GAMEPAD_DPAD_LEFT = 0x0004;
constexpr uint16_t XINPUT_GAMEPAD_DPAD_RIGHT = 0x0008;
constexpr uint16_t XINPUT_GAMEPAD_START = 0x0010;
constexpr uint16_t XINPUT_GAMEPAD_BACK = 0x0020;
constexpr uint16_t XINPUT_GAMEPAD_LEFT_THUMB = 0x0040;
constexpr uint16_t XINPUT_GAMEPAD_RIGHT_THUMB = 0x0080;
constexpr uint16_t XINPUT_GAMEPAD_LEFT_SHOULDER = 0x0100;
constexpr uint16_t XINPUT_GAMEPAD_RIGHT_SHOULDER = 0x0200;
constexpr uint16_t XINPUT_GAMEPAD_A = 0x1000;
constexpr uint16_t XINPUT_GAMEPAD_B = 0x2000;
constexpr uint16_t XINPUT_GAMEPAD_X = 0x4000;
constexpr uint16_t XINPUT_GAMEPAD_Y = 0x8000;

// Starts SDL's game-controller subsystem (counted: pair each call with gamepad_deinit).
bool gamepad_init(void);
// Closes the controllers opened by gamepad_get_buttons and stops the subsystem.
void gamepad_deinit(void);

// The held buttons of the controller in slot `user`; false when there is none.
bool gamepad_get_buttons(uint32_t user, uint16_t* buttons);
