// Speech after the user's own release of the push-to-talk button, or of a key whose release the
// program could not hold back, on the real program: the focused window must see the button (or
// key) go down again while the speech lasts, one short gap after the user's release and no
// speech lost. A steady tone in the harness's microphone stands in for the speech.
// The cases: a click, then speech (voice activity, and the tap mode, where the click opens the
// tap window); the user letting go in the middle of a sentence; and F8 held in plain
// push-to-talk while the mode is switched to voice activity over IPC (its release then reaches
// the window, as a button's does).
#include <gtest/gtest.h>

#include <cmath>

#include "app/main_ipc_io.h"
#include "tests/support/ptt_stress.h"

namespace {

using ptt_stress::Clock;
using std::chrono::milliseconds;

constexpr int kRounds = 3;

// s16le 16 kHz mono: a 440 Hz tone at half scale for tone_ms (far above the 0.1 threshold),
// then silence_ms of silence.
std::vector<char> tone_then_silence(int tone_ms, int silence_ms) {
    const size_t tone = (size_t)tone_ms * 16, total = tone + (size_t)silence_ms * 16;
    std::vector<char> pcm(total * 2, 0);
    for (size_t i = 0; i < tone; i++) {
        int16_t v = (int16_t)(16384 * std::sin(2 * M_PI * 440.0 * (double)i / 16000.0));
        pcm[2 * i] = (char)(v & 0xFF);
        pcm[2 * i + 1] = (char)((v >> 8) & 0xFF);
    }
    return pcm;
}

long ms_between(Clock::time_point from, Clock::time_point to) {
    return (long)std::chrono::duration_cast<milliseconds>(to - from).count();
}

class PttAfterRelease : public ::testing::Test {
protected:
    static inline test_window window;
    static void SetUpTestSuite() {
        signal(SIGPIPE, SIG_IGN);
        ASSERT_TRUE(window.open("speech after the release"));
    }
    static void TearDownTestSuite() { window.close(); }
    void SetUp() override { ASSERT_NE(mic_fifo(), nullptr) << "run under tests/harness/with-desktop.sh"; }

    // The program in the mode with the button or F8, silence in its microphone, the window focused.
    struct running {
        program::installed p{MORVANE_PROGRAM};
        std::unique_ptr<MicFeeder> feeder;
        std::unique_ptr<program::run> r;
    };
    static inline const std::vector<char> silence = std::vector<char>(32000, 0);  // 1 s
    bool start(running& s, uint32_t mode, bool button, int groups = 1) {
        ptt_stress::write_settings(s.p, {mode, button, 0, 0, 0, groups});
        s.feeder = std::make_unique<MicFeeder>(mic_fifo(), silence, true);
        s.r = std::make_unique<program::run>(s.p, std::vector<std::string>{"--minimized"});
        bool grabbed = !button && mode != MORVANE_ACTIVATION_MODE_MANUAL;
        // A key in several groups is grabbed once per group.
        std::string grabs = "grabs in place: " + std::to_string(groups) + " keys";
        if (!s.p.wait_log(grabbed ? grabs : "mouse hooked")) return false;
        std::this_thread::sleep_for(milliseconds(300));
        XSetInputFocus(window.dpy, window.win, RevertToParent, CurrentTime);
        XSync(window.dpy, False);
        return true;
    }

