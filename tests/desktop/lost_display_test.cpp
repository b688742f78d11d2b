// The program's own users of X after the X server went away: once Xlib has met the loss, it
// answers every further request with a null buffer that Xlib's and its extensions' calls write
// through. Key output (what the engine sends on its way out, the release of the push-to-talk keys
// included) and the key state make no call on the lost connection and go on. Each case runs in a
// process of its own (a death test) on an X server of its own.
#include <gtest/gtest.h>

#include <cstdint>

#include "engine/keys.h"
#include "platform/async_key_state.h"
#include "platform/synthetic_input.h"
#include "platform/x11_setup.h"
#include "tests/support/program.h"

namespace {

constexpr uint32_t kF8 = 0x77, kF9 = 0x78, kF10 = 0x79;

void send(uint32_t vk, bool down) {
    keys_chord chord{&vk, 1, 0, "key"};
    if (down) keys_send_chord_down(&chord);
    else keys_send_chord_up(&chord);
}

// In the death test's process: X set up as the program does it, on the display.
void start_on(const program::own_display& x) {
    setenv("DISPLAY", x.display.c_str(), 1);
    alarm(60);
    if (!platform_x11_init(nullptr, nullptr)) _exit(2);
}

// F8 held through the synthetic route when the server ends; then the release of what is held,
// the release of a key never pressed (the engine's release of the push-to-talk keys on its way
// out sends it in plain push-to-talk), a new press and the end of key output.
void key_output_after_the_loss(program::own_display& x) {
    start_on(x);
    keys_init();
    send(kF8, true);
    if (synthetic_input_pending_own() == 0) _exit(3);  // the press went out
    x.end();
    send(kF8, false);
    send(kF9, false);
    send(kF10, true);
    send(kF10, false);
    keys_deinit();
    synthetic_input_deinit();
    _exit(0);
}

// The key state read from the server, before and after the loss: nothing is down on a server
// that has gone.
void key_state_after_the_loss(program::own_display& x) {
    start_on(x);
    if (async_key_state_is_down(kF8)) _exit(3);
    x.end();
    for (int i = 0; i < 3; i++)
        if (async_key_state_is_down(kF8) || async_key_state_is_down(0x04)) _exit(4);
    async_key_state_deinit();
    _exit(0);
}

class LostDisplay : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
    program::own_display x;
};

}  // namespace

TEST_F(LostDisplay, key_output_makes_no_call_on_the_lost_connection) {
    EXPECT_EXIT(key_output_after_the_loss(x), testing::ExitedWithCode(0), "");
}

TEST_F(LostDisplay, the_key_state_makes_no_call_on_the_lost_connection) {
    EXPECT_EXIT(key_state_after_the_loss(x), testing::ExitedWithCode(0), "");
}
