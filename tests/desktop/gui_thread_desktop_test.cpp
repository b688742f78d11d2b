// The settings window's thread on a real X server against a fake main: the test holds main's end
// of "inproc://internal-ipc", answers the window's request for the full state and records what
// the window asks for. Title and size, "--minimized" and show_window, the boot screen until
// server_hello and the first-time setup, the muted icon from the first frame, closing the window,
// the key-binding modal pausing the engine, binding keys and a controller button, playing a
// sound from the Sound Effects view, and the restart after a successful update.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "foundation/morvane_pb.h"
#include "tests/support/gui_fake_main.h"
#include "tests/support/virtual_joysticks.h"
#include "tests/support/window_icons.h"
#include "ui/gui_rules.h"
#include "ui/gui_window.h"

namespace {

using clock_type = std::chrono::steady_clock;
using fake_main::received;

// The first profile's settings in a settings send.
const morvane_profile_settings_t& first_profile(const received& r) { return r.settings->profiles[0].settings; }
// The keys of the first Key in a settings send.
std::vector<uint32_t> first_key(const received& r) {
    const morvane_profile_settings_t& ps = first_profile(r);
    if (ps.keys_count == 0) return {};
    const morvane_hotkey_t* h = morvane_key_get_hotkey(&ps.keys[0]);
    return std::vector<uint32_t>(h->keys, h->keys + h->keys_count);
}

// Main's settings hold one push-to-talk key and switch profiles by themselves.
class GuiThreadDesktop : public fake_main::window_test {
protected:
    void SetUp() override {
        window_test::SetUp();
        morvane_profile_settings_t* ps = &settings->profiles[0].settings;
        morvane_key_t key;
        morvane_key_group_new(&key, ps);
        morvane_keys_append(ps, &key);
        settings->auto_profile_switch = true;
    }

    // A view by its sidebar entry.
    void open_view(int entry) {
        wait_ready();
        click(x_windows::sidebar_entry(entry));
        pause(200);
    }

    // Hotkeys in the sidebar, then the push-to-talk key's binding button: the capture runs.
    void open_binding_modal() {
        open_view(4);
        click(x_windows::k_first_binding_button);
        ASSERT_TRUE(run_until([&] { return gui_app_enabled.load() == 0; }, 2000));
    }
};

TEST_F(GuiThreadDesktop, TitleAndClientSizeThenClosingAsksMainToQuit) {
    start({"--no-tray"});
    ASSERT_TRUE(run_until([&] { return viewable(); }));
    Window w = window();
    EXPECT_EQ(x_windows::client_size(dpy, w), std::make_pair(680, 576));

    // The window manager's close button: WM_DELETE_WINDOW.
    x_windows::send_close(dpy, w);
    EXPECT_TRUE(run_until([&] { return find_external(MORVANE_IPC_MESSAGE_REQUEST_QUIT_TAG) != nullptr; }));
    // Nothing reached SDL's quit event behind main's back (the window thread pumps the queue).
    EXPECT_EQ(SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_QUIT, SDL_QUIT), 0);
    gui_kill();
    spawned = false;
    EXPECT_FALSE(gui_running());
}

TEST_F(GuiThreadDesktop, MinimizedStaysUnmappedUntilShowWindow) {
    start({"--no-tray", "--minimized"});
    ASSERT_TRUE(run_until([&] { return find(MORVANE_IPC_INTERNAL_MESSAGE_REQUEST_FULL_STATE_TAG) && window(); }));
    pause(500);
    EXPECT_FALSE(viewable());
    EXPECT_EQ(gui_frames_drawn(), 0u) << "a hidden window drew frames";
    // Hidden, it sleeps: no frame pacing wakes its thread (at 33 ms it would turn ~30 times).
    uint64_t turns = gui_loop_turns();
    pause(1000);
    EXPECT_LE(gui_loop_turns() - turns, 3u) << "a hidden window's thread woke up periodically";
    // A call posted from another thread wakes it.
    static std::atomic<int> posted_ran{0};
    posted_ran = 0;
    std::thread([] { gui_post([](void*) { posted_ran = 1; }, nullptr); }).join();
    EXPECT_TRUE(run_until([&] { return posted_ran.load() == 1; }, 2000)) << "a posted call waited";
    send(msg(MORVANE_IPC_MESSAGE_SHOW_WINDOW_TAG));
    EXPECT_TRUE(run_until([&] { return viewable(); }));
    EXPECT_TRUE(run_until([&] { return gui_frames_drawn() > 0; }));
}

