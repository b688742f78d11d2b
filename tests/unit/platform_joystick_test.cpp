// Joystick and game-controller state through SDL2, on SDL's virtual joysticks.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <cstring>

#include "platform/gamepad.h"
#include "platform/joystick.h"
#include "tests/support/virtual_joysticks.h"

namespace {

// The hint is set before SDL_Init so it is in effect when the subsystem starts. TearDown releases
// the virtual devices before SDL_Quit shuts the subsystem down.
class PlatformJoystick : public testing::Test {
protected:
    void SetUp() override {
        SDL_SetHint(SDL_HINT_JOYSTICK_THREAD, "0");
        ASSERT_EQ(SDL_Init(SDL_INIT_JOYSTICK), 0) << SDL_GetError();
    }
    void TearDown() override {
        joysticks.release();
        SDL_Quit();
    }
    int attach(SDL_JoystickType type, int buttons, int hats) { return joysticks.attach(type, buttons, hats); }
    SDL_Joystick* open(int idx) { return joysticks.open(idx); }
    // Read by device index; the platform functions find joysticks by these 16 GUID bytes.
    static SDL_JoystickGUID guid_of(int idx) { return SDL_JoystickGetDeviceGUID(idx); }

    VirtualJoysticks joysticks;
};

// Button 4 of 4 is past the last index, and 0xFFFFFFFF does not fit an int; both read as not
// pressed. A hat past the last one reads as centred (0) and still succeeds, unlike an unknown
// joystick.
TEST_F(PlatformJoystick, ButtonsAndHatsOfAnOpenJoystick) {
    int idx = attach(SDL_JOYSTICK_TYPE_ARCADE_STICK, 4, 1);
    SDL_Joystick* j = open(idx);
    SDL_JoystickGUID g = guid_of(idx);

    EXPECT_FALSE(joystick_button_down(g.data, 2));
    SDL_JoystickSetVirtualButton(j, 2, SDL_PRESSED);
    SDL_JoystickSetVirtualHat(j, 0, SDL_HAT_RIGHTUP);
    // Virtual inputs are seen only after SDL_JoystickUpdate.
    SDL_JoystickUpdate();
    EXPECT_TRUE(joystick_button_down(g.data, 2));
    EXPECT_FALSE(joystick_button_down(g.data, 1));
    EXPECT_FALSE(joystick_button_down(g.data, 4));           // beyond the buttons
    EXPECT_FALSE(joystick_button_down(g.data, 0xFFFFFFFF));  // beyond int
    uint8_t hat = 0xFF;
    EXPECT_TRUE(joystick_hat_value(g.data, 0, &hat));
    EXPECT_EQ(hat, SDL_HAT_RIGHTUP);
    EXPECT_TRUE(joystick_hat_value(g.data, 7, &hat));  // beyond the hats: centred
    EXPECT_EQ(hat, 0);
    EXPECT_FALSE(joystick_is_gamepad(g.data));

    SDL_JoystickSetVirtualButton(j, 2, SDL_RELEASED);
    SDL_JoystickUpdate();
    EXPECT_FALSE(joystick_button_down(g.data, 2));
}

// A connected but unopened device answers false to all three lookups. Once open, the
// controller-type device reports as a gamepad, and a GUID that matches no device fails.
TEST_F(PlatformJoystick, UnknownOrUnopenedGuidFails) {
    int idx = attach(SDL_JOYSTICK_TYPE_GAMECONTROLLER, SDL_CONTROLLER_BUTTON_MAX, 0);
    SDL_JoystickGUID g = guid_of(idx);
    uint8_t hat = 0;
    EXPECT_FALSE(joystick_button_down(g.data, 0));  // connected, not open
    EXPECT_FALSE(joystick_hat_value(g.data, 0, &hat));
    EXPECT_FALSE(joystick_is_gamepad(g.data));
    open(idx);
    EXPECT_TRUE(joystick_is_gamepad(g.data));

    uint8_t unknown[16] = {1, 2, 3};
    EXPECT_FALSE(joystick_button_down(unknown, 0));
    EXPECT_FALSE(joystick_is_gamepad(unknown));
}

TEST_F(PlatformJoystick, FirstJoystickOfAGuidAnswers) {
    // Two of one model share a GUID: the first in SDL's list decides, even when only the second
    // is open.
    int first = attach(SDL_JOYSTICK_TYPE_ARCADE_STICK, 2, 0);
    int second = attach(SDL_JOYSTICK_TYPE_ARCADE_STICK, 2, 0);
    SDL_JoystickGUID g = guid_of(first);
    ASSERT_EQ(memcmp(g.data, guid_of(second).data, 16), 0);
    SDL_Joystick* j2 = open(second);
    SDL_JoystickSetVirtualButton(j2, 0, SDL_PRESSED);
    SDL_JoystickUpdate();
    // The first device, unopened, answers for the shared GUID, so the button pressed on the open
    // second one is not seen.
    EXPECT_FALSE(joystick_button_down(g.data, 0));
}

// Before gamepad_init, and after gamepad_deinit, reads fail and zero the buttons. Only
// controller-type devices take slots, so the arcade stick is skipped and the controller gets slot
// 0, opened on its first read. Slot 1 and GAMEPAD_USER_COUNT fail.
TEST_F(PlatformJoystick, GamepadSlotsWhileTheSubsystemRuns) {
    uint16_t buttons = 0xFFFF;
    EXPECT_FALSE(gamepad_get_buttons(0, &buttons));  // subsystem not started
    EXPECT_EQ(buttons, 0);
    ASSERT_TRUE(gamepad_init());
    EXPECT_FALSE(gamepad_get_buttons(0, &buttons));  // no controller yet

    attach(SDL_JOYSTICK_TYPE_ARCADE_STICK, 4, 0);  // not a controller: takes no slot
    int pad = attach(SDL_JOYSTICK_TYPE_GAMECONTROLLER, SDL_CONTROLLER_BUTTON_MAX, 0);
    EXPECT_TRUE(gamepad_get_buttons(0, &buttons));  // opens it
    EXPECT_EQ(buttons, 0);
    EXPECT_FALSE(gamepad_get_buttons(1, &buttons));
    EXPECT_FALSE(gamepad_get_buttons(GAMEPAD_USER_COUNT, &buttons));

    SDL_Joystick* j = SDL_JoystickFromInstanceID(SDL_JoystickGetDeviceInstanceID(pad));
    ASSERT_NE(j, nullptr);
    SDL_JoystickSetVirtualButton(j, SDL_CONTROLLER_BUTTON_A, SDL_PRESSED);
    SDL_JoystickSetVirtualButton(j, SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, SDL_PRESSED);
    SDL_JoystickSetVirtualButton(j, SDL_CONTROLLER_BUTTON_DPAD_LEFT, SDL_PRESSED);
    SDL_JoystickUpdate();
    EXPECT_TRUE(gamepad_get_buttons(0, &buttons));
    // Each SDL button maps to its XINPUT_GAMEPAD bit; here the three bits OR-ed together.
    EXPECT_EQ(buttons, XINPUT_GAMEPAD_A | XINPUT_GAMEPAD_RIGHT_SHOULDER | XINPUT_GAMEPAD_DPAD_LEFT);
    gamepad_deinit();
    EXPECT_FALSE(gamepad_get_buttons(0, &buttons));
}

TEST_F(PlatformJoystick, UnpluggedControllersAreClosed) {
    ASSERT_TRUE(gamepad_init());
    uint16_t buttons = 0;
    // Attached directly, not through the helper, so the test can detach it itself.
    int first = SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_GAMECONTROLLER, 0, SDL_CONTROLLER_BUTTON_MAX, 0);
    ASSERT_GE(first, 0) << SDL_GetError();
    SDL_JoystickID first_id = SDL_JoystickGetDeviceInstanceID(first);
    EXPECT_TRUE(gamepad_get_buttons(0, &buttons));  // opens it
    ASSERT_NE(SDL_GameControllerFromInstanceID(first_id), nullptr);
    SDL_JoystickDetachVirtual(first);
    SDL_JoystickUpdate();
    // After detaching and an update, the slot reads as empty.
    EXPECT_FALSE(gamepad_get_buttons(0, &buttons));

    // Plugged in again: the new controller takes the slot and the unplugged one is closed.
    int second = SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_GAMECONTROLLER, 0, SDL_CONTROLLER_BUTTON_MAX, 0);
    ASSERT_GE(second, 0) << SDL_GetError();
    EXPECT_TRUE(gamepad_get_buttons(0, &buttons));
    // Retaking the slot closed the old controller, so its instance id no longer finds one.
    EXPECT_EQ(SDL_GameControllerFromInstanceID(first_id), nullptr);
    EXPECT_NE(SDL_GameControllerFromInstanceID(SDL_JoystickGetDeviceInstanceID(second)), nullptr);
    gamepad_deinit();
    SDL_JoystickDetachVirtual(second);
}

}  // namespace
