/*
 * Reads the button state of SDL game controllers as XInput-style bit masks. Controllers are
 * numbered in their order among attached game controllers. A controller is opened on its first
 * read and kept in a list that gamepad_deinit closes. gamepad_get_buttons holds SDL's joystick
 * lock while it finds, opens and reads a controller, and the module's mutex guards the list.
 */
#include "platform/gamepad.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include <SDL2/SDL.h>

namespace {

struct gamepad_button_bit {
    SDL_GameControllerButton button;
    uint16_t mask;
};

// Each listed SDL button sets one mask bit; SDL buttons not in this table never set any bit.
const gamepad_button_bit gamepad_button_bits[] = {
    {SDL_CONTROLLER_BUTTON_DPAD_UP, XINPUT_GAMEPAD_DPAD_UP},
    {SDL_CONTROLLER_BUTTON_DPAD_DOWN, XINPUT_GAMEPAD_DPAD_DOWN},
    {SDL_CONTROLLER_BUTTON_DPAD_LEFT, XINPUT_GAMEPAD_DPAD_LEFT},
    {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, XINPUT_GAMEPAD_DPAD_RIGHT},
    {SDL_CONTROLLER_BUTTON_START, XINPUT_GAMEPAD_START},
    {SDL_CONTROLLER_BUTTON_BACK, XINPUT_GAMEPAD_BACK},
    {SDL_CONTROLLER_BUTTON_LEFTSTICK, XINPUT_GAMEPAD_LEFT_THUMB},
    {SDL_CONTROLLER_BUTTON_RIGHTSTICK, XINPUT_GAMEPAD_RIGHT_THUMB},
    {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, XINPUT_GAMEPAD_LEFT_SHOULDER},
    {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, XINPUT_GAMEPAD_RIGHT_SHOULDER},
    {SDL_CONTROLLER_BUTTON_A, XINPUT_GAMEPAD_A},
    {SDL_CONTROLLER_BUTTON_B, XINPUT_GAMEPAD_B},
    {SDL_CONTROLLER_BUTTON_X, XINPUT_GAMEPAD_X},
    {SDL_CONTROLLER_BUTTON_Y, XINPUT_GAMEPAD_Y},
};

// Controllers this module opened itself (a controller must be open to be read); closed by
// gamepad_deinit.
std::mutex gamepad_mutex;
std::vector<SDL_GameController*> gamepad_opened;

// The open controller of slot `user`, opening it when needed. Call with the joystick lock held.
SDL_GameController* gamepad_for_user(uint32_t user) {
    // Device indexes count every joystick, while slot counts only game controllers. With a plain
    // joystick at index 0 and controllers at 1 and 2, user 1 is index 2.
    int count = SDL_NumJoysticks();
    uint32_t slot = 0;
    for (int i = 0; i < count; i++) {
        if (!SDL_IsGameController(i)) continue;
        if (slot++ != user) continue;
        // A controller that is already open is reused instead of opened again.
        SDL_GameController* gc = SDL_GameControllerFromInstanceID(SDL_JoystickGetDeviceInstanceID(i));
        if (gc) return gc;
        gc = SDL_GameControllerOpen(i);
        if (gc) {
            std::lock_guard<std::mutex> lock(gamepad_mutex);
            // Controllers unplugged since they were opened stay open until closed: close them
            // here, so that plugging controllers in and out does not pile them up.
            auto gone = std::remove_if(gamepad_opened.begin(), gamepad_opened.end(), [](SDL_GameController* old) {
                // The predicate closes detached controllers as it removes them; attached ones stay
                // in the list.
                if (SDL_GameControllerGetAttached(old)) return false;
                SDL_GameControllerClose(old);
                return true;
            });
            gamepad_opened.erase(gone, gamepad_opened.end());
            gamepad_opened.push_back(gc);
        }
        return gc;
    }
    return nullptr;
}

}  // namespace

bool gamepad_init(void) { return SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) == 0; }

void gamepad_deinit(void) {
    std::vector<SDL_GameController*> opened;
    {
        std::lock_guard<std::mutex> lock(gamepad_mutex);
        // The list is taken out under the mutex, and the controllers are closed after the lock is
        // released.
        opened.swap(gamepad_opened);
    }
    for (SDL_GameController* gc : opened) SDL_GameControllerClose(gc);
    SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
}

bool gamepad_get_buttons(uint32_t user, uint16_t* buttons) {
    *buttons = 0;
    // Fails for a user out of range or when the subsystem is not initialised; *buttons stays 0.
    if (user >= GAMEPAD_USER_COUNT || !SDL_WasInit(SDL_INIT_GAMECONTROLLER)) return false;
    SDL_LockJoysticks();
    SDL_GameController* gc = gamepad_for_user(user);
    // A controller that was found but is no longer attached gives false and no bits.
    bool ok = gc != nullptr && SDL_GameControllerGetAttached(gc);
    if (ok) {
        for (const gamepad_button_bit& b : gamepad_button_bits) {
            if (SDL_GameControllerGetButton(gc, b.button)) *buttons |= b.mask;
        }
    }
    // The joystick lock is released on every path before returning.
    SDL_UnlockJoysticks();
    return ok;
}