TEST_F(GuiThreadDesktop, BootScreenUntilHelloThenTheFirstTimeSetup) {
    hello_with_full_state = false;
    start({"--no-tray"});
    ASSERT_TRUE(run_until([&] { return viewable(); }));
    pause(300);
    // The boot screen: the engine waits, nothing switches profiles.
    EXPECT_EQ(gui_app_enabled.load(), 0);
    EXPECT_EQ(gui_auto_profile_switch_allowed.load(), 0);

    send_hello(true);
    ASSERT_TRUE(run_until([&] {
        const received* r = find_external(MORVANE_IPC_MESSAGE_REQUEST_UPDATE_SETTINGS_TAG);
        return r && first_profile(*r).activation_mode == MORVANE_ACTIVATION_MODE_MANUAL;
    }));
    // The first-time setup: the engine runs, automatic switching stays off.
    EXPECT_TRUE(run_until([&] { return gui_app_enabled.load() == 1; }, 1000));
    EXPECT_EQ(gui_auto_profile_switch_allowed.load(), 0);
    EXPECT_EQ(setup_starts, 1);
}

TEST_F(GuiThreadDesktop, AMutedMicrophoneShowsTheMutedIconFromTheFirstFrame) {
    std::vector<std::vector<uint32_t>> state_icons = window_icons::state_icons();
    const std::vector<uint32_t>& muted_icon = state_icons[IDI_STATE_MUTED - IDI_STATE_INACTIVE];
    ASSERT_FALSE(muted_icon.empty());
    ASSERT_NE(muted_icon, state_icons[0]);
    // As the program starts: main's greeting at the end of its start-up comes alone, frames
    // before the full state it sends on the window's request.
    muted = true;
    answer_full_state = false;
    start({"--no-tray"});
    send_hello(false);
    ASSERT_TRUE(run_until([&] { return viewable(); }));
    auto first_state_icon = [&](int limit_ms) {
        return window_icons::first_state_icon(
            dpy, [&] { return window(); }, [&](auto cond) { return run_until(cond, limit_ms); });
    };
    EXPECT_TRUE(first_state_icon(300).empty()) << "a state icon before main's state";
    send_full_state();
    EXPECT_TRUE(first_state_icon(5000) == muted_icon) << "the first state icon is not the muted one";
}

TEST_F(GuiThreadDesktop, TheKeyBindingModalPausesTheEngineUntilTheKeyIsReleased) {
    start({"--no-tray"});
    open_binding_modal();
    EXPECT_EQ(gui_auto_profile_switch_allowed.load(), 0);

    KeyCode a = XKeysymToKeycode(dpy, XK_a);
    XTestFakeKeyEvent(dpy, a, True, CurrentTime);
    XFlush(dpy);
    pause(100);
    EXPECT_EQ(gui_app_enabled.load(), 0);
    XTestFakeKeyEvent(dpy, a, False, CurrentTime);
    XFlush(dpy);
    ASSERT_TRUE(run_until([&] {
        const received* r = find_external(MORVANE_IPC_MESSAGE_REQUEST_UPDATE_SETTINGS_TAG);
        return r && first_key(*r) == std::vector<uint32_t>{0x41};
    }));
    EXPECT_TRUE(run_until([&] { return gui_app_enabled.load() == 1; }, 1000));
}

TEST_F(GuiThreadDesktop, KeysPressedOnTheKeyboardAreBoundWithOneSettingsSend) {
    start({"--no-tray"});
    open_binding_modal();
    physical_key(XK_Control_L, true);
    physical_key(XK_a, true);
    physical_key(XK_a, false);
    physical_key(XK_Control_L, false);
    ASSERT_TRUE(run_until([&] { return gui_app_enabled.load() == 1; }, 2000));
    pause(200);
    std::vector<received> sends = sent_settings();
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(first_key(sends[0]), (std::vector<uint32_t>{0xA2, 0x41}));  // LCTRL-A
}