    // One round: the user presses at 0, the tone (tone_ms) starts at tone_at_ms, the user lets go
    // at hold_ms (before_release runs just before). The window must then see the user's press and
    // release, and a press after the let-go that holds for at least half of the tone left after
    // it, released after that. Returns what the window saw, empty when it was right.
    std::string round(running& s, bool button, int hold_ms, int tone_at_ms, int tone_ms,
                      const std::function<void()>& before_release = nullptr) {
        const unsigned keycode = XKeysymToKeycode(window.dpy, XK_F8);
        const std::vector<char> tone = tone_then_silence(tone_ms, 600);
        window.drain();
        window.seen.clear();
        auto pressed = Clock::now();
        button ? window.physical_button(ptt_stress::k_button, true) : window.physical_key(keycode, true);
        std::unique_ptr<MicFeeder> speaking;
        Clock::time_point let_go{};
        for (bool released = false; !released || !speaking;) {
            long now = ms_between(pressed, Clock::now());
            if (!speaking && now >= tone_at_ms) {
                s.feeder->stop();
                speaking = std::make_unique<MicFeeder>(mic_fifo(), tone, false);
            }
            if (!released && now >= hold_ms) {
                if (before_release) before_release();
                window.drain();
                let_go = Clock::now();
                button ? window.physical_button(ptt_stress::k_button, false) : window.physical_key(keycode, false);
                released = true;
            }
            window.drain();
            std::this_thread::sleep_for(milliseconds(2));
        }
        auto tone_end = pressed + milliseconds(tone_at_ms + tone_ms);
        while (!speaking->done() && Clock::now() < tone_end + milliseconds(3000)) {
            window.drain();
            std::this_thread::sleep_for(milliseconds(2));
        }
        ptt_stress::settle(window, button, keycode, 200, 3000);
        s.feeder = std::make_unique<MicFeeder>(mic_fifo(), silence, true);

        const int press = button ? ButtonPress : KeyPress, release = button ? ButtonRelease : KeyRelease;
        const std::vector<test_window_event>& seen = window.seen;
        long left_after_let_go = ms_between(let_go, tone_end);
        bool ok = seen.size() == 4 && seen[0].type == press && seen[1].type == release && seen[1].at >= let_go &&
                  seen[2].type == press && seen[2].at >= let_go && seen[3].type == release &&
                  ms_between(seen[2].at, seen[3].at) >= left_after_let_go / 2;
        bool stuck = button ? ptt_stress::button_down(window) : window.keycode_down(keycode);
        if (ok && !stuck) return "";
        return ptt_stress::describe(seen, pressed, let_go) + ", tone @+" + std::to_string(tone_at_ms) + " to @+" +
               std::to_string(tone_at_ms + tone_ms) + (stuck ? ", still down" : "");
    }
};

// A click, then speech; and a hold let go in the middle of the speech. In both modes.
TEST_F(PttAfterRelease, SpeechAfterTheButtonsReleaseIsSentWithTheButtonPressedAgain) {
    for (uint32_t mode : {MORVANE_ACTIVATION_MODE_AUTOMATIC, MORVANE_ACTIVATION_MODE_TAP_PTT}) {
        SCOPED_TRACE(ptt_stress::mode_name(mode));
        running s;
        ASSERT_TRUE(start(s, mode, true)) << s.p.log();
        for (int i = 0; i < kRounds; i++) {
            std::string click = round(s, true, 80, 100, 1000);
            EXPECT_EQ(click, "") << "click then speech, round " << i;
            std::string mid = round(s, true, 600, 50, 1500);
            EXPECT_EQ(mid, "") << "let go mid-sentence, round " << i;
        }
    }
}

// F8 held in plain push-to-talk; the mode goes to voice activity over IPC while it is held, so
// its release is not held back; the user lets go mid-sentence.
TEST_F(PttAfterRelease, SpeechAfterAKeysReleaseThatWasNotHeldBackIsSent) {
    running s;
    ASSERT_TRUE(start(s, MORVANE_ACTIVATION_MODE_MANUAL, false)) << s.p.log();
    program::ipc_peer peer;
    ASSERT_TRUE(peer.connect(s.p.ipc_addr));
    morvane_ipc_message_t hello = MORVANE_IPC_MESSAGE_INIT_ZERO;
    hello.which_message = MORVANE_IPC_MESSAGE_CLIENT_HELLO_TAG;
    hello.message.client_hello.ipc_version = IPC_VERSION;
    hello.message.client_hello.ipc_tag = const_cast<char*>("after release");
    peer.send(hello);
    auto switch_to = [&](uint32_t mode) {
        morvane_ipc_message_t msg = MORVANE_IPC_MESSAGE_INIT_ZERO;
        msg.which_message = MORVANE_IPC_MESSAGE_REQUEST_SWITCH_ACTIVATION_MODE_TAG;
        msg.message.request_switch_activation_mode.activation_modes_count = 1;
        msg.message.request_switch_activation_mode.activation_modes[0] = (morvane_activation_mode_t)mode;
        peer.send(msg);
    };
    for (int i = 0; i < kRounds; i++) {
        // Pressed in MANUAL, switched while held (the key's grab is placed then); back to MANUAL
        // for the next round.
        std::string mid = round(s, false, 700, 50, 1500, [&] {
            size_t seen = s.p.log().size();
            switch_to(MORVANE_ACTIVATION_MODE_AUTOMATIC);
            EXPECT_TRUE(program::wait_for([&] { return s.p.log().find("grabs in place: 1 keys", seen) != std::string::npos; }));
        });
        EXPECT_EQ(mid, "") << "round " << i;
        switch_to(MORVANE_ACTIVATION_MODE_MANUAL);
        std::this_thread::sleep_for(milliseconds(300));
    }
}

// F8 in two key groups: both follow the user's key, so after a press both groups are in their
// release delay or tap window. The key must stay down for them (its release held back) and then
// come up once: one press and one release in the window, not a press and release every step.
TEST_F(PttAfterRelease, AKeyInTwoGroupsReachesTheWindowOncePerPress) {
    const unsigned keycode = XKeysymToKeycode(window.dpy, XK_F8);
    for (uint32_t mode : {MORVANE_ACTIVATION_MODE_AUTOMATIC, MORVANE_ACTIVATION_MODE_TAP_PTT}) {
        SCOPED_TRACE(ptt_stress::mode_name(mode));
        running s;
        ASSERT_TRUE(start(s, mode, false, 2)) << s.p.log();
        for (int i = 0; i < kRounds; i++) {
            std::string what;
            EXPECT_TRUE(ptt_stress::one_press(window, false, keycode, 100, false, &what)) << "round " << i << ": " << what;
        }
    }
}

}  // namespace
