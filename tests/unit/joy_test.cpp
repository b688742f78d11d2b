// Joystick tests by GUID and the live parts of hotkeys (joysticks and controller keys), on SDL's
// virtual joysticks.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <cstring>
#include <vector>

#include "foundation/cli_args.h"
#include "foundation/hotkey_v3.h"
#include "foundation/joy.h"
#include "foundation/morvane_pb.h"
#include "platform/gamepad.h"
#include "tests/support/virtual_joysticks.h"

namespace {

class Joy : public testing::Test {
protected:
    void SetUp() override { start({"morvane"}); }
    void TearDown() override {
        joysticks.release();
        gamepad_deinit();
        SDL_Quit();
        cli_args_deinit();
    }

    void start(std::vector<const char*> argv) {
        cli_args_init_at((int) argv.size(), argv.data(), "/opt/morvane/morvane");
        SDL_SetHint(SDL_HINT_JOYSTICK_THREAD, "0");
        ASSERT_EQ(SDL_Init(SDL_INIT_JOYSTICK), 0) << SDL_GetError();
        ASSERT_TRUE(gamepad_init());
    }

    // An open arcade stick holding button 3 and its hat right-up, and an open game controller.
    void attach_stick_and_pad() {
        stick = attach_open(SDL_JOYSTICK_TYPE_ARCADE_STICK, 4, 1, &stick_guid);
        attach_open(SDL_JOYSTICK_TYPE_GAMECONTROLLER, SDL_CONTROLLER_BUTTON_MAX, 0, &pad_guid);
        SDL_JoystickSetVirtualButton(stick, 3, SDL_PRESSED);
        SDL_JoystickSetVirtualHat(stick, 0, SDL_HAT_RIGHTUP);
        SDL_JoystickUpdate();
    }

    SDL_Joystick* attach_open(SDL_JoystickType type, int buttons, int hats, SDL_JoystickGUID* guid) {
        return joysticks.attach_open(type, buttons, hats, guid);
    }

