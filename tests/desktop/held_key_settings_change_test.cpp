// The push-to-talk key held by the user across a settings change, on the real program: F8 (or
// the middle button) bound in one key group or in two, pressed on the "Xvfb keyboard" (or
// mouse), the settings changed while it is held (the mode switched over IPC, another profile
// asked for over IPC or made current by the focus, the key list edited), then let go, with or
// without speech after the let-go. A focused window records what reaches it; X's key repeat is
// on, as a desktop has it. Whatever the change, nothing the user holds comes up before the
// let-go, and after the let-go the key comes up once the speech and the release delay are over,
// pressed at most once more for the speech; a tap after that goes down and up at the window.
// A rebind of the held key or button to F9 (every group on it, or the first of two) presses F9
// only for speech after the change, lets nothing the user holds up, and the user's release of the
// old key reaches the window once.
#include <gtest/gtest.h>

#include "app/ipc_proto.h"
#include "core/strxcpy.h"
#include "tests/support/ptt_stress.h"

using namespace program;

namespace {

using ptt_stress::Clock;
using std::chrono::milliseconds;

constexpr uint32_t kAutomatic = MORVANE_ACTIVATION_MODE_AUTOMATIC, kManual = MORVANE_ACTIVATION_MODE_MANUAL,
                   kTap = MORVANE_ACTIVATION_MODE_TAP_PTT;
// After the let-go (and the speech), the key must be up within the release delay and this long.
constexpr int kSettleMs = 800;
constexpr const char* kOtherTitle = "held key: another window";

enum class change { mode_ipc, profile_request, profile_focus, key_list, rebind };

struct change_case {
    const char* name;
    change what;
    uint32_t from, to;  // the mode before and after the change
    bool button;
    bool first_only = false;  // rebind: of two groups only the first is bound to F9
};

// The index of the current profile as the log last said, the fallback (1) before any switch.
int current_profile(const std::string& log) {
    size_t at = log.rfind("change profile: ");
    if (at == std::string::npos) return 1;
    at = log.find(" --> ", at);
    return at == std::string::npos ? -1 : atoi(log.c_str() + at + 5);
}

size_t count_of(const std::string& log, const std::string& text) {
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) n++;
    return n;
}

// A window that takes the focus from the recording one (the focus case's other program).
struct other_window {
    Display* dpy = nullptr;
    Window win = 0;
    bool open() {
        dpy = XOpenDisplay(nullptr);
        if (!dpy) return false;
        win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 450, 100, 200, 200, 0, 0, 0);
        XStoreName(dpy, win, kOtherTitle);
        XMapRaised(dpy, win);
        XSync(dpy, False);
        return true;
    }
    void close() {
        if (dpy) XCloseDisplay(dpy);
        dpy = nullptr;
    }
};

class HeldKeySettingsChange : public ::testing::Test {
protected:
    static inline test_window window;
    static inline other_window other;
    static inline unsigned f8 = 0;
    static void SetUpTestSuite() {
        signal(SIGPIPE, SIG_IGN);
        ASSERT_TRUE(window.open("held key across a settings change", false));  // X's key repeat stays on
        f8 = XKeysymToKeycode(window.dpy, XK_F8);
        int supported = 0;
        XkbSetDetectableAutoRepeat(window.dpy, True, &supported);  // a repeat comes as a press alone
        ASSERT_TRUE(window.watch_physical());
        ASSERT_TRUE(other.open());
    }
    static void TearDownTestSuite() {
        other.close();
        window.close();
    }
    void SetUp() override { ASSERT_NE(mic_fifo(), nullptr) << "run under tests/harness/with-desktop.sh"; }
    void TearDown() override {
        // Whatever a failed round left held goes up.
        window.physical_key(f8, false);
        window.physical_button(ptt_stress::k_button, false);
        window.synthetic_key(f8, false);
    }

