// Game-controller keys while a key binding is captured with "--bind-xinput": the window thread
// reads the controllers (SDL's game controllers, platform/gamepad.h) once per turn of its loop
// and turns every change of a button into a keystroke {down or up, pad key 0x5800...}. Nothing
// runs beside the window thread: starting a capture again only takes a new reading, and the end
// of a capture stops the reading at once.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/gamepad.h"

// Keystroke types (the xinput_message record's type).
enum : uint32_t {
    XINPUT_MESSAGE_up = 0,
    XINPUT_MESSAGE_down = 1,
    XINPUT_MESSAGE_terminate = 2,
};

struct xinput_message {
    uint32_t type;
    uint32_t vk;  // the pad key (0x5800 and up); 0 in a terminate
};

struct gui_xinput_poller {
    bool running;          // a capture reads the controllers
    bool subsystem_up;     // gamepad_init succeeded (kept until gui_xinput_deinit)
    bool present[GAMEPAD_USER_COUNT];
    uint16_t buttons[GAMEPAD_USER_COUNT];  // the last reading of each slot
};

// The keystrokes between two readings of one controller's buttons: releases first, then
// presses, each in pad-key order. A button held in both readings gives none.
void gui_xinput_keystrokes(uint16_t before, uint16_t after, std::vector<xinput_message>* out);

// Starts reading (the game-controller subsystem comes up with the first start). The buttons
// held at this moment give no keystroke until they are released and pressed again. Starting
// while running takes a new reading and nothing more.
void gui_xinput_start(gui_xinput_poller* poller);
// The keystrokes since the last reading, of every controller slot (a controller that goes away
// releases its buttons). Nothing while not running.
void gui_xinput_poll(gui_xinput_poller* poller, std::vector<xinput_message>* out);
// Stops reading; the next start begins afresh.
void gui_xinput_stop(gui_xinput_poller* poller);
// Stops and lets the game-controller subsystem go (the window thread's end).
void gui_xinput_deinit(gui_xinput_poller* poller);
