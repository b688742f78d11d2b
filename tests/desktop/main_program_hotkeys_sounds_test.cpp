// The real main program's settings window: the Hotkeys view's binding button opens the capture,
// keys pressed on the "Xvfb keyboard" device (the user's own keyboard, with the program's hook
// thread and engine running) make the chord, their release ends it, and main tells its clients
// the new settings once; the Sound Effects view's Play has main play the slot (SDL's disk audio
// driver writes what the program plays to a file).
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "foundation/morvane_pb.h"
#include "tests/support/program.h"
#include "tests/support/x_windows.h"

using namespace program;

namespace {

class ProgramSettingsWindow : public ::testing::Test {
protected:
    void SetUp() override {
        x_windows::ignore_errors();
        dpy = XOpenDisplay(nullptr);
        ASSERT_NE(dpy, nullptr);
    }
    void TearDown() override {
        if (keyboard) XCloseDevice(dpy, keyboard);
        XCloseDisplay(dpy);
        unsetenv("SDL_AUDIODRIVER");
        unsetenv("SDL_DISKAUDIOFILE");
    }

    // Not a first start (no first-time setup), and one key group with an unbound push-to-talk key.
    static void prepare(const installed& p) {
        settings_ptr s = read_settings(p.settings_path());
        ASSERT_TRUE(s);
        s->has_stats = true;
        s->stats.launch_count = 1;
        morvane_profile_settings_t* ps = &s->profiles[s->profile].settings;
        morvane_key_t key;
        morvane_key_group_new(&key, ps);
        morvane_keys_append(ps, &key);
        settings_v3_save(s.get(), p.settings_path().c_str());
    }

    // The window shows the settings main gave it; then a view by its sidebar button.
    void open_view(const installed& p, const run& r, int row) {
        ASSERT_TRUE(wait_for([&] { return x_windows::viewable(dpy, window()); })) << r.out();
        ASSERT_TRUE(p.wait_log("got new settings")) << p.log();
        pause(300);  // the first frames with the settings
        click(x_windows::sidebar_entry(row));
        pause(200);
    }

    // The keys of the first Key of the current profile in every settings_changed that comes
    // within wait_ms.
    static std::vector<std::vector<uint32_t>> first_keys_told(ipc_peer* peer, int wait_ms) {
        std::vector<std::vector<uint32_t>> out;
        morvane_ipc_message_t m;
        while (peer->next(&m, wait_ms)) {
            if (m.which_message == MORVANE_IPC_MESSAGE_SETTINGS_CHANGED_TAG) {
                const morvane_settings_t& s = m.message.settings_changed.settings;
                const morvane_profile_settings_t& ps = s.profiles[s.profile].settings;
                std::vector<uint32_t> keys;
                if (ps.keys_count > 0) {
                    const morvane_hotkey_t* h = morvane_key_get_hotkey(&ps.keys[0]);
                    keys.assign(h->keys, h->keys + h->keys_count);
                }
                out.push_back(keys);
            }
            ipc_message_release(&m);
        }
        return out;
    }

    Window window() { return x_windows::find_named(dpy, DefaultRootWindow(dpy), "Morvane"); }
    static void pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
    void click(x_windows::point at) { x_windows::click(dpy, window(), at, pause); }
    void key(KeySym sym, bool down) {
        ASSERT_TRUE(x_windows::physical_key(dpy, &keyboard, sym, down));
        pause(50);
    }
    static void quit(run& r, ipc_peer& peer) {
        peer.send_member(MORVANE_IPC_MESSAGE_REQUEST_QUIT_TAG);
        ASSERT_TRUE(r.wait_end());
        EXPECT_EQ(r.exit_code, 0) << r.out();
    }

    Display* dpy = nullptr;
    XDevice* keyboard = nullptr;
};

TEST_F(ProgramSettingsWindow, KeysPressedOnTheKeyboardBecomeThePushToTalkChordOnce) {
    installed p(MORVANE_PROGRAM);
    prepare(p);
    run r(p, {"--no-tray"});
    ipc_peer peer;
    ASSERT_TRUE(peer.connect(p.ipc_addr));
    open_view(p, r, 4);
    first_keys_told(&peer, 200);  // what main said so far
    click(x_windows::k_first_binding_button);
    ASSERT_TRUE(p.wait_log("capture started for key 0")) << p.log();
    key(XK_Control_L, true);
    key(XK_a, true);
    key(XK_a, false);
    key(XK_Control_L, false);
    ASSERT_TRUE(p.wait_log("new keybind: LCTRL-A")) << p.log();
    EXPECT_EQ(first_keys_told(&peer, 1500), (std::vector<std::vector<uint32_t>>{{0xA2, 0x41}}));
    quit(r, peer);
}

TEST_F(ProgramSettingsWindow, PlayInTheSoundEffectsViewPlaysTheSlot) {
    installed p(MORVANE_PROGRAM);
    prepare(p);
    fs::path played = p.dir.path / "played.raw";
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", played.c_str(), 1);
    run r(p, {"--no-tray"});
    ipc_peer peer;
    ASSERT_TRUE(peer.connect(p.ipc_addr));
    open_view(p, r, 5);
    // The first row (Mode: Voice Activity, slot 6, built in) is switched on; until Play the
    // program plays silence.
    click(x_windows::k_first_sound_switch);
    pause(500);
    auto loud = [&] {
        std::string bytes = read_file(played);
        for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
            int16_t v = int16_t(uint8_t(bytes[i]) | uint8_t(bytes[i + 1]) << 8);
            if (v > 200 || v < -200) return true;
        }
        return false;
    };
    ASSERT_FALSE(loud());
    click(x_windows::k_first_sound_play);
    EXPECT_TRUE(wait_for(loud, 5000)) << p.log();
    quit(r, peer);
}

}  // namespace