    // The program of one case: profile 0 in the mode before the change, profile 1 (where the case
    // switches profiles) in the mode after it; in the focus case profile 0 becomes current while
    // the recording window has the focus, and profile 1 is the fallback.
    struct running {
        const change_case& c;
        int groups;
        installed p{MORVANE_PROGRAM};
        std::unique_ptr<program::run> r;
        ipc_peer peer;
        settings_ptr s;
        std::atomic<bool> speaking{false};
        std::unique_ptr<MicFeeder> feeder;
        running(const change_case& c_, int groups_) : c(c_), groups(groups_) {}
    };

    static bool two_profiles(const change_case& c) {
        return c.what == change::profile_request || c.what == change::profile_focus;
    }

    void write_settings(running& s) {
        const change_case& c = s.c;
        ptt_stress::phase ph{c.from, c.button, 1, 0, 0, s.groups};
        ptt_stress::write_settings(s.p, ph);
        s.s = read_settings(s.p.settings_path());
        ASSERT_TRUE(s.s);
        if (!two_profiles(c)) return;
        morvane_settings_t* st = s.s.get();
        append_profile_copy(st);
        morvane_profile_t* profiles = st->profiles;
        strxcpy(profiles[1].name, "Other", sizeof profiles[1].name);
        if (c.what == change::profile_request) {
            profiles[1].settings.activation_mode = (morvane_activation_mode_t)c.to;
            st->profile = 0;
        } else {
            // Profile 0 ("Game") while the recording window has the focus, the fallback otherwise.
            profiles[0].settings.activation_mode = (morvane_activation_mode_t)c.to;
            profiles[1].settings.activation_mode = (morvane_activation_mode_t)c.from;
            profiles[0].activation_triggers =
                static_cast<morvane_activation_trigger_t*>(xcalloc(1, sizeof(morvane_activation_trigger_t)));
            profiles[0].activation_triggers_count = 1;
            profiles[0].activation_triggers[0].type = MORVANE_ACTIVATION_TRIGGER_TYPE_WINDOW_TITLE;
            profiles[0].activation_triggers[0].text = xstrdup("held key across a settings change");
            profiles[0].activation_triggers[0].active_window_only = true;
            st->auto_profile_switch = true;
            st->profile = 1;
        }
        settings_v3_save(st, s.p.settings_path().c_str());
    }

    // Starts the program with silence in its microphone; true once its hooks are ready.
    bool start(running& s) {
        write_settings(s);
        s.feeder = std::make_unique<MicFeeder>(mic_fifo(), ptt_stress::tone(), true, &s.speaking);
        s.r = std::make_unique<program::run>(s.p, std::vector<std::string>{"--minimized"});
        bool grabbed = !s.c.button && (s.c.from == kAutomatic || s.c.from == kTap) && s.c.what != change::profile_focus;
        if (!s.p.wait_log(grabbed ? "grabs in place: " + std::to_string(s.groups) + " keys" : "mouse hooked")) return false;
        if (!s.peer.connect(s.p.ipc_addr)) return false;
        morvane_ipc_message_t hello = MORVANE_IPC_MESSAGE_INIT_ZERO;
        hello.which_message = MORVANE_IPC_MESSAGE_CLIENT_HELLO_TAG;
        hello.message.client_hello.ipc_version = IPC_VERSION;
        hello.message.client_hello.ipc_tag = const_cast<char*>("held key");
        s.peer.send(hello);
        std::this_thread::sleep_for(milliseconds(300));
        return true;
    }

    static void focus(Display* dpy, Window win) {
        XRaiseWindow(dpy, win);
        XSetInputFocus(dpy, win, RevertToParent, CurrentTime);
        XSync(dpy, False);
    }

