// The real program's settings window on the test desktop: its title and client size, closing it
// ends the program with exit code 0, "--minimized" keeps it unmapped until a second client asks
// for it (show_window over TCP), the first start opens the first-time setup once main has
// greeted the window, a start with the global mute shows the muted state icon on the window's
// first frame, a modal of the window pauses the engine until it closes, as its log and a client
// of the program (DISABLED_BLOCKED_BY_GUI while the key-binding modal is open) tell, the
// first-time setup clicked through reaches the program, minimising hides the window to the
// tray only while a tray host shows the icon, a show request right after an iconify brings the
// window back, and killed runs leave no tray folders behind; a
// microphone unplugged and plugged in again shows as connected again.
#include <gtest/gtest.h>

#include <cstring>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "foundation/morvane_pb.h"
#include "tests/support/dbus_session.h"
#include "tests/support/desktop_bounds.h"
#include "tests/support/pipe_mic.h"
#include "tests/support/program.h"
#include "tests/support/run_command.h"
#include "tests/support/sni_watcher.h"
#include "tests/support/temp_files.h"
#include "tests/support/window_icons.h"
// Xlib after the project's headers.
#include "tests/support/test_window.h"
#include "tests/support/x_windows.h"
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

using namespace program;

namespace {

class ProgramWindow : public ::testing::Test {
protected:
    void SetUp() override {
        x_windows::ignore_errors();
        dpy = XOpenDisplay(nullptr);
        ASSERT_NE(dpy, nullptr);
    }
    void TearDown() override { XCloseDisplay(dpy); }

    Window window() { return x_windows::find_named(dpy, DefaultRootWindow(dpy), "Morvane"); }
    bool viewable() { return x_windows::viewable(dpy, window()); }

    static void pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
    void click(x_windows::point at) { x_windows::click(dpy, window(), at, pause); }

    // The settings of a later start (the sidebar shows, no first-time setup holds the engine back)
    // on the harness's microphone, changed by `edit` before they are written.
    template <typename Edit>
    static void write_later_start_settings(const installed& p, Edit edit) {
        settings_ptr s = read_settings(p.settings_path());
        s->has_stats = true;
        s->stats.launch_count = 1;
        morvane_profile_settings_t* ps = &settings_v3_get_current_profile(s.get())->settings;
        xfree(ps->device_uuid);
        ps->device_uuid = xstrdup("vmic");
        edit(s.get());
        settings_v3_save(s.get(), p.settings_path().c_str());
    }

    // Asks the program to quit over TCP; it ends with exit code 0.
    static void quit(const installed& p, run& r) {
        ipc_peer peer;
        ASSERT_TRUE(peer.connect(p.ipc_addr));
        peer.send_member(MORVANE_IPC_MESSAGE_REQUEST_QUIT_TAG);
        ASSERT_TRUE(r.wait_end());
        EXPECT_EQ(r.exit_code, 0) << r.out();
    }

