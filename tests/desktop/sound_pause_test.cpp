// Speech after a pause in the sound data, and speech that goes on across one, on the real
// program: the harness's sound server stopped (SIGSTOP) and continued, as a busy machine stalls
// it; a tone in the microphone stands in for the speech; F8 in voice activity; a focused window
// records what reaches it. Each meter type, with no reader of levels, with an IPC client that
// asked for them, and with the settings window on screen. While the data stops the level reads
// as silence, so the key may come up; once the data comes back the key must go down for speech,
// as it does for speech that starts with no pause before it. The same where the microphone's data
// stops while the server lives on and comes back as digital silence: the key stays up over it.
#include <gtest/gtest.h>

#include "app/ipc_proto.h"
#include "tests/support/mic_feeder.h"
#include "tests/support/monitor_rig.h"
#include "tests/support/program.h"
// Xlib after the project's headers.
#include "tests/support/test_window.h"
#include "tests/support/x_windows.h"
#include <X11/keysym.h>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr double kQuietDb = -40, kSpeechDb = -10;  // the threshold is -20 dBFS (0.1)
constexpr uint32_t kReleaseDelayMs = 300;
// How long after the sound comes back (or starts) the key may take to go down: the program
// presses within a step or two; the rest is room for a loaded machine.
constexpr long kPressWithinMs = 400;

enum class reader { none, ipc, window };

struct config {
    uint32_t meter_type;
    reader levels;
};

std::string name_of(const config& c) {
    static const char* const readers[] = {"no reader", "an IPC reader", "the window shown"};
    return std::string(c.meter_type == MORVANE_METER_TYPE_PEAK_VALUE_API ? "peak meter" : "capture meter") + ", " +
           readers[(int)c.levels];
}

long ms_between(Clock::time_point from, Clock::time_point to) {
    return (long)std::chrono::duration_cast<milliseconds>(to - from).count();
}

// The window's events of the key, as "press @+120, release @+900" from `from`.
std::string describe(const std::vector<test_window_event>& seen, unsigned keycode, Clock::time_point from) {
    std::string s;
    for (const test_window_event& e : seen) {
        if (e.code != keycode || (e.type != KeyPress && e.type != KeyRelease)) continue;
        s += (s.empty() ? "" : ", ") + std::string(e.type == KeyPress ? "press" : "release") + " @+" +
             std::to_string(ms_between(from, e.at));
    }
    return s.empty() ? "nothing" : s;
}

// Whether the window saw the key go down in [from, to).
bool pressed_in(const std::vector<test_window_event>& seen, unsigned keycode, Clock::time_point from,
                Clock::time_point to) {
    for (const test_window_event& e : seen)
        if (e.code == keycode && e.type == KeyPress && e.at >= from && e.at < to) return true;
    return false;
}

// A configuration's name as a test name.
std::string param_name(const ::testing::TestParamInfo<config>& info) {
    std::string n = name_of(info.param);
    for (char& ch : n)
        if (!isalnum((unsigned char)ch)) ch = '_';
    return n;
}

class SoundPause : public ::testing::TestWithParam<config> {
protected:
    static inline test_window window;
    static void SetUpTestSuite() {
        signal(SIGPIPE, SIG_IGN);
        x_windows::ignore_errors();
        ASSERT_TRUE(window.open("sound pause"));
    }
    static void TearDownTestSuite() { window.close(); }
    void SetUp() override {
        ASSERT_NE(mic_fifo(), nullptr) << "run under tests/harness/with-desktop.sh";
        ASSERT_GT(sound_server_pid(), 0) << "the harness names no sound server";
        keycode = XKeysymToKeycode(window.dpy, XK_F8);
    }