    // Makes the change (forward) or undoes it, and waits until the engine and the hooks have it.
    ::testing::AssertionResult apply(running& s, bool forward) {
        const std::string before = s.p.log();
        const change_case& c = s.c;
        if (c.what == change::mode_ipc) {
            morvane_ipc_message_t msg = MORVANE_IPC_MESSAGE_INIT_ZERO;
            msg.which_message = MORVANE_IPC_MESSAGE_REQUEST_SWITCH_ACTIVATION_MODE_TAG;
            msg.message.request_switch_activation_mode.activation_modes_count = 1;
            msg.message.request_switch_activation_mode.activation_modes[0] =
                (morvane_activation_mode_t)(forward ? c.to : c.from);
            s.peer.send(msg);
        } else if (c.what == change::profile_request) {
            morvane_ipc_message_t msg = MORVANE_IPC_MESSAGE_INIT_ZERO;
            msg.which_message = MORVANE_IPC_MESSAGE_REQUEST_SWITCH_PROFILE_TAG;
            memcpy(msg.message.request_switch_profile.profile_id, s.s->profiles[forward ? 1 : 0].id, 16);
            s.peer.send(msg);
        } else if (c.what == change::profile_focus) {
            if (forward) window.take_focus();
            else focus(other.dpy, other.win);
        } else if (c.what == change::rebind) {
            // The groups on the key or button (of two, the first alone) bound to F9, and back.
            morvane_profile_settings_t* ps = &s.s->profiles[0].settings;
            for (pb_size_t i = 0, g = 0; i < ps->keys_count; i++) {
                if (ps->keys[i].which_variant != MORVANE_KEY_KEY_PUSH_TO_TALK_TAG || (c.first_only && g++ > 0)) continue;
                morvane_hotkey_t& k = ps->keys[i].variant.key_push_to_talk.key;
                k = morvane_hotkey_t{};
                hotkey_v3_add(&k, forward ? 0x78 : c.button ? ptt_stress::VK_MBUTTON : ptt_stress::VK_F8);
            }
            morvane_ipc_message_t msg = MORVANE_IPC_MESSAGE_INIT_ZERO;
            msg.which_message = MORVANE_IPC_MESSAGE_REQUEST_UPDATE_SETTINGS_TAG;
            msg.message.request_update_settings.has_settings = true;
            msg.message.request_update_settings.settings = *s.s;
            s.peer.send(msg);
        } else {
            // A push-to-mute key on F9 for the first group, added and taken away again.
            morvane_profile_settings_t* ps = &s.s->profiles[0].settings;
            if (forward) {
                morvane_key_t k = MORVANE_KEY_INIT_ZERO;
                k.which_variant = MORVANE_KEY_KEY_PUSH_TO_MUTE_TAG;
                k.variant.key_push_to_mute.key_group_id = 10;
                k.variant.key_push_to_mute.has_key = true;
                hotkey_v3_add(&k.variant.key_push_to_mute.key, 0x78);
                morvane_keys_append(ps, &k);
            } else {
                ps->keys_count--;
            }
            morvane_ipc_message_t msg = MORVANE_IPC_MESSAGE_INIT_ZERO;
            msg.which_message = MORVANE_IPC_MESSAGE_REQUEST_UPDATE_SETTINGS_TAG;
            msg.message.request_update_settings.has_settings = true;
            msg.message.request_update_settings.settings = *s.s;
            s.peer.send(msg);
        }
        const std::string engine = "set external device:", hooks = "[on_configure_settings] settings";
        const size_t engine_before = count_of(before, engine), hooks_before = count_of(before, hooks);
        if (!wait_for([&] {
                const std::string log = s.p.log();
                return count_of(log, engine) > engine_before && count_of(log, hooks) > hooks_before;
            }, 5000))
            return ::testing::AssertionFailure() << "the change did not reach the engine and the hooks";
        // A new grab plan is in place before the let-go.
        const uint32_t mode = forward ? c.to : c.from;
        const bool new_plan = c.what == change::rebind ? mode != kManual : !c.button && mode != (forward ? c.from : c.to);
        if (new_plan &&
            !wait_for([&] { return count_of(s.p.log(), "grabs in place") > count_of(before, "grabs in place"); }, 5000))
            return ::testing::AssertionFailure() << "no new grabs";
        std::this_thread::sleep_for(milliseconds(150));
        return ::testing::AssertionSuccess();
    }