    Display* dpy = nullptr;
};

// The window hears of a new capture endpoint before the sound server's list (which it reads)
// holds it; it reads the list again when that changes, so the Audio view's "Device not found"
// goes once the microphone is back.
TEST_F(ProgramWindow, AMicrophoneThatComesBackIsShownConnectedAgain) {
    pipe_mic mic("window_mic");
    ASSERT_TRUE(mic.loaded()) << mic.module;
    installed p(MORVANE_PROGRAM);
    write_later_start_settings(p, [&](morvane_settings_t* s) {
        morvane_profile_settings_t* ps = &settings_v3_get_current_profile(s)->settings;
        xfree(ps->device_uuid);
        ps->device_uuid = xstrdup(mic.name.c_str());
    });
    run r(p, {"--no-tray"});
    // The window's last word on the device.
    auto shown_connected = [&](bool connected) {
        std::string log = p.log();
        size_t yes = log.rfind("self.devices.current_device_exists 1"), no = log.rfind("self.devices.current_device_exists 0");
        size_t want = connected ? yes : no, other = connected ? no : yes;
        return want != std::string::npos && (other == std::string::npos || want > other);
    };
    ASSERT_TRUE(wait_for([&] { return shown_connected(true); })) << p.log();
    const int tries = 20;  // the old race lost about one return in eight
    int back = 0;
    for (int i = 0; i < tries; ++i) {
        mic.unload();
        ASSERT_TRUE(wait_for([&] { return shown_connected(false); })) << p.log();
        mic.load();
        ASSERT_TRUE(mic.loaded()) << mic.module;
        if (wait_for([&] { return shown_connected(true); }, 5000)) ++back;
    }
    EXPECT_EQ(back, tries) << p.log();
    quit(p, r);
}

TEST_F(ProgramWindow, TitleAndSizeThenClosingEndsTheProgram) {
    installed p(MORVANE_PROGRAM);
    run r(p, {"--no-tray"});
    ASSERT_TRUE(wait_for([&] { return viewable(); }));
    Window w = window();
    EXPECT_EQ(x_windows::client_size(dpy, w), std::make_pair(680, 576));

    x_windows::send_close(dpy, w);
    ASSERT_TRUE(r.wait_end());
    EXPECT_EQ(r.exit_code, 0) << r.out();
}

// OpenGL that cannot give the window a context (here Mesa told to offer version 1.0 only): the
// program goes on without its window, the engine running, instead of ending. A window started
// hidden sets OpenGL up only when it is first shown.
TEST_F(ProgramWindow, NoOpenGLLeavesTheProgramRunningWithoutTheWindow) {
    for (bool minimized : {false, true}) {
        SCOPED_TRACE(minimized);
        installed p(MORVANE_PROGRAM);
        write_later_start_settings(p, [](morvane_settings_t*) {});
        setenv("MESA_GL_VERSION_OVERRIDE", "1.0", 1);
        std::vector<std::string> args = {"--no-tray"};
        if (minimized) args.push_back("--minimized");
        run r(p, args);
        unsetenv("MESA_GL_VERSION_OVERRIDE");
        const std::string no_window = "no settings window: OpenGL could not be set up";
        ipc_peer peer;
        ASSERT_TRUE(peer.connect(p.ipc_addr)) << p.log();
        morvane_ipc_message_t hello;
        ASSERT_TRUE(peer.next(&hello)) << p.log();
        EXPECT_EQ(hello.which_message, MORVANE_IPC_MESSAGE_SERVER_HELLO_TAG);
        ipc_message_release(&hello);
        if (minimized) {
            pause(300);
            EXPECT_EQ(p.log().find(no_window), std::string::npos) << "OpenGL set up for a hidden window";
            peer.send_member(MORVANE_IPC_MESSAGE_SHOW_WINDOW_TAG);
        }
        EXPECT_TRUE(wait_for([&] { return p.log().find(no_window) != std::string::npos; })) << p.log();
        pause(300);
        EXPECT_EQ(kill(r.pid, 0), 0) << "the program ended";
        quit(p, r);
    }
}

// "Minimize to Tray" (on by default) hides the window only while a StatusNotifier host shows the
// tray icon that brings it back; without one the window is iconified, and a window hidden to
// the tray whose host goes away comes back iconified.
TEST_F(ProgramWindow, MinimiseHidesToTheTrayOnlyWhileATrayHostShowsIt) {
    for (bool host : {false, true}) {
        SCOPED_TRACE(host);
        dbus_session session;
        ASSERT_FALSE(session.address.empty());
        std::unique_ptr<sni::fake_watcher> watcher;
        if (host) watcher = std::make_unique<sni::fake_watcher>(session.address);
        installed p(MORVANE_PROGRAM);
        write_later_start_settings(p, [](morvane_settings_t*) {});
        run r(p);
        ASSERT_TRUE(wait_for([&] { return viewable(); }));
        Window w = window();
        ASSERT_TRUE(wait_for([&] { return x_windows::wm_state(dpy, w) == 1; }));
        ASSERT_TRUE(p.wait_log("server_hello (is_first_start: 0)")) << p.log();  // the tray icon is up by now
        if (host) {
            ASSERT_TRUE(p.wait_log("tray host: a StatusNotifier host is registered")) << p.log();
        }

        XIconifyWindow(dpy, w, DefaultScreen(dpy));
        XFlush(dpy);
        long hidden = host ? 0 : 3;  // withdrawn (to the tray), else iconic
        EXPECT_TRUE(wait_for([&] { return x_windows::wm_state(dpy, w) == hidden; })) << x_windows::wm_state(dpy, w);
        pause(500);
        EXPECT_EQ(x_windows::wm_state(dpy, w), hidden);
        if (host) {
            watcher->set_host_registered(false);
            EXPECT_TRUE(wait_for([&] { return x_windows::wm_state(dpy, w) == 3; })) << p.log();
        }
        ipc_peer peer;
        ASSERT_TRUE(peer.connect(p.ipc_addr));
        peer.send_member(MORVANE_IPC_MESSAGE_SHOW_WINDOW_TAG);
        EXPECT_TRUE(wait_for([&] { return x_windows::wm_state(dpy, w) == 1; })) << p.log();
        quit(p, r);
    }
}

// A show request that comes just after the window manager iconified the window, before the
// window has read that news, still brings it back, and it stays.
TEST_F(ProgramWindow, AShowRightAfterAnIconifyBringsTheWindowBack) {
    installed p(MORVANE_PROGRAM);
    write_later_start_settings(p, [](morvane_settings_t*) {});
    run r(p, {"--no-tray"});
    ASSERT_TRUE(wait_for([&] { return viewable(); }));
    Window w = window();
    ASSERT_TRUE(wait_for([&] { return x_windows::wm_state(dpy, w) == 1; }));
    ipc_peer peer;
    ASSERT_TRUE(peer.connect(p.ipc_addr));
    const int tries = 10;  // the window once missed the first show nearly every time
    int back = 0;
    for (int i = 0; i < tries; ++i) {
        XIconifyWindow(dpy, w, DefaultScreen(dpy));
        XFlush(dpy);
        // (The window manager's part is bounded as the harness bounds a wait on its servers.)
        ASSERT_TRUE(wait_for([&] { return x_windows::wm_state(dpy, w) == 3; }, desktop_server_wait_ms()));
        peer.send_member(MORVANE_IPC_MESSAGE_SHOW_WINDOW_TAG);
        bool shown = wait_for([&] { return x_windows::wm_state(dpy, w) == 1; }, desktop_server_wait_ms());
        pause(300);
        if (shown && x_windows::wm_state(dpy, w) == 1) ++back;
        else peer.send_member(MORVANE_IPC_MESSAGE_SHOW_WINDOW_TAG);  // the window has read the news by now
        ASSERT_TRUE(wait_for([&] { return x_windows::wm_state(dpy, w) == 1; }, desktop_server_wait_ms())) << p.log();
    }
    EXPECT_EQ(back, tries) << p.log();
    quit(p, r);
}

// The tray's state icons are written into one folder of the user's; runs that are killed leave
// no folder of their own in the temporary folder, and a folder others can write to is not used.
TEST_F(ProgramWindow, KilledRunsLeaveNoTrayFolderBehind) {
    temp_dir tmp("morvane-tmp-"), runtime("morvane-runtime-");
    setenv("TMPDIR", tmp.path.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtime.path.c_str(), 1);
    fs::path icons = runtime.path / "morvane-tray";
    for (int i = 0; i < 2; ++i) {
        installed p(MORVANE_PROGRAM);
        write_later_start_settings(p, [](morvane_settings_t*) {});
        run r(p);
        ASSERT_TRUE(p.wait_log("server_hello (is_first_start: 0)")) << p.log();
        EXPECT_TRUE(wait_for([&] { return fs::exists(icons / "morvane-inactive.png"); }));
        kill(r.pid, SIGKILL);
        ASSERT_TRUE(r.wait_end());
    }
    unsetenv("TMPDIR");
    unsetenv("XDG_RUNTIME_DIR");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(tmp.path)) {
        if (e.path().filename().string().rfind("morvane-tray", 0) == 0) left.push_back(e.path().filename());
    }
    EXPECT_TRUE(left.empty()) << left.front();
    EXPECT_EQ(fs::status(icons).permissions() & fs::perms::all, fs::perms::owner_all);

