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
#include <zmq.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/internal_ipc.h"
#include "app/ipc_proto.h"
#include "app/ipc_transport.h"
#include "app/main_state.h"
#include "foundation/cli_args.h"
#include "foundation/morvane_pb.h"
#include "foundation/settings_v3.h"
#include "tests/support/settings_records.h"
#include "tests/support/virtual_joysticks.h"
#include "tests/support/window_icons.h"
#include "tests/support/x_windows.h"
#include "ui/gui.h"
#include "ui/gui_rules.h"

namespace {

using clock_type = std::chrono::steady_clock;

// What the fake main received from the window.
struct received {
    pb_size_t internal;  // IpcInternalMessage member
    pb_size_t external;  // IpcMessage member inside external_message, else 0
    bool as_admin;
    std::vector<uint32_t> first_key;  // keys of the first Key of request_update_settings
    uint32_t activation_mode;
    uint64_t sound_index;  // request_play_sound
    size_t key_count;      // Keys of request_update_settings
};

class GuiThreadDesktop : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        x_windows::ignore_errors();
        SDL_Init(SDL_INIT_EVENTS);
        settings_v3_init();
    }

    void SetUp() override {
        dpy = XOpenDisplay(nullptr);
        ASSERT_NE(dpy, nullptr);
        settings.reset(settings_v3_new_defaults_v11());
        morvane_profile_settings_t* ps = &settings->profiles[0].settings;
        morvane_key_t key;
        morvane_key_group_new(&key, ps);
        morvane_keys_append(ps, &key);
        settings->auto_profile_switch = true;
        // No statistics run here; pages are not opened.
        gui_world world = gui_get_world();
        world.first_time_setup_started = [] { ++setup_starts; };
        world.open_url = [](const char*) {};
        gui_set_world(&world);
    }

    void TearDown() override {
        if (spawned) gui_kill();
        if (keyboard) XCloseDevice(dpy, keyboard);
        if (main_end) internal_ipc_close(main_end);
        if (ctx) zmq_ctx_term(ctx);
        cli_args_deinit();
        gui_set_world(nullptr);
        XCloseDisplay(dpy);
    }

    void start(std::vector<const char*> args) {
        args.insert(args.begin(), "Morvane");
        cli_args_init_at(int(args.size()), args.data(), "/tmp/morvane-test/Morvane");
        ctx = zmq_ctx_new();
        main_end = internal_ipc_bind(ctx);
        gui_spawn(ctx);
        spawned = true;
    }

    void send(const morvane_ipc_message_t& m) {
        morvane_ipc_internal_message_t im = MORVANE_IPC_INTERNAL_MESSAGE_INIT_ZERO;
        im.which_message = MORVANE_IPC_INTERNAL_MESSAGE_EXTERNAL_MESSAGE_TAG;
        im.message.external_message = m;
        internal_ipc_write(main_end, &im);
    }
    static morvane_ipc_message_t msg(pb_size_t which) {
        morvane_ipc_message_t m = MORVANE_IPC_MESSAGE_INIT_ZERO;
        m.which_message = which;
        return m;
    }
    void send_hello(bool first_start) {
        morvane_ipc_message_t h = msg(MORVANE_IPC_MESSAGE_SERVER_HELLO_TAG);
        h.message.server_hello = {IPC_VERSION, IPC_APP_VERSION, first_start};
        send(h);
    }

    // The full state, as main pushes it to the window.
    void send_full_state() {
        if (hello_with_full_state) send_hello(false);
        morvane_ipc_message_t s = msg(MORVANE_IPC_MESSAGE_SETTINGS_CHANGED_TAG);
        s.message.settings_changed.has_settings = true;
        s.message.settings_changed.settings = *settings;
        send(s);
        morvane_ipc_message_t mute = msg(MORVANE_IPC_MESSAGE_GLOBAL_MUTE_CHANGED_TAG);
        mute.message.global_mute_changed.is_muted = muted;
        send(mute);
    }

    // One turn of the fake main loop.
    void turn() {
        internal_ipc_flush(main_end);
        for (;;) {
            morvane_ipc_internal_message_t m;
            if (ipc_internal_recv(internal_ipc_socket(main_end), &m, ZMQ_DONTWAIT, false) != IPC_RECV_OK) break;
            received r{m.which_message, 0, false, {}, 0, 0, 0};
            if (m.which_message == MORVANE_IPC_INTERNAL_MESSAGE_EXTERNAL_MESSAGE_TAG) {
                const morvane_ipc_message_t& e = m.message.external_message;
                r.external = e.which_message;
                if (e.which_message == MORVANE_IPC_MESSAGE_REQUEST_RESTART_TAG) r.as_admin = e.message.request_restart.as_admin;
                if (e.which_message == MORVANE_IPC_MESSAGE_REQUEST_PLAY_SOUND_TAG) {
                    r.sound_index = e.message.request_play_sound.sound_index;
                }
                if (e.which_message == MORVANE_IPC_MESSAGE_REQUEST_UPDATE_SETTINGS_TAG) {
                    const morvane_profile_settings_t& ps = e.message.request_update_settings.settings.profiles[0].settings;
                    r.activation_mode = ps.activation_mode;
                    r.key_count = ps.keys_count;
                    if (ps.keys_count > 0) {
                        const morvane_hotkey_t* h = morvane_key_get_hotkey(&ps.keys[0]);
                        r.first_key.assign(h->keys, h->keys + h->keys_count);
                    }
                }
            }
            ipc_internal_message_release(&m);
            if (r.internal == MORVANE_IPC_INTERNAL_MESSAGE_REQUEST_FULL_STATE_TAG && answer_full_state) send_full_state();
            got.push_back(r);
        }
    }

    bool run_until(const std::function<bool()>& cond, int limit_ms = 5000) {
        auto end = clock_type::now() + std::chrono::milliseconds(limit_ms);
        while (clock_type::now() < end) {
            turn();
            if (cond()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(8));
        }
        turn();
        return cond();
    }

    const received* find(pb_size_t internal, pb_size_t external = 0) {
        for (const received& r : got) {
            if (r.internal == internal && r.external == external) return &r;
        }
        return nullptr;
    }
    const received* find_external(pb_size_t external) {
        return find(MORVANE_IPC_INTERNAL_MESSAGE_EXTERNAL_MESSAGE_TAG, external);
    }
    std::vector<const received*> all_external(pb_size_t external) {
        std::vector<const received*> out;
        for (const received& r : got) {
            if (r.internal == MORVANE_IPC_INTERNAL_MESSAGE_EXTERNAL_MESSAGE_TAG && r.external == external) out.push_back(&r);
        }
        return out;
    }

    // ---- X side ---------------------------------------------------------------------------

    Window window() { return x_windows::find_named(dpy, DefaultRootWindow(dpy), "Morvane"); }
    bool viewable() { return x_windows::viewable(dpy, window()); }

    void click(x_windows::point at, unsigned button = 1) {
        x_windows::click(dpy, window(), at, [&](int ms) { run_until([] { return false; }, ms); }, button);
    }

    // The user's own key on the "Xvfb keyboard" device.
    void physical_key(KeySym sym, bool down) {
        ASSERT_TRUE(x_windows::physical_key(dpy, &keyboard, sym, down));
        run_until([] { return false; }, 50);
    }

    // A view by its sidebar entry.
    void open_view(int entry) {
        ASSERT_TRUE(run_until([&] { return viewable() && gui_app_enabled.load() == 1; }));
        run_until([] { return false; }, 300);
        click(x_windows::sidebar_entry(entry));
        run_until([] { return false; }, 200);
    }

    // Hotkeys in the sidebar, then the push-to-talk key's binding button: the capture runs.
    void open_binding_modal() {
        open_view(4);
        click(x_windows::k_first_binding_button);
        ASSERT_TRUE(run_until([&] { return gui_app_enabled.load() == 0; }, 2000));
    }

    static inline int setup_starts = 0;
    Display* dpy = nullptr;
    XDevice* keyboard = nullptr;
    void* ctx = nullptr;
    internal_ipc* main_end = nullptr;
    bool spawned = false;
    settings_ptr settings;
    bool muted = false;
    bool hello_with_full_state = true;
    bool answer_full_state = true;
    std::vector<received> got;
};