    // The program on the harness's microphone with the configuration's meter and reader, a quiet
    // tone playing, the window focused.
    void start(const config& c) {
        Profile prof = mic_profile(MORVANE_ACTIVATION_MODE_AUTOMATIC);
        xfree(prof.ps->device_uuid);
        prof.ps->device_uuid = xstrdup("vmic");
        prof.ps->meter_type = (morvane_meter_type_t)c.meter_type;
        prof.ps->threshold = 0.1;
        prof.ps->release_delay_ms = kReleaseDelayMs;
        prof.group("F8");
        settings_v3_set_ipc_addr(prof.s.get(), p.ipc_addr.c_str());
        prof.s->stats.launch_count = 1;  // no first-time setup
        settings_v3_save(prof.s.get(), p.settings_path().c_str());
        tone = std::make_unique<ToneFeeder>(mic_fifo(), kQuietDb);
        ASSERT_TRUE(tone->ok());
        std::vector<std::string> args;
        if (c.levels != reader::window) args.push_back("--minimized");
        r = std::make_unique<program::run>(p, args);
        ASSERT_TRUE(p.wait_log("grabs in place: 1 keys")) << p.log();
        if (c.levels == reader::window) {
            ASSERT_TRUE(program::wait_for([] {
                return x_windows::viewable(window.dpy,
                                           x_windows::find_named(window.dpy, DefaultRootWindow(window.dpy), "Morvane"));
            })) << p.log();
        }
        if (c.levels == reader::ipc) {
            ASSERT_TRUE(peer.connect(p.ipc_addr));
            peer.send(ipc_client_hello(50, "levels"));
        }
        std::this_thread::sleep_for(milliseconds(500));
        window.take_focus();
        std::this_thread::sleep_for(milliseconds(200));
        window.drain();
        window.seen.clear();
    }

    void keep_reading(int ms) {
        auto until = Clock::now() + milliseconds(ms);
        while (Clock::now() < until) {
            window.drain();
            std::this_thread::sleep_for(milliseconds(2));
        }
        window.drain();
    }
    // The sound server stopped for ms while the window is read: no sound data reaches anyone
    // meanwhile, and what the microphone got comes at once afterwards.
    void pause_server(int ms) {
        ASSERT_EQ(kill(sound_server_pid(), SIGSTOP), 0);
        keep_reading(ms);
        ASSERT_EQ(kill(sound_server_pid(), SIGCONT), 0);
    }
    // Reads the window until the key has been up and quiet for a while; false when it stays down.
    bool key_up_at_the_end() {
        for (int i = 0; i < 150; i++) {
            keep_reading(20);
            if (!window.keycode_down(keycode)) return true;
        }
        return false;
    }
    // The levels the IPC reader got since the last call: the loudest of them, -1 for none.
    double loudest_level_read() {
        double loudest = -1;
        morvane_ipc_message_t m;
        while (program::next_of(peer, MORVANE_IPC_MESSAGE_CURRENT_VALUE_CHANGED_TAG, &m, 50)) {
            loudest = std::max(loudest, (double)m.message.current_value_changed.current_value);
            ipc_message_release(&m);
        }
        return loudest;
    }

    program::installed p{MORVANE_PROGRAM};
    std::unique_ptr<ToneFeeder> tone;
    std::unique_ptr<program::run> r;
    program::ipc_peer peer;
    unsigned keycode = 0;
};

// A quiet tone, the server stopped for 0.6 s, then three utterances: each must press the key.
TEST_P(SoundPause, SpeechAfterAPauseIsSent) {
    const config c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start(c));
    keep_reading(300);
    if (c.levels == reader::ipc) loudest_level_read();
    ASSERT_NO_FATAL_FAILURE(pause_server(600));
    keep_reading(400);
    const auto began = Clock::now();
    int pressed = 0;
    std::string what;
    for (int i = 0; i < 3; i++) {
        const auto spoken = Clock::now();
        tone->set_level(kSpeechDb);
        keep_reading(800);
        tone->set_level(kQuietDb);
        keep_reading(800);
        if (pressed_in(window.seen, keycode, spoken, spoken + milliseconds(kPressWithinMs))) pressed++;
        what += " utterance @+" + std::to_string(ms_between(began, spoken));
    }
    EXPECT_EQ(pressed, 3) << name_of(c) << ":" << what << "; the window saw " << describe(window.seen, keycode, began)
                          << "\n" << p.log();
    EXPECT_TRUE(key_up_at_the_end()) << "F8 left down";
    // What the reader shows follows the speech too.
    if (c.levels == reader::ipc) {
        EXPECT_GT(loudest_level_read(), 0.1) << "the reader got no level of the speech";
    }
}