    VirtualJoysticks joysticks;
    SDL_Joystick* stick = nullptr;
    SDL_JoystickGUID stick_guid = {}, pad_guid = {};
};

TEST(JoyHat, DirectionIsMetWhenAllItsBitsAreSet) {
    struct {
        uint8_t hat, direction;
        bool met;
    } cases[] = {
        {SDL_HAT_UP, SDL_HAT_UP, true},          {SDL_HAT_RIGHTUP, SDL_HAT_UP, true},
        {SDL_HAT_LEFTUP, SDL_HAT_UP, true},      {SDL_HAT_UP, SDL_HAT_RIGHTUP, false},
        {SDL_HAT_RIGHTUP, SDL_HAT_RIGHTUP, true}, {SDL_HAT_CENTERED, SDL_HAT_DOWN, false},
        {SDL_HAT_LEFTDOWN, SDL_HAT_RIGHT, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(joy_hat_meets_direction(c.hat, c.direction), c.met) << (int) c.hat << " " << (int) c.direction;
    }
}

TEST_F(Joy, ButtonsHatsAndGamepads) {
    attach_stick_and_pad();
    EXPECT_TRUE(joy_is_button_down(stick_guid.data, 3));
    EXPECT_FALSE(joy_is_button_down(stick_guid.data, 0));
    EXPECT_FALSE(joy_is_button_down(stick_guid.data, 40));
    EXPECT_TRUE(joy_is_hat_in_direction(stick_guid.data, 0, SDL_HAT_UP));
    EXPECT_TRUE(joy_is_hat_in_direction(stick_guid.data, 0, SDL_HAT_RIGHTUP));
    EXPECT_FALSE(joy_is_hat_in_direction(stick_guid.data, 0, SDL_HAT_LEFTUP));
    EXPECT_FALSE(joy_is_gamepad(stick_guid.data));
    EXPECT_TRUE(joy_is_gamepad(pad_guid.data));
}

// The hotkey tests read the devices' current state themselves: nothing here updates SDL's
// joystick state (no event loop runs), as on the engine's thread.
TEST_F(Joy, HotkeyWithJoystickParts) {
    SDL_JoystickGUID g;
    SDL_Joystick* stick = attach_open(SDL_JOYSTICK_TYPE_ARCADE_STICK, 4, 1, &g);
    morvane_hotkey_t h = MORVANE_HOTKEY_INIT_ZERO;
    morvane_joy_button_t b = MORVANE_JOY_BUTTON_INIT_ZERO;
    b.has_joy_id = true;
    memcpy(b.joy_id.guid, g.data, 16);
    b.button_index = 1;
    morvane_joy_pov_t p = MORVANE_JOY_POV_INIT_ZERO;
    p.has_joy_id = true;
    memcpy(p.joy_id.guid, g.data, 16);
    p.direction = MORVANE_HAT_DIRECTION_DOWN;
    ASSERT_TRUE(hotkey_v3_add_joy_button(&h, &b));
    ASSERT_TRUE(hotkey_v3_add_joy_pov(&h, &p));
    std::vector<uint8_t> table(HOTKEY_KEY_STATE_TABLE_SIZE, 0);

    EXPECT_FALSE(hotkey_v3_is_pressed(&h));
    SDL_JoystickSetVirtualButton(stick, 1, SDL_PRESSED);
    EXPECT_FALSE(hotkey_v3_is_pressed(&h));  // hat still centred
    SDL_JoystickSetVirtualHat(stick, 0, SDL_HAT_LEFTDOWN);
    EXPECT_TRUE(hotkey_v3_is_pressed(&h));
    EXPECT_TRUE(hotkey_v3_is_pressed_in(&h, table.data()));  // joystick parts are read live
    SDL_JoystickSetVirtualButton(stick, 1, SDL_RELEASED);
    EXPECT_FALSE(hotkey_v3_is_pressed(&h));
}

TEST_F(Joy, HotkeyWithControllerKeys) {
    SDL_JoystickGUID g;
    SDL_Joystick* pad = attach_open(SDL_JOYSTICK_TYPE_GAMECONTROLLER, SDL_CONTROLLER_BUTTON_MAX, 0, &g);
    morvane_hotkey_t h = MORVANE_HOTKEY_INIT_ZERO;
    ASSERT_TRUE(hotkey_v3_add(&h, 0x5800));  // PAD_A
    ASSERT_TRUE(hotkey_v3_add(&h, 0x5805));  // PAD_LSHOULDER
    std::vector<uint8_t> table(HOTKEY_KEY_STATE_TABLE_SIZE, 1);

    EXPECT_FALSE(hotkey_v3_is_pressed(&h));
    SDL_JoystickSetVirtualButton(pad, SDL_CONTROLLER_BUTTON_A, SDL_PRESSED);
    SDL_JoystickSetVirtualButton(pad, SDL_CONTROLLER_BUTTON_LEFTSHOULDER, SDL_PRESSED);
    EXPECT_TRUE(hotkey_v3_is_pressed(&h));
    EXPECT_FALSE(hotkey_v3_is_pressed_in(&h, table.data()));  // tables hold no controller keys
    SDL_JoystickSetVirtualButton(pad, SDL_CONTROLLER_BUTTON_A, SDL_RELEASED);
    EXPECT_FALSE(hotkey_v3_is_pressed(&h));
}

TEST_F(Joy, HatDirectionsBeyondTheHatBitsAreNeverMet) {
    // Directions come from files and IPC as 32-bit values: bits a hat never has are not met,
    // and are not cut off (0x101 is not "up", 0x100 is not the centred direction).
    attach_stick_and_pad();  // hat 0 points right-up
    for (uint32_t direction : {0x101u, 0x100u, 0x80000001u}) {
        morvane_hotkey_t h = MORVANE_HOTKEY_INIT_ZERO;
        h.joy_povs_count = 1;
        h.joy_povs[0].has_joy_id = true;
        memcpy(h.joy_povs[0].joy_id.guid, stick_guid.data, 16);
        morvane_pb_enum_set(&h.joy_povs[0].direction, (int32_t) direction);
        EXPECT_FALSE(hotkey_v3_is_pressed(&h)) << std::hex << direction;
    }
}

TEST_F(Joy, NoJoystickOption) {
    TearDown();
    start({"morvane", "--no-joystick"});
    attach_stick_and_pad();
    EXPECT_FALSE(joy_is_button_down(stick_guid.data, 3));
    EXPECT_FALSE(joy_is_hat_in_direction(stick_guid.data, 0, SDL_HAT_UP));
    EXPECT_TRUE(joy_is_gamepad(pad_guid.data));  // still asks the library
}

TEST_F(Joy, CentredDirectionFails) {
    uint8_t guid[16] = {};
    EXPECT_EXIT(joy_is_hat_in_direction(guid, 0, SDL_HAT_CENTERED), testing::ExitedWithCode(1),
                "direction != SDL_HAT_CENTERED");
}

}  // namespace
