// A change of the meter type ("capture method": peak meter or audio stream) on the real program,
// by a settings change over IPC or by a switch between two profiles of the same microphone whose
// meter types differ, made again and again while the user talks: a tone in the harness's pipe
// microphone stands in for the speech. In voice activity a focused window records F8: the key
// speech holds never comes up across the changes. In the open-microphone modes, with the key not
// held, the program keeps the microphone muted: a recorder on it (parec) gets none of the user's
// sound across the changes.
#include <gtest/gtest.h>

#include "app/ipc_proto.h"
#include "tests/support/mic_recorder.h"
#include "tests/support/ptt_stress.h"

using namespace program;

namespace {

using ptt_stress::Clock;
using std::chrono::milliseconds;

constexpr double kQuietDb = -40, kSpeechDb = -10;  // the threshold is -20 dBFS (0.1)
constexpr int kChanges = 6;
constexpr int kChangeEveryMs = 300;

size_t count_of(const std::string& log, const std::string& text) {
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) n++;
    return n;
}

struct change_case {
    const char* name;
    uint32_t mode;
    bool by_profile;  // a switch to the other of two profiles, else the type changed in the settings
};

class MeterTypeChange : public ::testing::TestWithParam<change_case> {
protected:
    static inline test_window window;
    static void SetUpTestSuite() {
        signal(SIGPIPE, SIG_IGN);
        ASSERT_TRUE(window.open("meter type change", false));  // X's key repeat stays on
        int supported = 0;
        XkbSetDetectableAutoRepeat(window.dpy, True, &supported);
    }
    static void TearDownTestSuite() { window.close(); }
    void SetUp() override {
        ASSERT_NE(mic_fifo(), nullptr) << "run under tests/harness/with-desktop.sh";
        f8 = XKeysymToKeycode(window.dpy, XK_F8);
    }
    void TearDown() override {
        if (r) {
            kill(r->pid, SIGTERM);
            EXPECT_TRUE(r->wait_end());
        }
    }

    // The program on the harness's microphone, F8 in one key group, the capture meter (and, to
    // switch to, a second profile alike but for the peak meter); a quiet tone playing.
    void start(const change_case& c) {
        Profile prof = mic_profile(c.mode);
        xfree(prof.ps->device_uuid);
        prof.ps->device_uuid = xstrdup("vmic");
        prof.ps->meter_type = MORVANE_METER_TYPE_CAPTURE_API;
        prof.ps->threshold = 0.1;
        prof.ps->release_delay_ms = 150;
        prof.group("F8");
        settings_v3_set_ipc_addr(prof.s.get(), p.ipc_addr.c_str());
        prof.s->stats.launch_count = 1;  // no first-time setup
        if (c.by_profile) {
            append_profile_copy(prof.s.get());
            prof.s->profiles[1].settings.meter_type = MORVANE_METER_TYPE_PEAK_VALUE_API;
        }
        settings_v3_save(prof.s.get(), p.settings_path().c_str());
        settings = read_settings(p.settings_path());
        ASSERT_TRUE(settings);
        tone = std::make_unique<ToneFeeder>(mic_fifo(), kQuietDb);
        ASSERT_TRUE(tone->ok());
        r = std::make_unique<program::run>(p, std::vector<std::string>{"--minimized"});
        ASSERT_TRUE(p.wait_log(c.mode == MORVANE_ACTIVATION_MODE_AUTOMATIC ? "grabs in place: 1 keys" : "mouse hooked"))
            << p.log();
        ASSERT_TRUE(peer.connect(p.ipc_addr));
        peer.send(ipc_client_hello(0, "meter type"));
        std::this_thread::sleep_for(milliseconds(300));
        window.take_focus();
        ptt_stress::keep_reading(window, Clock::now() + milliseconds(200));
        window.seen.clear();
    }

    // The next change (the type of the current profile, or the other profile), read the window
    // until the engine has it; false when it did not come within 5 s.
    bool change(const change_case& c, int i) {
        const size_t before = count_of(p.log(), "meter type changed, recreate meter");
        morvane_ipc_message_t msg = MORVANE_IPC_MESSAGE_INIT_ZERO;
        if (c.by_profile) {
            msg.which_message = MORVANE_IPC_MESSAGE_REQUEST_SWITCH_PROFILE_TAG;
            memcpy(msg.message.request_switch_profile.profile_id, settings->profiles[(i + 1) % 2].id, 16);
        } else {
            settings->profiles[0].settings.meter_type =
                i % 2 == 0 ? MORVANE_METER_TYPE_PEAK_VALUE_API : MORVANE_METER_TYPE_CAPTURE_API;
            msg.which_message = MORVANE_IPC_MESSAGE_REQUEST_UPDATE_SETTINGS_TAG;
            msg.message.request_update_settings.has_settings = true;
            msg.message.request_update_settings.settings = *settings;
        }
        peer.send(msg);
        const auto end = Clock::now() + milliseconds(5000);
        while (Clock::now() < end) {
            ptt_stress::keep_reading(window, Clock::now() + milliseconds(5));
            if (count_of(p.log(), "meter type changed, recreate meter") > before) return true;
        }
        return false;
    }