// Speech, the server stopped for 1 s in its middle, and the speech going on: the key may come
// up while no sound data comes, and must go down again once it comes back, within a step or two.
TEST_P(SoundPause, SpeechThatGoesOnAcrossAPauseIsSent) {
    const config c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start(c));
    for (int round = 0; round < 2; round++) {
        window.seen.clear();
        const auto spoken = Clock::now();
        tone->set_level(kSpeechDb);
        keep_reading(600);
        ASSERT_NO_FATAL_FAILURE(pause_server(1000));
        const auto resumed = Clock::now();
        keep_reading(1000);
        tone->set_level(kQuietDb);
        const bool up = key_up_at_the_end();
        const std::string seen = describe(window.seen, keycode, spoken);
        EXPECT_TRUE(pressed_in(window.seen, keycode, spoken, spoken + milliseconds(kPressWithinMs)))
            << name_of(c) << ", round " << round << ": " << seen;
        EXPECT_TRUE(pressed_in(window.seen, keycode, resumed, resumed + milliseconds(kPressWithinMs)))
            << name_of(c) << ", round " << round << ": no press within " << kPressWithinMs
            << " ms of the resume (@+" << ms_between(spoken, resumed) << "): " << seen << "\n" << p.log();
        EXPECT_TRUE(up) << "F8 left down: " << seen;
        keep_reading(300);
    }
}

// The microphone's data stops in mid-speech for 2 s while the sound server lives on (its last
// chunk ends inside a 10 ms period of the peak meter's), then comes back as digital silence: that
// silence is no speech, so the key stays up; speech after it is sent as ever.
class DataStop : public SoundPause {};

TEST_P(DataStop, SilenceAfterTheDataStoppedIsNoSpeech) {
    const config c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start(c));
    constexpr int kRounds = 4;
    int over_silence = 0, speech_lost = 0;
    std::string first;
    for (int round = 0; round < kRounds; round++) {
        window.seen.clear();
        const auto spoken = Clock::now();
        tone->set_level(kSpeechDb);
        keep_reading(600);
        tone->stop_data(80);  // half a period
        ASSERT_TRUE(program::wait_for([&] { return tone->data_stopped(); }, 1000));
        tone->set_level(-130);
        keep_reading(2000);
        const auto resumed = Clock::now();
        tone->resume_data();
        keep_reading(700);
        const bool pressed = pressed_in(window.seen, keycode, resumed, Clock::now()) || window.keycode_down(keycode);
        ASSERT_TRUE(key_up_at_the_end()) << "F8 left down: " << describe(window.seen, keycode, spoken);
        const auto again = Clock::now();
        tone->set_level(kSpeechDb);
        keep_reading(800);
        tone->set_level(kQuietDb);
        const bool sent = pressed_in(window.seen, keycode, spoken, spoken + milliseconds(kPressWithinMs)) &&
                          pressed_in(window.seen, keycode, again, again + milliseconds(kPressWithinMs));
        EXPECT_TRUE(key_up_at_the_end()) << "F8 left down: " << describe(window.seen, keycode, spoken);
        over_silence += pressed;
        speech_lost += !sent;
        if ((pressed || !sent) && first.empty())
            first = "round " + std::to_string(round) + ": data back @+" + std::to_string(ms_between(spoken, resumed)) +
                    ", speech @+" + std::to_string(ms_between(spoken, again)) + ": " +
                    describe(window.seen, keycode, spoken);
    }
    EXPECT_EQ(over_silence, 0) << name_of(c) << ": the key pressed over the silence after the data came back in "
                               << over_silence << " of " << kRounds << " rounds; " << first;
    EXPECT_EQ(speech_lost, 0) << name_of(c) << ": speech before or after it not sent in " << speech_lost << " of " << kRounds
                              << " rounds; " << first;
}

INSTANTIATE_TEST_SUITE_P(MeterAndReader, DataStop,
                         ::testing::Values(config{MORVANE_METER_TYPE_CAPTURE_API, reader::none},
                                           config{MORVANE_METER_TYPE_PEAK_VALUE_API, reader::none},
                                           config{MORVANE_METER_TYPE_PEAK_VALUE_API, reader::ipc}),
                         param_name);

INSTANTIATE_TEST_SUITE_P(MeterAndReader, SoundPause,
                         ::testing::Values(config{MORVANE_METER_TYPE_CAPTURE_API, reader::none},
                                           config{MORVANE_METER_TYPE_CAPTURE_API, reader::ipc},
                                           config{MORVANE_METER_TYPE_CAPTURE_API, reader::window},
                                           config{MORVANE_METER_TYPE_PEAK_VALUE_API, reader::none},
                                           config{MORVANE_METER_TYPE_PEAK_VALUE_API, reader::ipc},
                                           config{MORVANE_METER_TYPE_PEAK_VALUE_API, reader::window}),
                         param_name);

}  // namespace
