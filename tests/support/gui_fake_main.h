// The settings window's thread on a real X server against a fake main: the test holds main's end
// of "inproc://internal-ipc", answers the window's request for the full state with its settings
// record and server_hello, and records what the window sends. Pointer and keys are driven by
// XTest on the window found by its title (tests/support/gui_clicks.h); the user's own keys come
// from the "Xvfb keyboard" device.
#pragma once
#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <X11/Xlib.h>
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
#include "app/main_ipc_io.h"
#include "app/main_state.h"
#include "foundation/cli_args.h"
#include "foundation/settings_v3.h"
#include "tests/support/gui_clicks.h"
#include "tests/support/ipc_messages.h"
#include "tests/support/settings_records.h"
#include "tests/support/x_windows.h"
#include "ui/gui.h"

namespace fake_main {

// One message the window sent, with what the tests look at.
struct received {
    pb_size_t internal;  // IpcInternalMessage member
    pb_size_t external;  // IpcMessage member inside external_message, else 0
    std::shared_ptr<morvane_settings_t> settings;  // request_update_settings
    bool as_admin = false;                         // request_restart
    int32_t from_index = -1, to_index = -1;        // move_profile
    uint32_t index = 0;                            // delete_profile
    bool has_device_name = false, has_device_uuid = false;  // select_capture_device
    std::string device_name;
    uint64_t sound_index = 0;  // request_play_sound
};

class window_test : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        x_windows::ignore_errors();
        SDL_Init(SDL_INIT_EVENTS);
        settings_v3_init();
    }

    void SetUp() override {
        dpy = XOpenDisplay(nullptr);
        ASSERT_NE(dpy, nullptr);
        // No statistics run here; pages are not opened.
        settings.reset(settings_v3_new_defaults_v11());
        gui_world w = gui_get_world();
        setup_starts = 0;
        w.first_time_setup_started = [] { ++setup_starts; };
        w.open_url = [](const char*) {};
        w.foreground_history = nullptr;
        gui_set_world(&w);
    }

    void TearDown() override {
        if (spawned) gui_kill();
        if (keyboard) XCloseDevice(dpy, keyboard);
        if (main_end) internal_ipc_close(main_end);
        if (ctx) zmq_ctx_term(ctx);
        cli_args_deinit();
        gui_set_world(nullptr);
        if (dpy) XCloseDisplay(dpy);
    }

    // The window's thread, started with these options.
    void start(std::vector<const char*> args = {"--no-tray"}) {
        args.insert(args.begin(), "Morvane");
        cli_args_init_at(int(args.size()), args.data(), "/tmp/morvane-test/Morvane");
        ctx = zmq_ctx_new();
        main_end = internal_ipc_bind(ctx);
        gui_spawn(ctx);
        spawned = true;
    }

    void send(const morvane_ipc_message_t& m) {
        morvane_ipc_internal_message_t im = ipc_external(m);
        internal_ipc_write(main_end, &im);
    }
    static morvane_ipc_message_t msg(pb_size_t which) { return ipc_member(which); }
    void send_hello(bool first_start) {
        morvane_ipc_message_t h = msg(MORVANE_IPC_MESSAGE_SERVER_HELLO_TAG);
        h.message.server_hello = {IPC_VERSION, IPC_APP_VERSION, first_start};
        send(h);
    }
    void send_settings(const morvane_settings_t* s) { send(ipc_settings_changed(*s)); }
    // The full state in main's order: greeting (unless held back), settings, mute state.
    void send_full_state() {
        if (hello_with_full_state) send_hello(false);
        send_settings(settings.get());
        send(ipc_global_mute(muted));
    }

    // One turn of the fake main loop.
    void turn() {
        internal_ipc_flush(main_end);
        for (;;) {
            morvane_ipc_internal_message_t m;
            if (ipc_internal_recv(internal_ipc_socket(main_end), &m, ZMQ_DONTWAIT, false) != IPC_RECV_OK) break;
            received r{m.which_message, 0, nullptr};
            switch (m.which_message) {
                case MORVANE_IPC_INTERNAL_MESSAGE_EXTERNAL_MESSAGE_TAG: {
                    const morvane_ipc_message_t& e = m.message.external_message;
                    r.external = e.which_message;
                    if (e.which_message == MORVANE_IPC_MESSAGE_REQUEST_RESTART_TAG) {
                        r.as_admin = e.message.request_restart.as_admin;
                    }
                    if (e.which_message == MORVANE_IPC_MESSAGE_REQUEST_PLAY_SOUND_TAG) {
                        r.sound_index = e.message.request_play_sound.sound_index;
                    }
                    if (e.which_message == MORVANE_IPC_MESSAGE_REQUEST_UPDATE_SETTINGS_TAG) {
                        r.settings.reset(settings_v3_clone_without_migrations(&e.message.request_update_settings.settings),
                                         settings_v3_free);
                    }
                    break;
                }
                case MORVANE_IPC_INTERNAL_MESSAGE_MOVE_PROFILE_TAG:
                    r.from_index = m.message.move_profile.from_index;
                    r.to_index = m.message.move_profile.to_index;
                    break;
                case MORVANE_IPC_INTERNAL_MESSAGE_DELETE_PROFILE_TAG: r.index = m.message.delete_profile.index; break;
                case MORVANE_IPC_INTERNAL_MESSAGE_SELECT_CAPTURE_DEVICE_TAG: {
                    const auto& d = m.message.select_capture_device;
                    r.has_device_name = d.device_name && *d.device_name;
                    r.has_device_uuid = d.device_uuid && *d.device_uuid;
                    r.device_name = d.device_name ? d.device_name : "";
                    break;
                }
                default: break;
            }
            ipc_internal_message_release(&m);
            if (r.internal == MORVANE_IPC_INTERNAL_MESSAGE_REQUEST_FULL_STATE_TAG && answer_full_state) send_full_state();
            got.push_back(r);
        }
    }

    bool run_until(const std::function<bool()>& cond, int limit_ms = 5000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
        while (std::chrono::steady_clock::now() < end) {
            turn();
            if (cond()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(8));
        }
        turn();
        return cond();
    }
    void pause(int ms) {
        run_until([] { return false; }, ms);
    }

    // What the window sent of one kind.
    std::vector<received> sent(pb_size_t internal, pb_size_t external = 0) const {
        std::vector<received> out;
        for (const received& r : got) {
            if (r.internal == internal && r.external == external) out.push_back(r);
        }
        return out;
    }
    std::vector<received> sent_settings() const {
        return sent(MORVANE_IPC_INTERNAL_MESSAGE_EXTERNAL_MESSAGE_TAG, MORVANE_IPC_MESSAGE_REQUEST_UPDATE_SETTINGS_TAG);
    }
    // The first message of one kind the window sent; null when none.
    const received* find(pb_size_t internal, pb_size_t external = 0) const {
        for (const received& r : got) {
            if (r.internal == internal && r.external == external) return &r;
        }
        return nullptr;
    }
    const received* find_external(pb_size_t external) const {
        return find(MORVANE_IPC_INTERNAL_MESSAGE_EXTERNAL_MESSAGE_TAG, external);
    }

    // ---- X side --------------------------------------------------------------------------

    Window window() { return x_windows::find_named(dpy, DefaultRootWindow(dpy), "Morvane"); }
    bool viewable() { return x_windows::viewable(dpy, window()); }
    // The window shows main's state (the normal screen): the engine may run.
    void wait_ready() {
        ASSERT_TRUE(run_until([&] { return viewable() && gui_app_enabled.load() == 1; }));
        pause(300);
    }

    // Input on the window; the fake main turns while it waits between steps.
    gui_clicks::driver input() {
        return {dpy, [this] { return window(); }, [this](int ms) { pause(ms); }};
    }
    void click(int x, int y) { input().click(x, y); }
    void click(x_windows::point at, unsigned button = 1) { input().click(at, button); }
    void drag(int x0, int y0, int x1, int y1) { input().drag(x0, y0, x1, y1); }
    void key(KeySym sym, bool down) { input().key(sym, down); }
    // The user's own key on the "Xvfb keyboard" device.
    void physical_key(KeySym sym, bool down) {
        ASSERT_TRUE(x_windows::physical_key(dpy, &keyboard, sym, down));
        pause(50);
    }

    static inline int setup_starts = 0;  // first_time_setup_started calls
    Display* dpy = nullptr;
    XDevice* keyboard = nullptr;  // "Xvfb keyboard", opened by the first physical_key
    void* ctx = nullptr;
    internal_ipc* main_end = nullptr;
    bool spawned = false;
    settings_ptr settings;  // what main holds and sends with its full state
    bool muted = false;
    bool hello_with_full_state = true;
    bool answer_full_state = true;
    std::vector<received> got;
};

}  // namespace fake_main