    installed p{MORVANE_PROGRAM};
    settings_ptr settings;
    std::unique_ptr<ToneFeeder> tone;
    std::unique_ptr<program::run> r;
    ipc_peer peer;
    unsigned f8 = 0;
};

// Voice activity: speech holds F8 down at the window through every change.
class MeterTypeChangeWhileTalking : public MeterTypeChange {};

TEST_P(MeterTypeChangeWhileTalking, TheKeyStaysDown) {
    const change_case c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start(c));
    const auto spoken = Clock::now();
    tone->set_level(kSpeechDb);
    ASSERT_TRUE(wait_for([&] {
        ptt_stress::keep_reading(window, Clock::now() + milliseconds(5));
        return window.keycode_down(f8);
    }, 3000)) << "speech did not press F8: " << window.text();
    ptt_stress::keep_reading(window, Clock::now() + milliseconds(200));
    std::string changes;
    for (int i = 0; i < kChanges; i++) {
        changes += " @+" + std::to_string(ptt_stress::ms_since(spoken));
        ASSERT_TRUE(change(c, i)) << "change " << i << " did not reach the engine\n" << p.log();
        ptt_stress::keep_reading(window, Clock::now() + milliseconds(kChangeEveryMs));
    }
    const int releases_while_talking = (int)std::count_if(window.seen.begin(), window.seen.end(), [&](const test_window_event& e) {
        return !e.physical && e.code == f8 && e.type == KeyRelease;
    });
    tone->set_level(kQuietDb);
    ptt_stress::settle(window, false, f8, 120, 3000);
    EXPECT_EQ(releases_while_talking, 0)
        << c.name << ": F8 came up " << releases_while_talking << " times while the user talked; changes" << changes
        << ": " << ptt_stress::describe(window.seen, spoken, Clock::now()) << "\n" << p.log();
    EXPECT_FALSE(window.keycode_down(f8)) << "F8 left down after the speech";
}

INSTANTIATE_TEST_SUITE_P(ByWhat, MeterTypeChangeWhileTalking,
                         ::testing::Values(change_case{"settings", MORVANE_ACTIVATION_MODE_AUTOMATIC, false},
                                           change_case{"profile", MORVANE_ACTIVATION_MODE_AUTOMATIC, true}),
                         [](const ::testing::TestParamInfo<change_case>& info) { return std::string(info.param.name); });

// The open-microphone modes with the key not held: the microphone stays muted through every
// change, and a recorder on it hears nothing of the user talking.
class MeterTypeChangeMuted : public MeterTypeChange {};

TEST_P(MeterTypeChangeMuted, TheRecorderHearsNothing) {
    const change_case c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start(c));
    tone->set_level(kSpeechDb);
    ASSERT_TRUE(p.wait_log("is_muted: 0 --> 1", 3000)) << "the program did not mute the microphone\n" << p.log();
    std::this_thread::sleep_for(milliseconds(300));
    mic_recorder recorder("vmic");
    ASSERT_TRUE(recorder.recording());
    std::this_thread::sleep_for(milliseconds(300));
    for (int i = 0; i < kChanges; i++) {
        ASSERT_TRUE(change(c, i)) << "change " << i << " did not reach the engine\n" << p.log();
        ptt_stress::keep_reading(window, Clock::now() + milliseconds(kChangeEveryMs));
    }
    std::this_thread::sleep_for(milliseconds(300));
    const std::vector<int16_t> heard = recorder.stop();
    // Silence is recorded all along: the recorder worked.
    EXPECT_GT(heard.size(), (size_t)16 * (kChanges * kChangeEveryMs)) << "the recorder got too little";
    const int sound = mic_recorder::sound_ms(heard);
    EXPECT_EQ(sound, 0) << c.name << ": the recorder heard " << sound << " ms of the user across " << kChanges
                        << " changes";
    EXPECT_EQ(count_of(p.log(), "is_muted: 1 --> 0"), 0u) << "the microphone was unmuted";
}

INSTANTIATE_TEST_SUITE_P(
    ByWhat, MeterTypeChangeMuted,
    ::testing::Values(change_case{"settings_manual_open_mic", MORVANE_ACTIVATION_MODE_MANUAL_OPEN_MIC_TO_PTT, false},
                      change_case{"settings_tap_open_mic", MORVANE_ACTIVATION_MODE_TAP_OPEN_MIC_TO_PTT, false},
                      change_case{"profile_manual_open_mic", MORVANE_ACTIVATION_MODE_MANUAL_OPEN_MIC_TO_PTT, true},
                      change_case{"profile_tap_open_mic", MORVANE_ACTIVATION_MODE_TAP_OPEN_MIC_TO_PTT, true}),
    [](const ::testing::TestParamInfo<change_case>& info) { return std::string(info.param.name); });

}  // namespace