    bool down_now(bool button) { return button ? ptt_stress::button_down(window) : window.keycode_down(f8); }

    // The user's F8 or middle button, pressed or let go.
    static void physical(bool button, bool down) {
        if (button) window.physical_button(ptt_stress::k_button, down);
        else window.physical_key(f8, down);
    }
    // The user presses, the window's record started afresh; "" once the engine heard of it (and
    // 100 ms more), else why not.
    std::string user_presses(running& s) {
        window.drain();
        window.seen.clear();
        const size_t held_before = count_of(s.p.log(), "is_ptt_key_down_physical: 0 --> 1");
        physical(s.c.button, true);
        if (!wait_for([&] { return count_of(s.p.log(), "is_ptt_key_down_physical: 0 --> 1") > held_before; }, 3000))
            return "the engine did not hear of the press";
        ptt_stress::keep_reading(window, Clock::now() + milliseconds(100));
        return "";
    }

    // The window's own presses (repeats left out) or releases (type) of a keycode or button since
    // `from`.
    static int window_events_of(size_t from, unsigned code, bool button, int type) {
        const int press = button ? ButtonPress : KeyPress, release = button ? ButtonRelease : KeyRelease;
        int n = 0;
        bool down = false;
        for (size_t i = from; i < window.seen.size(); i++) {
            const test_window_event& e = window.seen[i];
            if (e.physical || e.code != code || (e.type != press && e.type != release)) continue;
            if (e.type == press && !down) n += type == press;
            if (e.type == release) n += type == release;
            down = e.type == press;
        }
        return n;
    }

    // One round: the user presses, the change comes while the key is held, the user lets go
    // (speech after the let-go), then taps once more; the change is undone at the end. "" when
    // every rule held, else what broke.
    std::string round(running& s, bool speech) {
        const change_case& c = s.c;
        const unsigned code = c.button ? ptt_stress::k_button : f8;
        const int press = c.button ? ButtonPress : KeyPress, release = c.button ? ButtonRelease : KeyRelease;
        auto physical = [&](bool down) { HeldKeySettingsChange::physical(c.button, down); };
        std::string faults;
        auto fault = [&](const std::string& what) { faults += (faults.empty() ? "" : "; ") + what; };
        auto window_events = [&](size_t from, int type) { return window_events_of(from, code, c.button, type); };

        if (c.what == change::profile_focus) {
            // Held while another program has the focus; the recording window's focus switches
            // the profile while it is held.
            focus(other.dpy, other.win);
            if (!wait_for([&] { return current_profile(s.p.log()) == 1; }, 5000)) return "no switch to the fallback profile";
            std::this_thread::sleep_for(milliseconds(200));
        } else {
            window.take_focus();
        }
        const std::string pressed = user_presses(s);
        if (!pressed.empty()) return pressed;
        ::testing::AssertionResult applied = apply(s, true);
        if (!applied) return applied.message();
        ptt_stress::keep_reading(window, Clock::now() + milliseconds(100));
        if (c.what != change::profile_focus && window_events(0, release) > 0) fault("released while the user holds it");
        const size_t at_let_go = window.seen.size();
        physical(false);
        if (speech) {
            ptt_stress::keep_reading(window, Clock::now() + milliseconds(100));
            s.speaking = true;
            ptt_stress::keep_reading(window, Clock::now() + milliseconds(500));
            if (!down_now(c.button)) fault("the speech after the let-go is not sent");
            ptt_stress::keep_reading(window, Clock::now() + milliseconds(200));
            s.speaking = false;
        }
        ptt_stress::keep_reading(window, Clock::now() + milliseconds(ptt_stress::k_release_delay_ms + kSettleMs));
        if (down_now(c.button)) fault("left down after the let-go");
        const int again = window_events(at_let_go, press);
        if (again > (speech ? 1 : 0)) fault(std::to_string(again) + " presses after the let-go");

        // A tap with the recording window focused: down and up there, and nothing left down.
        const size_t at_tap = window.seen.size();
        physical(true);
        ptt_stress::keep_reading(window, Clock::now() + milliseconds(100));
        physical(false);
        ptt_stress::keep_reading(window, Clock::now() + milliseconds(ptt_stress::k_release_delay_ms + kSettleMs));
        if (down_now(c.button)) fault("left down after a tap");
        if (window_events(at_tap, press) != 1 || window_events(at_tap, release) < 1)
            fault("the tap did not reach the window as one press and its release");
        if (down_now(c.button)) {
            if (c.button) XTestFakeButtonEvent(window.dpy, code, False, CurrentTime);
            else XTestFakeKeyEvent(window.dpy, code, False, CurrentTime);
            XSync(window.dpy, False);
        }
        ::testing::AssertionResult undone = apply(s, false);
        if (!undone) fault(std::string("undo: ") + undone.message());
        if (faults.empty()) return "";
        return faults + " (" + window.text() + ")";
    }