    // A folder others may write to is not used: the tray host would show whatever they put there.
    fs::remove_all(icons);
    fs::create_directory(icons);
    fs::permissions(icons, fs::perms::all);
    setenv("XDG_RUNTIME_DIR", runtime.path.c_str(), 1);
    installed p(MORVANE_PROGRAM);
    write_later_start_settings(p, [](morvane_settings_t*) {});
    run r(p);
    unsetenv("XDG_RUNTIME_DIR");
    EXPECT_TRUE(p.wait_log("WARN: no folder for the tray icons")) << p.log();
    EXPECT_FALSE(fs::exists(icons / "morvane-inactive.png"));
    kill(r.pid, SIGKILL);
    ASSERT_TRUE(r.wait_end());
}

TEST_F(ProgramWindow, MinimizedUntilASecondClientAsksForTheWindow) {
    installed p(MORVANE_PROGRAM);
    run r(p, {"--no-tray", "--minimized"});
    ipc_peer peer;
    ASSERT_TRUE(peer.connect(p.ipc_addr));
    morvane_ipc_message_t hello;
    ASSERT_TRUE(peer.next(&hello));  // started: the window exists by now
    ipc_message_release(&hello);
    ASSERT_TRUE(wait_for([&] { return window() != 0; }));
    EXPECT_FALSE(wait_for([&] { return viewable(); }, 500));
    peer.send_member(MORVANE_IPC_MESSAGE_SHOW_WINDOW_TAG);
    EXPECT_TRUE(wait_for([&] { return viewable(); }));
    peer.send_member(MORVANE_IPC_MESSAGE_REQUEST_QUIT_TAG);
    ASSERT_TRUE(r.wait_end());
    EXPECT_EQ(r.exit_code, 0) << r.out();
}