TEST_F(GuiThreadDesktop, TitleAndClientSizeThenClosingAsksMainToQuit) {
    start({"--no-tray"});
    ASSERT_TRUE(run_until([&] { return viewable(); }));
    Window w = window();
    XWindowAttributes a;
    ASSERT_TRUE(XGetWindowAttributes(dpy, w, &a));
    EXPECT_EQ(a.width, 680);
    EXPECT_EQ(a.height, 576);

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
    run_until([] { return false; }, 500);
    EXPECT_FALSE(viewable());
    send(msg(MORVANE_IPC_MESSAGE_SHOW_WINDOW_TAG));
    EXPECT_TRUE(run_until([&] { return viewable(); }));
}

TEST_F(GuiThreadDesktop, BootScreenUntilHelloThenTheFirstTimeSetup) {
    hello_with_full_state = false;
    start({"--no-tray"});
    ASSERT_TRUE(run_until([&] { return viewable(); }));
    run_until([] { return false; }, 300);
    // The boot screen: the engine waits, nothing switches profiles.
    EXPECT_EQ(gui_app_enabled.load(), 0);
    EXPECT_EQ(gui_auto_profile_switch_allowed.load(), 0);

    send_hello(true);
    ASSERT_TRUE(run_until([&] {
        const received* r = find_external(MORVANE_IPC_MESSAGE_REQUEST_UPDATE_SETTINGS_TAG);
        return r && r->activation_mode == MORVANE_ACTIVATION_MODE_MANUAL;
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
    run_until([] { return false; }, 100);
    EXPECT_EQ(gui_app_enabled.load(), 0);
    XTestFakeKeyEvent(dpy, a, False, CurrentTime);
    XFlush(dpy);
    ASSERT_TRUE(run_until([&] {
        const received* r = find_external(MORVANE_IPC_MESSAGE_REQUEST_UPDATE_SETTINGS_TAG);
        return r && r->first_key == std::vector<uint32_t>{0x41};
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
    run_until([] { return false; }, 200);
    std::vector<const received*> sends = all_external(MORVANE_IPC_MESSAGE_REQUEST_UPDATE_SETTINGS_TAG);
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0]->first_key, (std::vector<uint32_t>{0xA2, 0x41}));  // LCTRL-A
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
    run_until([] { return false; }, 100);
    SDL_JoystickSetVirtualButton(pad, SDL_CONTROLLER_BUTTON_A, SDL_RELEASED);
    EXPECT_TRUE(run_until([&] {
        const received* r = find_external(MORVANE_IPC_MESSAGE_REQUEST_UPDATE_SETTINGS_TAG);
        return r && r->first_key == std::vector<uint32_t>{0x5800};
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
        return r && r->key_count == 1 && r->first_key.empty();
    }));
    EXPECT_EQ(gui_app_enabled.load(), 1);  // no capture
    got.clear();
    click(x_windows::k_first_delete_button);
    EXPECT_TRUE(run_until([&] {
        const received* r = find_external(MORVANE_IPC_MESSAGE_REQUEST_UPDATE_SETTINGS_TAG);
        return r && r->key_count == 0;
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
    run_until([] { return false; }, 100);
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
    EXPECT_TRUE(run_until([&] { return gui_app_enabled.load() == 1; }, 1000));  // back to the normal screen
}

}  // namespace