    // One round of a rebind: the user presses the key (or button), new settings bind its groups
    // (of two, the first) to F9 while it is held, speech after that or none, then the user lets
    // go, and the change is undone. Nothing may press F9 but the speech (in the modes that send
    // speech: once, and up again after it), nothing may let the held key up before the user does,
    // and the user's release must reach the window once. "" when every rule held, else what broke.
    std::string rebind_round(running& s, bool speech) {
        const change_case& c = s.c;
        const unsigned code = c.button ? ptt_stress::k_button : f8, f9 = XKeysymToKeycode(window.dpy, XK_F9);
        const int press = c.button ? ButtonPress : KeyPress, release = c.button ? ButtonRelease : KeyRelease;
        auto physical = [&](bool down) { HeldKeySettingsChange::physical(c.button, down); };
        std::string faults;
        auto fault = [&](const std::string& what) { faults += (faults.empty() ? "" : "; ") + what; };
        const bool sends_speech = c.to != kManual;

        window.take_focus();
        const std::string pressed = user_presses(s);
        if (!pressed.empty()) return pressed;
        ::testing::AssertionResult applied = apply(s, true);
        if (!applied) return applied.message();
        if (speech) {
            s.speaking = true;
            ptt_stress::keep_reading(window, Clock::now() + milliseconds(500));
            if (sends_speech && !window.keycode_down(f9)) fault("the speech after the change is not sent");
            s.speaking = false;
        }
        ptt_stress::keep_reading(window, Clock::now() + milliseconds(ptt_stress::k_release_delay_ms + kSettleMs));
        const int f9_presses = window_events_of(0, f9, false, KeyPress);
        if (f9_presses != (speech && sends_speech ? 1 : 0)) fault(std::to_string(f9_presses) + " presses of F9 while held");
        if (window.keycode_down(f9)) fault("F9 down while the user holds the old key");
        if (window_events_of(0, code, c.button, release) > 0) fault("released while the user holds it");
        if (!down_now(c.button)) fault("the key the user holds is up");

        const size_t at_let_go = window.seen.size();
        physical(false);
        ptt_stress::keep_reading(window, Clock::now() + milliseconds(ptt_stress::k_release_delay_ms + kSettleMs));
        // From the user's release on, in the server's order (X's repeats of the held key come
        // before it).
        size_t released_at = at_let_go;
        while (released_at < window.seen.size() &&
               !(window.seen[released_at].physical && window.seen[released_at].code == code &&
                 window.seen[released_at].type == release))
            released_at++;
        const int releases = window_events_of(at_let_go, code, c.button, release);
        if (releases != 1) fault("the let-go reached the window as " + std::to_string(releases) + " releases");
        if (window_events_of(released_at, code, c.button, press) > 0) fault("pressed again after the let-go");
        if (window_events_of(at_let_go, f9, false, KeyPress) > 0) fault("F9 pressed after the let-go");
        if (down_now(c.button) || window.keycode_down(f9)) fault("left down after the let-go");
        if (window.keycode_down(f9)) window.synthetic_key(f9, false);
        ::testing::AssertionResult undone = apply(s, false);
        if (!undone) fault(std::string("undo: ") + undone.message());
        if (faults.empty()) return "";
        return faults + " (" + window.text() + ")";
    }

