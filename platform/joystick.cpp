#include "platform/joystick.h"

#include <climits>
#include <cstring>

#include <SDL2/SDL.h>

namespace {

// The open joystick that answers for `guid`, or null. Call with the joystick lock held.
SDL_Joystick* joystick_find_open(const uint8_t guid[JOYSTICK_GUID_SIZE]) {
    int count = SDL_NumJoysticks();
    for (int i = 0; i < count; i++) {
        SDL_JoystickGUID g = SDL_JoystickGetDeviceGUID(i);
        static_assert(sizeof g.data == JOYSTICK_GUID_SIZE);
        if (memcmp(g.data, guid, JOYSTICK_GUID_SIZE) != 0) continue;
        return SDL_JoystickFromInstanceID(SDL_JoystickGetDeviceInstanceID(i));
    }
    return nullptr;
}

// Runs `read` on the joystick that answers for `guid` with the library's joystick lock held,
// so that the main thread cannot close it in between.
template <typename F>
bool joystick_with(const uint8_t guid[JOYSTICK_GUID_SIZE], F read) {
    if (guid == nullptr || !SDL_WasInit(SDL_INIT_JOYSTICK)) return false;
    SDL_LockJoysticks();
    SDL_Joystick* joy = joystick_find_open(guid);
    bool ok = joy != nullptr && read(joy);
    SDL_UnlockJoysticks();
    return ok;
}

}  // namespace

void joystick_refresh(void) {
    // Serialised with every other user by the library's joystick lock; a refresh already under
    // way on another thread makes this one return at once.
    if (SDL_WasInit(SDL_INIT_JOYSTICK)) SDL_JoystickUpdate();
}

bool joystick_button_down(const uint8_t guid[JOYSTICK_GUID_SIZE], uint32_t button_index) {
    return joystick_with(guid, [&](SDL_Joystick* joy) {
        if (button_index >= (uint32_t) INT_MAX || (int) button_index >= SDL_JoystickNumButtons(joy)) {
            return false;
        }
        return SDL_JoystickGetButton(joy, (int) button_index) != 0;
    });
}

bool joystick_hat_value(const uint8_t guid[JOYSTICK_GUID_SIZE], uint32_t hat_index, uint8_t* value) {
    *value = 0;
    return joystick_with(guid, [&](SDL_Joystick* joy) {
        if (hat_index < (uint32_t) INT_MAX && (int) hat_index < SDL_JoystickNumHats(joy)) {
            *value = SDL_JoystickGetHat(joy, (int) hat_index);
        }
        return true;
    });
}

bool joystick_is_gamepad(const uint8_t guid[JOYSTICK_GUID_SIZE]) {
    return joystick_with(guid, [](SDL_Joystick* joy) {
        return SDL_JoystickGetType(joy) == SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    });
}
