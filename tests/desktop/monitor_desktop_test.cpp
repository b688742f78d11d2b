// The engine thread with its real outside world on the harness's desktop: speech made with
// espeak-ng is played into the virtual microphone, and the push-to-talk key of a one-group
// voice-activity profile on the synthetic route must go down in the focused window (and in the
// server's keymap) while the speech lasts, come up after the release delay once it stops, and
// come up when the thread is killed while it holds the key.
#include <gtest/gtest.h>
#include <signal.h>
#include <zmq.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/devices.h"
#include "engine/keys.h"
#include "engine/monitor_client.h"
#include "engine/monitor_main.h"
#include "foundation/cli_args.h"
#include "foundation/stats.h"
#include "platform/synthetic_input.h"
#include "tests/support/mic_feeder.h"
#include "tests/support/monitor_rig.h"
// Xlib after the project's headers.
#include "tests/support/test_window.h"
#include <X11/keysym.h>

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kReleaseDelayMs = 500;

class MonitorDesktop : public ::testing::Test {
protected:
    static test_window window;
    static KeyCode f8;

    static void SetUpTestSuite() {
        signal(SIGPIPE, SIG_IGN);
        static const char* argv[] = {"morvane"};
        cli_args_init_at(1, argv, "/opt/morvane/morvane");
        stats_init(settings_v3_new_defaults_v11());
        keys_init();
        ASSERT_TRUE(window.open("monitor test"));
        f8 = XKeysymToKeycode(window.dpy, XK_F8);
    }
    static void TearDownTestSuite() {
        keys_deinit();
        synthetic_input_deinit();
        devices_deinit();
        stats_deinit();
        cli_args_deinit();
        window.close();
    }

    void* ctx = nullptr;
    void* main_pair = nullptr;
    monitor_client* client = nullptr;
    bool running = false;
    // Activity states as they came, with the time they were read.
    std::vector<std::pair<std::string, Clock::time_point>> states;

    void SetUp() override {
        ASSERT_NE(mic_fifo(), nullptr) << "run under tests/harness/with-desktop.sh";
        ASSERT_GT(speech().size(), 16000u) << "espeak-ng or sox failed";
        ctx = zmq_ctx_new();
        monitor_main_spawn(ctx);
        running = true;
        main_pair = zmq_socket(ctx, ZMQ_PAIR);
        zmq_connect(main_pair, MONITOR_PAIR_ENDPOINT);
        client = monitor_client_create(ctx);
        window.seen.clear();
    }
    // A voice-activity profile on the microphone with F8 on the synthetic route, in one group or
    // in several.
    void configure(const char* device_uuid, int groups = 1) {
        Profile p = mic_profile(MORVANE_ACTIVATION_MODE_AUTOMATIC);
        xfree(p.ps->device_uuid);
        p.ps->device_uuid = xstrdup(device_uuid);
        p.ps->threshold = 0.1;
        p.ps->release_delay_ms = kReleaseDelayMs;
        for (int i = 0; i < groups; i++) p.group("F8");
        monitor_client_configure(client, p.s.get());
        monitor_client_set_enabled(client, true);
    }
    void TearDown() override {
        if (running) monitor_main_kill();
        monitor_client_free(client);
        pump(0);
        zmq_close(main_pair);
        zmq_ctx_term(ctx);
    }

    // Reads what arrived: the monitor's events and the window's key events.
    void pump(int wait_ms) {
        zmq_pollitem_t item{main_pair, 0, ZMQ_POLLIN, 0};
        if (zmq_poll(&item, 1, wait_ms) > 0) {
            monitor_event e;
            while (zmq_recv(main_pair, &e, sizeof e, ZMQ_DONTWAIT) == (int)sizeof e) {
                std::string line = describe_event(e, false);
                if (line.rfind("states ", 0) == 0) states.push_back({line, Clock::now()});
            }
        }
        XSync(window.dpy, False);
        window.drain();
    }
    // What the window saw of F8, in order.
    std::vector<test_window_event> f8_events() const {
        std::vector<test_window_event> out;
        for (const test_window_event& e : window.seen)
            if (e.code == f8) out.push_back(e);
        return out;
    }
    bool f8_in_keymap() { return window.keycode_down(f8); }
    // Pumps until pred holds, at most timeout_ms.
    template <typename Pred>
    bool wait_for(Pred pred, int timeout_ms) {
        auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!pred()) {
            if (Clock::now() >= deadline) return false;
            pump(5);
        }
        return true;
    }
    // An IPC client holds the first group's secondary push-to-talk (or lets it go), of `groups`.
    void hold_first_group(bool held, size_t groups) {
        monitor_command c{};
        c.kind = MONITOR_COMMAND_key_group_states;
        std::vector<uint8_t> bytes(2 * groups, 0);
        bytes[0] = held;
        c.payload.key_group_states.states = static_cast<uint8_t*>(xmemdup(bytes.data(), bytes.size()));
        c.payload.key_group_states.count = groups;
        ASSERT_EQ(zmq_send(main_pair, &c, sizeof c, 0), (int)sizeof c);
    }
    bool last_state_is(const std::string& line) { return !states.empty() && states.back().first == line; }
    // The window's last F8 event was a press (down) or a release.
    bool window_says(bool down) {
        std::vector<test_window_event> keys = f8_events();
        return !keys.empty() && keys.back().type == (down ? KeyPress : KeyRelease);
    }
};
test_window MonitorDesktop::window;
KeyCode MonitorDesktop::f8 = 0;