TEST_F(ProgramWindow, TheFirstStartOpensTheFirstTimeSetupOnce) {
    installed p(MORVANE_PROGRAM);
    for (bool first_start : {true, false}) {
        SCOPED_TRACE(first_start ? "first start" : "second start");
        run r(p, {"--no-tray"});
        // The window has main's greeting: it has left the boot screen and, on the first start,
        // begun the first-time setup.
        EXPECT_TRUE(p.wait_log(std::string("server_hello (is_first_start: ") + (first_start ? "1" : "0") + ")"))
            << p.log();
        quit(p, r);
        settings_ptr saved = read_settings(p.settings_path());
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->stats.first_time_setup_starts, 1u);
    }
}

// The engine's state as the program's log tells it last: '0', '1', or 0 before any line.
char last_hook_enabled(const std::string& log) {
    const std::string line = "set hook enabled: ";
    size_t at = log.rfind(line);
    return at == std::string::npos || at + line.size() >= log.size() ? 0 : log[at + line.size()];
}

TEST_F(ProgramWindow, AModalOfTheWindowPausesTheEngineUntilItCloses) {
    installed p(MORVANE_PROGRAM);
    write_later_start_settings(p, [](morvane_settings_t*) {});
    run r(p, {"--no-tray"});
    ASSERT_TRUE(p.wait_log("server_hello (is_first_start: 0)")) << p.log();
    ASSERT_TRUE(wait_for([&] { return viewable() && last_hook_enabled(p.log()) != '0'; }));
    pause(300);
    click(x_windows::sidebar_entry(5));
    pause(200);
    click(x_windows::k_first_sound_switch);  // Configure shows for a sound that is on
    pause(200);
    click(x_windows::k_first_sound_configure);
    EXPECT_TRUE(wait_for([&] { return last_hook_enabled(p.log()) == '0'; }, 5000)) << p.log();

    click(x_windows::k_sound_modal_close);
    EXPECT_TRUE(wait_for([&] { return last_hook_enabled(p.log()) == '1'; }, 5000)) << p.log();
    quit(p, r);
}

// Started muted (as start on boot starts the program when the settings ask for the global mute):
// the window's first state icon is the muted one, never an unmuted state before it.
TEST_F(ProgramWindow, StartedMutedShowsTheMutedIconOnTheFirstFrame) {
    std::vector<std::vector<uint32_t>> state_icons = window_icons::state_icons();
    const std::vector<uint32_t>& muted_icon = state_icons[IDI_STATE_MUTED - IDI_STATE_INACTIVE];
    ASSERT_FALSE(muted_icon.empty());
    installed p(MORVANE_PROGRAM);
    write_later_start_settings(p, [](morvane_settings_t*) {});
    run r(p, {"--no-tray", "--with-global-mute"});
    std::vector<uint32_t> first = window_icons::first_state_icon(
        dpy, [&] { return window(); }, [&](auto cond) { return wait_for(cond); });
    EXPECT_TRUE(first == muted_icon) << "the first state icon is not the muted one\n" << p.log();
    quit(p, r);
    EXPECT_EQ(run_command("pactl get-source-mute vmic"), "Mute: no\n");  // the engine lets go of its mute
}

// The state of the next app_enabled_state_changed a client hears; -1 when none came in time.
int next_app_enabled_state(ipc_peer& peer, int wait_ms = WAIT_MS) {
    morvane_ipc_message_t msg;
    if (!next_of(peer, MORVANE_IPC_MESSAGE_APP_ENABLED_STATE_CHANGED_TAG, &msg, wait_ms)) return -1;
    int state = msg.message.app_enabled_state_changed.app_enabled_state;
    ipc_message_release(&msg);
    return state;
}

