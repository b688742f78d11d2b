/*
 * Gates the platform joystick queries behind the command-line joystick switch, and decides hat
 * directions as bit subsets.
 */
#include "foundation/joy.h"

#include "foundation/cli_args.h"
#include "foundation/w_log.h"
#include "platform/joystick.h"

#include <SDL2/SDL_joystick.h>  // SDL_HAT_CENTERED

// Every bit of direction must be set in the hat value. Up (1) against up-right (3) gives 1 & ~3 =
// 0, true; right-up (3) against up (1) gives 2, false.
bool joy_hat_meets_direction(uint8_t hat_value, uint32_t direction) { return (direction & ~(uint32_t) hat_value) == 0; }

bool joy_is_button_down(const uint8_t guid[16], uint32_t button_index) {
    if (!cli_args_get()->joystick) return false;
    return joystick_button_down(guid, button_index);
}

bool joy_is_hat_in_direction(const uint8_t guid[16], uint32_t hat_index, uint32_t direction) {
    w_assert(direction != SDL_HAT_CENTERED);
    if (!cli_args_get()->joystick) return false;
    uint8_t value = 0;
    return joystick_hat_value(guid, hat_index, &value) && joy_hat_meets_direction(value, direction);
}

bool joy_is_gamepad(const uint8_t guid[16]) { return joystick_is_gamepad(guid); }
