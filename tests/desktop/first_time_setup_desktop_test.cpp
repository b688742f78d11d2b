// The real program's first-time setup on a fresh settings file: clicked through with XTest at the
// wizard's places in the 680 x 576 window, choosing "Voice Activation" and binding V; a TCP client
// of the program then sees the settings with voice activation and V as the push-to-talk key.
#include <gtest/gtest.h>

#include <X11/keysym.h>

#include "foundation/morvane_pb.h"
#include "tests/support/program.h"
#include "tests/support/x_windows.h"

using namespace program;

namespace {

// Places in the client area: step 0's "Yes, I see it move", step 1's "Voice Activation" box,
// step 2's binding button and its "Continue".
constexpr x_windows::point k_mic_ok = {59, 280};
constexpr x_windows::point k_voice_activation = {300, 360};
constexpr x_windows::point k_bind = {300, 143};
constexpr x_windows::point k_continue = {37, 201};

class FirstTimeSetupDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        x_windows::ignore_errors();
        dpy = XOpenDisplay(nullptr);
        ASSERT_NE(dpy, nullptr);
    }
    void TearDown() override { XCloseDisplay(dpy); }

    Window window() { return x_windows::find_named(dpy, DefaultRootWindow(dpy), "Morvane"); }
    static void pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
    // A click, then time for the window to draw what follows.
    void click(x_windows::point at) {
        x_windows::click(dpy, window(), at, pause);
        pause(400);
    }
    void type(KeySym sym) {
        KeyCode code = XKeysymToKeycode(dpy, sym);
        XTestFakeKeyEvent(dpy, code, True, CurrentTime);
        XFlush(dpy);
        pause(200);
        XTestFakeKeyEvent(dpy, code, False, CurrentTime);
        XFlush(dpy);
        pause(400);
    }

    Display* dpy = nullptr;
};

// The current profile holds voice activation and a push-to-talk key bound to V alone.
bool voice_with_v(const morvane_settings_t* s) {
    const morvane_profile_t* p = settings_v3_get_current_profile(s);
    if (!p->has_settings || p->settings.activation_mode != MORVANE_ACTIVATION_MODE_AUTOMATIC) return false;
    for (pb_size_t i = 0; i < p->settings.keys_count; ++i) {
        const morvane_key_t& k = p->settings.keys[i];
        if (k.which_variant != MORVANE_KEY_KEY_PUSH_TO_TALK_TAG) continue;
        const morvane_hotkey_t& h = k.variant.key_push_to_talk.key;
        if (k.variant.key_push_to_talk.has_key && h.keys_count == 1 && h.keys[0] == 'V') return true;
    }
    return false;
}

}  // namespace

TEST_F(FirstTimeSetupDesktop, VoiceActivationWithABoundKeyReachesTheProgram) {
    installed p(MORVANE_PROGRAM);
    run r(p, {"--no-tray"});
    ipc_peer peer;
    ASSERT_TRUE(peer.connect(p.ipc_addr));
    ASSERT_TRUE(wait_for([&] { return x_windows::viewable(dpy, window()); }));
    pause(1500);  // main's state and the device list reach the window

    click(k_mic_ok);
    click(k_voice_activation);
    click(k_bind);
    type(XK_v);
    click(k_continue);

    bool seen = false;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
    while (!seen && std::chrono::steady_clock::now() < end) {
        morvane_ipc_message_t m;
        if (!peer.next(&m, 500)) continue;
        if (m.which_message == MORVANE_IPC_MESSAGE_SETTINGS_CHANGED_TAG && m.message.settings_changed.has_settings) {
            seen = voice_with_v(&m.message.settings_changed.settings);
        }
        ipc_message_release(&m);
    }
    EXPECT_TRUE(seen) << p.log();
}