TEST_F(MonitorDesktop, SpeechHoldsTheKeyUntilTheReleaseDelayAfterIt) {
    configure("vmic");
    {
        MicFeeder feeder(mic_fifo(), speech(), false);
        ASSERT_TRUE(feeder.ok());
        ASSERT_TRUE(wait_for([&] { return window_says(true); }, 5000)) << "no key press while speaking";
        EXPECT_TRUE(f8_in_keymap());
        ASSERT_TRUE(wait_for([&] { return feeder.done(); }, 10000));
    }
    ASSERT_TRUE(wait_for([&] { return window_says(false); }, 3000)) << "the key was not released after the speech";
    EXPECT_FALSE(f8_in_keymap());
    // The last silence began with the release delay, and the key came up no earlier than that.
    // (The window may hear of the release before the event is read.)
    EXPECT_TRUE(wait_for([&] { return !states.empty() && states.back().first == "states inactive [inactive]"; }, 1000));
    ASSERT_GE(states.size(), 3u);
    EXPECT_EQ(states[states.size() - 2].first, "states release_delay [release_delay]");
    std::vector<test_window_event> keys = f8_events();
    auto held_after_speech = keys.back().at - states[states.size() - 2].second;
    EXPECT_GE(held_after_speech, std::chrono::milliseconds(kReleaseDelayMs - 150));
    // One press and one release per stretch of speech: the key never went up in between.
    EXPECT_EQ(keys.size(), 2u);
}

TEST_F(MonitorDesktop, KillingTheThreadReleasesAHeldKey) {
    configure("vmic");
    MicFeeder feeder(mic_fifo(), speech(), true);
    ASSERT_TRUE(feeder.ok());
    ASSERT_TRUE(wait_for([&] { return window_says(true) && f8_in_keymap(); }, 5000)) << "no key press while speaking";
    EXPECT_TRUE(monitor_main_kill());
    running = false;
    EXPECT_TRUE(wait_for([&] { return window_says(false) && !f8_in_keymap(); }, 1000))
        << "the key stayed down after the kill";
    feeder.stop();
}

// A microphone that is not there when the monitor is configured, or that is pulled out and
// plugged in again, works once it is there, without a new configuration.
TEST_F(MonitorDesktop, AMicrophonePluggedInLaterIsPickedUp) {
    const char* run_dir = getenv("MORVANE_TEST_RUN_DIR");
    ASSERT_NE(run_dir, nullptr);
    std::string fifo = std::string(run_dir) + "/late.fifo";
    auto plug_in = [&] {
        int status = 0;
        std::string out = run_command("pactl load-module module-pipe-source source_name=latemic file=" + fifo +
                                          " format=s16le rate=16000 channels=1 2>&1",
                                      &status);
        EXPECT_EQ(status, 0) << out;
        return out.substr(0, out.find_first_of("\n"));
    };
    configure("latemic");
    pump(300);  // configured without a meter
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round == 0 ? "plugged in late" : "plugged in again");
        std::string module = plug_in();
        {
            MicFeeder feeder(fifo, speech(), true);
            ASSERT_TRUE(feeder.ok());
            EXPECT_TRUE(wait_for([&] { return window_says(true); }, 8000)) << "the microphone was not picked up";
            feeder.stop();
        }
        run_command("pactl unload-module " + module);
        EXPECT_TRUE(wait_for([&] { return window_says(false); }, 3000)) << "the key stayed down";
    }
}

// F8 in two groups, of which only the first is held (an IPC client's secondary push-to-talk):
// the second, inactive, must not release the key the first wants down, which the first would
// then press again on the next step (a press and release every 5 ms in the focused window).
TEST_F(MonitorDesktop, AKeyInTwoGroupsStaysDownWhileOneOfThemWantsIt) {
    static const std::vector<char> silence(32000, 0);
    MicFeeder feeder(mic_fifo(), silence, true);
    ASSERT_TRUE(feeder.ok());
    configure("vmic", 2);
    pump(300);
    hold_first_group(true, 2);
    ASSERT_TRUE(wait_for([&] { return window_says(true); }, 3000)) << "the held group did not press F8";
    pump(300);
    hold_first_group(false, 2);
    ASSERT_TRUE(wait_for([&] { return last_state_is("states inactive [inactive inactive]"); }, 3000));
    EXPECT_TRUE(wait_for([&] { return window_says(false) && !f8_in_keymap(); }, 1000)) << "F8 stayed down";
    pump(100);
    // One press while the group was held and in its release delay, one release at the end.
    EXPECT_EQ(f8_events().size(), 2u) << window.text();
}

// The program is ending: after the push-to-talk-up request (sent during a release delay), the
// engine releases the key and presses nothing more, though the group is still active.
TEST_F(MonitorDesktop, NothingIsPressedAfterThePushToTalkUpRequest) {
    static const std::vector<char> silence(32000, 0);
    MicFeeder feeder(mic_fifo(), silence, true);
    ASSERT_TRUE(feeder.ok());
    configure("vmic");
    pump(300);
    hold_first_group(true, 1);
    ASSERT_TRUE(wait_for([&] { return window_says(true); }, 3000)) << "the held group did not press F8";
    hold_first_group(false, 1);
    ASSERT_TRUE(wait_for([&] { return last_state_is("states release_delay [release_delay]"); }, 3000));
    monitor_client_send_ptt_up(client);
    ASSERT_TRUE(wait_for([&] { return window_says(false); }, 1000)) << "the request did not release F8";
    pump(kReleaseDelayMs / 2);  // still inside the release delay
    EXPECT_EQ(f8_events().size(), 2u) << window.text();
    EXPECT_FALSE(f8_in_keymap());
}

}  // namespace