TEST_F(ProgramWindow, AClientSeesTheEngineBlockedWhileTheKeyBindingModalIsOpen) {
    installed p(MORVANE_PROGRAM);
    write_later_start_settings(p, [](morvane_settings_t* s) {
        morvane_profile_settings_t* ps = &settings_v3_get_current_profile(s)->settings;
        morvane_key_t key;
        morvane_key_group_new(&key, ps);
        morvane_keys_append(ps, &key);
    });
    run r(p, {"--no-tray"});
    ipc_peer peer;
    ASSERT_TRUE(peer.connect(p.ipc_addr));
    // The window blocks the engine on its boot screen; it lets it run once main has greeted it.
    int state = -1;
    ASSERT_TRUE(wait_for([&] {
        if (state != MORVANE_APP_ENABLED_STATE_ENABLED) state = next_app_enabled_state(peer, 200);
        return state == MORVANE_APP_ENABLED_STATE_ENABLED && viewable();
    })) << p.log();
    pause(300);
    click(x_windows::sidebar_entry(4));
    pause(200);
    click(x_windows::k_first_binding_button);
    EXPECT_EQ(next_app_enabled_state(peer), MORVANE_APP_ENABLED_STATE_DISABLED_BLOCKED_BY_GUI) << p.log();

    // The user's key, pressed and let go, is the binding: the modal closes.
    XDevice* keyboard = XOpenDevice(dpy, (XID)test_window::device_id(dpy, "Xvfb keyboard"));
    ASSERT_NE(keyboard, nullptr);
    const KeyCode a = XKeysymToKeycode(dpy, XK_a);
    for (bool down : {true, false}) {
        XTestFakeDeviceKeyEvent(dpy, keyboard, a, down, nullptr, 0, CurrentTime);
        XSync(dpy, False);
        pause(50);
    }
    XCloseDevice(dpy, keyboard);
    EXPECT_EQ(next_app_enabled_state(peer), MORVANE_APP_ENABLED_STATE_ENABLED) << p.log();
    quit(p, r);
    settings_ptr saved = read_settings(p.settings_path());
    ASSERT_TRUE(saved);
    const morvane_profile_settings_t& ps = settings_v3_get_current_profile(saved.get())->settings;
    ASSERT_GE(ps.keys_count, 1u);
    const morvane_hotkey_t* bound = morvane_key_get_hotkey(&ps.keys[0]);
    EXPECT_EQ(std::vector<uint32_t>(bound->keys, bound->keys + bound->keys_count), std::vector<uint32_t>{0x41});  // A
}

// The first-time setup on a fresh settings file, clicked through at the wizard's places: step 0's
// "Yes, I see it move", step 1's "Voice Activation", step 2's binding button (V pressed) and its
// "Continue". A TCP client of the program then sees voice activation with V as the push-to-talk key.
TEST_F(ProgramWindow, FirstTimeSetupWithVoiceActivationAndABoundKeyReachesTheProgram) {
    installed p(MORVANE_PROGRAM);
    run r(p, {"--no-tray"});
    ipc_peer peer;
    ASSERT_TRUE(peer.connect(p.ipc_addr));
    ASSERT_TRUE(wait_for([&] { return viewable(); }));
    auto pause = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    // A click, repeated (a busy machine may draw slowly) until the log shows what it did.
    auto click_until = [&](x_windows::point at, const std::string& logged) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            x_windows::click(dpy, window(), at, pause);
            if (p.wait_log(logged, 5000)) return true;
        }
        return false;
    };
    ASSERT_TRUE(p.wait_log("server_hello (is_first_start: 1)")) << p.log();
    pause(500);
    ASSERT_TRUE(click_until({59, 280}, "first time setup: step 1")) << p.log();
    ASSERT_TRUE(click_until({300, 360}, "first time setup: step 2 (Voice Activation)")) << p.log();
    x_windows::click(dpy, window(), {300, 143}, pause);  // the binding button: a capture begins
    pause(500);
    KeyCode v = XKeysymToKeycode(dpy, XK_v);
    XTestFakeKeyEvent(dpy, v, True, CurrentTime);
    XFlush(dpy);
    pause(200);
    XTestFakeKeyEvent(dpy, v, False, CurrentTime);
    XFlush(dpy);
    ASSERT_TRUE(p.wait_log("new keybind: V")) << p.log();
    pause(300);
    ASSERT_TRUE(click_until({37, 201}, "first time setup: step 3")) << p.log();

    // The current profile holds voice activation and a push-to-talk key bound to V alone.
    auto voice_with_v = [](const morvane_settings_t* s) {
        const morvane_profile_t* profile = settings_v3_get_current_profile(s);
        if (!profile->has_settings || profile->settings.activation_mode != MORVANE_ACTIVATION_MODE_AUTOMATIC) {
            return false;
        }
        for (pb_size_t i = 0; i < profile->settings.keys_count; ++i) {
            const morvane_key_t& k = profile->settings.keys[i];
            if (k.which_variant != MORVANE_KEY_KEY_PUSH_TO_TALK_TAG || !k.variant.key_push_to_talk.has_key) continue;
            const morvane_hotkey_t& h = k.variant.key_push_to_talk.key;
            if (h.keys_count == 1 && h.keys[0] == 'V') return true;
        }
        return false;
    };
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

}  // namespace