TEST_F(GuiThreadDesktop, AControllersAButtonIsBoundAsItsPadKey) {
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_JOYSTICK), 0) << SDL_GetError();
    VirtualJoysticks joysticks;
    SDL_JoystickGUID guid;
    SDL_Joystick* pad = joysticks.attach_open(SDL_JOYSTICK_TYPE_GAMECONTROLLER, SDL_CONTROLLER_BUTTON_MAX, 0, &guid);
    ASSERT_NE(pad, nullptr);
    start({"--no-tray", "--bind-xinput"});
    open_binding_modal();
    SDL_JoystickSetVirtualButton(pad, SDL_CONTROLLER_BUTTON_A, SDL_PRESSED);
    pause(100);
    SDL_JoystickSetVirtualButton(pad, SDL_CONTROLLER_BUTTON_A, SDL_RELEASED);
    EXPECT_TRUE(run_until([&] {
        const received* r = find_external(MORVANE_IPC_MESSAGE_REQUEST_UPDATE_SETTINGS_TAG);
        return r && first_key(*r) == std::vector<uint32_t>{0x5800};
    }));
    gui_kill();
    spawned = false;
    joysticks.release();
    SDL_QuitSubSystem(SDL_INIT_JOYSTICK);
}

TEST_F(GuiThreadDesktop, ARightClickClearsABindingAndDeleteRemovesTheKey) {
    morvane_key_push_to_talk_t& ptt = settings->profiles[0].settings.keys[0].variant.key_push_to_talk;
    ptt.has_key = true;
    ptt.key.keys[ptt.key.keys_count++] = 0x70;  // F1
    start({"--no-tray"});
    open_view(4);
    click(x_windows::k_first_binding_button, 3);
    ASSERT_TRUE(run_until([&] {
        const received* r = find_external(MORVANE_IPC_MESSAGE_REQUEST_UPDATE_SETTINGS_TAG);
        return r && first_profile(*r).keys_count == 1 && first_key(*r).empty();
    }));
    EXPECT_EQ(gui_app_enabled.load(), 1);  // no capture
    got.clear();
    click(x_windows::k_first_delete_button);
    EXPECT_TRUE(run_until([&] {
        const received* r = find_external(MORVANE_IPC_MESSAGE_REQUEST_UPDATE_SETTINGS_TAG);
        return r && first_profile(*r).keys_count == 0;
    }));
}

TEST_F(GuiThreadDesktop, PlayInTheSoundEffectsViewAsksMainForTheSlot) {
    start({"--no-tray"});
    open_view(5);
    // The first row (Mode: Voice Activity, slot 6, off by default) below the title: its switch
    // sends the settings and brings up Play, which asks main to play the slot.
    click(x_windows::k_first_sound_switch);
    ASSERT_TRUE(run_until([&] { return find_external(MORVANE_IPC_MESSAGE_REQUEST_UPDATE_SETTINGS_TAG) != nullptr; }));
    EXPECT_EQ(find_external(MORVANE_IPC_MESSAGE_REQUEST_PLAY_SOUND_TAG), nullptr);
    pause(100);
    click(x_windows::k_first_sound_play);
    EXPECT_TRUE(run_until([&] {
        const received* r = find_external(MORVANE_IPC_MESSAGE_REQUEST_PLAY_SOUND_TAG);
        return r && r->sound_index == 6;
    }));
}

TEST_F(GuiThreadDesktop, AWindowThatEndsDuringACaptureLeavesTheEngineEnabled) {
    start({"--no-tray"});
    open_binding_modal();
    gui_kill();
    spawned = false;
    EXPECT_EQ(gui_app_enabled.load(), 1);
}

TEST_F(GuiThreadDesktop, ASuccessfulUpdateRestartsAfterFiveSecondsWithoutAClick) {
    start({"--no-tray"});
    ASSERT_TRUE(run_until([&] { return viewable() && gui_app_enabled.load() == 1; }));
    morvane_ipc_message_t u = msg(MORVANE_IPC_MESSAGE_UPDATER_STATE_CHANGED_TAG);
    u.message.updater_state_changed.state = MORVANE_UPDATER_STATE_UPDATE_SUCCESS;
    u.message.updater_state_changed.percent = 100;
    send(u);
    auto sent_at = clock_type::now();
    ASSERT_TRUE(run_until([&] { return gui_app_enabled.load() == 0; }, 1000));  // the update window
    ASSERT_TRUE(run_until([&] { return find_external(MORVANE_IPC_MESSAGE_REQUEST_RESTART_TAG) != nullptr; }, 8000));
    EXPECT_GE(clock_type::now() - sent_at, std::chrono::milliseconds(4900));
    EXPECT_FALSE(find_external(MORVANE_IPC_MESSAGE_REQUEST_RESTART_TAG)->as_admin);
    // Back to the normal screen, with the engine enabled, as soon as the frame that asked for the
    // restart is drawn (not at the next idle redraw).
    EXPECT_TRUE(run_until([&] { return gui_app_enabled.load() == 1; }, 250));
}

}  // namespace