    // Every round of a case, one and two groups, without and with speech; the faults counted.
    void run_case(const change_case& c, int rounds, std::vector<int> group_counts = {1, 2}) {
        for (int groups : group_counts) {
            SCOPED_TRACE(std::to_string(groups) + " groups");
            running s(c, groups);
            ASSERT_TRUE(start(s)) << s.p.log();
            for (bool speech : {false, true}) {
                int faults = 0;
                std::string first;
                for (int i = 0; i < rounds; i++) {
                    std::string f = c.what == change::rebind ? rebind_round(s, speech) : round(s, speech);
                    if (f.empty()) continue;
                    if (faults++ == 0) first = f;
                }
                EXPECT_EQ(faults, 0) << c.name << ", " << groups << " groups" << (speech ? ", speech" : "") << ": "
                                     << faults << " of " << rounds << " rounds; the first: " << first;
            }
            kill(s.r->pid, SIGTERM);
            EXPECT_TRUE(s.r->wait_end());
        }
    }
};

// The sanitizer build, several times slower, makes one round of each.
#ifdef __SANITIZE_ADDRESS__
constexpr int kRounds = 1;
#else
constexpr int kRounds = 2;
#endif

TEST_F(HeldKeySettingsChange, AModeSwitchOverIpc) {
    run_case({"mode switch MANUAL to AUTOMATIC", change::mode_ipc, kManual, kAutomatic, false}, kRounds);
}

TEST_F(HeldKeySettingsChange, AProfileSwitchByRequest) {
    run_case({"profile switch MANUAL to AUTOMATIC", change::profile_request, kManual, kAutomatic, false}, kRounds);
    run_case({"profile switch AUTOMATIC to AUTOMATIC", change::profile_request, kAutomatic, kAutomatic, false}, kRounds);
}

TEST_F(HeldKeySettingsChange, AProfileSwitchByTheFocus) {
    run_case({"profile switch by the focus, AUTOMATIC to AUTOMATIC", change::profile_focus, kAutomatic, kAutomatic,
              false},
             kRounds);
}

TEST_F(HeldKeySettingsChange, AnEditOfTheKeyList) {
    run_case({"key list edit", change::key_list, kAutomatic, kAutomatic, false}, kRounds);
}

// A group's key bound to F9 while the user holds it (the engine once pressed F9 for the release
// delay of the user's hold, with nobody speaking).
TEST_F(HeldKeySettingsChange, AKeyReboundWhileHeld) {
    for (uint32_t mode : {kAutomatic, kTap, kManual}) {
        const std::string name = std::string("rebind to F9, ") + ptt_stress::mode_name(mode);
        run_case({name.c_str(), change::rebind, mode, mode, false}, kRounds);
    }
    run_case({"rebind to F9 of the first of two groups, AUTOMATIC", change::rebind, kAutomatic, kAutomatic, false, true},
             kRounds, {2});
}

TEST_F(HeldKeySettingsChange, AButtonReboundWhileHeld) {
    for (uint32_t mode : {kAutomatic, kTap, kManual}) {
        const std::string name = std::string("rebind of the middle button to F9, ") + ptt_stress::mode_name(mode);
        run_case({name.c_str(), change::rebind, mode, mode, true}, kRounds, {1, 2});
    }
}

TEST_F(HeldKeySettingsChange, AModeSwitchWhileAButtonIsHeld) {
    run_case({"mode switch MANUAL to AUTOMATIC, the middle button", change::mode_ipc, kManual, kAutomatic, true},
             kRounds);
}

}  // namespace
