// The push-to-talk key as the user meets it, over many presses: the real program, its
// push-to-talk key (F8) or button (middle) pressed and released on the "Xvfb keyboard" / "Xvfb
// mouse", and a focused window that records what reaches it beside the "Xvfb" devices' own
// transitions (so that it knows, in the server's order, when the user let go). X's key repeat
// stays on, as a desktop has it. One table of phases (`phases`) varies the mode, the key or the
// button, one key group or two on the same key, a tone in the microphone around the press (the
// user lets go in mid-speech), the program's start or stop while the user holds the key or
// just after the let-go, inside the release delay; the X server dropping the connection the
// program's keys go out on (and only that one) in silence before the press, or after the let-go
// while speech holds the key; a sound server stopped for a while in mid-speech after the let-go,
// with the meter type and a reader of levels (an IPC client that asked for them) of the phase;
// a profile switch or a settings change while the user holds a key bound in two groups; the key
// rebound to F9 while the user holds it (F9 must never be pressed then); the meter type changed
// while speech holds the key after the let-go (its coming up then is speech lost), and in an
// open-microphone mode while the user talks after the let-go, with a recorder on the microphone
// (which must hear nothing of it); and the X server dropping the connection the program grabs the
// key on (and only that one) while the user holds it, with speech across the let-go (the engine
// must hear of the let-go).
//
// Every press must reach the window as one press and, not before the user let go, one release
// (MANUAL: at once; AUTOMATIC and TAP_PTT: when the engine lets go at the end of its release
// delay, tap window or the speech). A press that breaks a rule counts as one fault:
// - the key released at the window while the user holds it;
// - a press after the let-go (a second click, a flap); one is allowed where the engine still has
//   something to send after a release it could not hold back (a button's): speech, or in TAP_PTT
//   the tap window the click opens (the button let go with the user and pressed again), but
// - speech lost: the key up during speech more than k_speech_gap_ms after the let-go (or, where
//   the sound server stopped, while it was stopped and up to k_speech_gap_ms after it went on:
//   no sound data is silence);
// - a repeat (a press while the key is down) after the let-go, while the program holds the key
//   (during the user's own hold X may repeat it);
// - a press after the program was asked to stop;
// - nothing at the window; a key left down at the end;
// - started while the user holds the key: the group never became active (the hold counts).
// Before each press the pointer must be over the window, the window focused and no other client
// grabbing the keyboard or pointer (an open menu swallows every press); what is not is put back,
// or the phase fails saying why. X's key repeat must be on before each phase and after the run
// (a program that turned it off and did not put it back is a fault).
//
// Optionally with busy processes beside the program. The caller decides about real-time
// priority (ptt_stress::drop_realtime_right: the program's threads then run at normal priority,
// as an ordinary user's do).
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/capability.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/ipc_proto.h"
#include "tests/support/busy_load.h"
#include "tests/support/grab_connection.h"
#include "tests/support/mic_feeder.h"
#include "tests/support/mic_recorder.h"
#include "tests/support/monitor_rig.h"
#include "tests/support/program.h"
#include "tests/support/synthetic_connection.h"
// Xlib after the project's headers.
#include "tests/support/test_window.h"
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/keysym.h>

namespace ptt_stress {

using Clock = std::chrono::steady_clock;
using ms = std::chrono::milliseconds;

constexpr uint32_t k_release_delay_ms = 150;
constexpr uint32_t k_tap_window_ms = 300;
constexpr int k_speech_gap_ms = 400;  // how long the key may be up after a let-go in mid-speech
constexpr uint32_t VK_F8 = 0x77, VK_MBUTTON = 0x04;
constexpr unsigned k_button = 2;  // the middle button

// What happens to the program around each press of a phase.
enum class life {
    runs,        // started before the phase's first press, stopped after its last
    start_held,  // started while the user holds the key
    term_held,   // SIGTERM while the user holds the key
    kill_held,   // SIGKILL while the user holds the key
    term_after,  // SIGTERM after the let-go, while the engine still holds the key
    output_lost_silent,  // the synthetic-input connection dropped before the press, in silence
    output_lost_held,    // the same after the let-go, while speech holds the key
    // Runs through the phase; while the user holds the key, over IPC:
    switch_held,  // a switch to the other of two profiles alike
    edit_held,    // an edit of the key list (a push-to-mute key of the first group, on F9, added or taken away)
    rebind_held,  // the groups bound to F9 (and back to the key once the press is over)
    // Runs through the phase; after the let-go, over IPC, the meter type changed twice:
    meter_change_talking,  // while speech holds the key
    meter_change_muted,    // in an open-mic mode, while the user talks, a recorder on the microphone
    // Runs through the phase; in the middle of each hold the X server drops the connection the
    // program grabs the key on, and the program must place its grabs on a new one.
    grab_lost_held,
};

// The phases that drop the program's synthetic-input connection: the program runs through the
// phase (each press drops the connection it made after the last), and ends in order at its end.
inline bool drops_output(life around) { return around == life::output_lost_silent || around == life::output_lost_held; }

// Presses of one kind.
struct phase {
    uint32_t mode;
    bool button;
    int presses;  // how many in the short run (the test)
    int hold_min_ms, hold_max_ms;
    int groups = 1;       // key groups on the one key or button
    bool speech = false;  // a tone from around the press to well after the let-go
    life around = life::runs;
    int bench_presses = 0;  // how many in the heavy run (the bench)
    uint32_t meter_type = MORVANE_METER_TYPE_CAPTURE_API;
    bool level_reader = false;  // an IPC client asks for levels
    int server_pause_ms = 0;    // the sound server stops this long in mid-speech after the let-go
};

struct result {
    int presses = 0;
    int faults = 0;
    bool out_of_time = false;  // the deadline came before every press was made
    std::string report;        // the first faults, one per line
    std::string summary;       // faults and presses of each phase, one per line
};

inline long ms_since(Clock::time_point t) {
    return (long)std::chrono::duration_cast<ms>(Clock::now() - t).count();
}

// Neither this process nor anything it starts can take real-time scheduling from now on
// (root's right to it leaves this process and the bounding set; RLIMIT_RTPRIO is 0 for everyone
// else). False when real-time scheduling is still possible.
inline bool drop_realtime_right() {
    prctl(PR_CAPBSET_DROP, CAP_SYS_NICE, 0, 0, 0);
    // And this process's own threads started from now on.
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2] = {};
    if (syscall(SYS_capget, &header, caps) == 0) {
        const uint32_t nice = ~(1u << CAP_SYS_NICE);
        caps[0].effective &= nice;
        caps[0].permitted &= nice;
        caps[0].inheritable &= nice;
        syscall(SYS_capset, &header, caps);
    }
    rlimit none = {0, 0};
    setrlimit(RLIMIT_RTPRIO, &none);
    // A program started from now on, as the program under test is.
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, 2);
        char* argv[] = {const_cast<char*>("chrt"), const_cast<char*>("-f"), const_cast<char*>("1"),
                        const_cast<char*>("/bin/true"), nullptr};
        execvp("chrt", argv);
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

using ::busy_load;

inline const char* mode_name(uint32_t mode) {
    static const char* const names[] = {"AUTOMATIC", "TAP_PTT", "MANUAL", "TAP_OPEN_MIC_TO_PTT", "MANUAL_OPEN_MIC_TO_PTT"};
    return mode < 5 ? names[mode] : "?";
}

inline std::string phase_name(const phase& ph) {
    static const char* const lives[] = {"", ", started while held", ", SIGTERM while held", ", SIGKILL while held",
                                        ", SIGTERM after the let-go", ", output connection lost in silence",
                                        ", output connection lost while held", ", profile switch while held",
                                        ", settings change while held", ", rebound to F9 while held",
                                        ", meter type changed while talking", ", meter type changed while muted",
                                        ", grab connection lost while held"};
    return std::string(mode_name(ph.mode)) + (ph.button ? " button" : " key") +
           (ph.groups > 1 ? ", " + std::to_string(ph.groups) + " groups on it" : "") + (ph.speech ? ", speech" : "") +
           lives[(int)ph.around] + (ph.meter_type == MORVANE_METER_TYPE_PEAK_VALUE_API ? ", peak meter" : "") +
           (ph.level_reader ? ", a level reader" : "") +
           (ph.server_pause_ms ? ", sound server stopped " + std::to_string(ph.server_pause_ms) + " ms" : "");
}

// The heavy and the short run, one table: MANUAL holds of 50-700 ms, AUTOMATIC and TAP_PTT
// presses of the key and the button on a silent microphone; the same with speech; one key
// shared by two groups; the program started or stopped while the user holds the key, or
// stopped inside the release delay; the sound server stopped in mid-speech, with the peak meter
// and a reader of levels; a profile switch or a settings change while the user holds a key shared
// by two groups; the key rebound to F9 while held (one group and two); the meter type changed
// while speech holds the key, and in MANUAL_OPEN_MIC_TO_PTT while muted with a recorder on the
// microphone. The sanitizer build, several times slower, makes half of the short run's presses.
inline std::vector<phase> phases(bool heavy, double scale = 1.0) {
    constexpr uint32_t A = MORVANE_ACTIVATION_MODE_AUTOMATIC, T = MORVANE_ACTIVATION_MODE_TAP_PTT,
                       M = MORVANE_ACTIVATION_MODE_MANUAL;
    using enum life;
    static const phase table[] = {
        // mode, button, presses (test), hold (ms), groups, speech, around, presses (bench)[, meter type,
        // level reader, server stopped (ms)]
        {M, false, 20, 50, 700, 1, false, runs, 300},
        {A, false, 8, 50, 400, 1, false, runs, 100},
        {T, false, 8, 50, 250, 1, false, runs, 100},
        {M, true, 8, 50, 400, 1, false, runs, 100},
        {A, true, 8, 50, 400, 1, false, runs, 100},
        {T, true, 8, 50, 250, 1, false, runs, 100},
        {A, false, 1, 100, 500, 1, true, runs, 50},
        {T, false, 1, 100, 500, 1, true, runs, 50},
        {A, true, 1, 100, 500, 1, true, runs, 50},
        {T, true, 1, 100, 500, 1, true, runs, 50},
        {M, false, 1, 50, 400, 2, false, runs, 50},
        {A, false, 1, 50, 400, 2, false, runs, 50},
        {T, false, 1, 50, 250, 2, false, runs, 50},
        {T, true, 1, 50, 250, 2, false, runs, 50},
        {A, true, 1, 100, 500, 2, true, runs, 50},
        {M, false, 1, 600, 1000, 1, false, start_held, 20},
        {A, false, 1, 600, 1000, 1, false, start_held, 20},
        {M, true, 1, 600, 1000, 1, false, start_held, 20},
        {M, false, 1, 600, 1000, 1, false, term_held, 20},
        {A, false, 1, 600, 1000, 1, false, term_held, 20},
        {A, true, 1, 600, 1000, 1, false, term_held, 20},
        {M, false, 1, 600, 1000, 1, false, kill_held, 20},
        {A, false, 1, 600, 1000, 1, false, kill_held, 20},
        {A, true, 1, 600, 1000, 1, false, kill_held, 20},
        {A, false, 1, 50, 300, 1, false, term_after, 20},
        {T, false, 1, 50, 200, 1, false, term_after, 20},
        {A, true, 1, 50, 300, 1, false, term_after, 20},
        {T, true, 1, 50, 200, 1, false, term_after, 20},
        {A, false, 1, 100, 500, 1, true, output_lost_silent, 30},
        {A, false, 1, 100, 500, 1, true, output_lost_held, 30},
        {A, false, 2, 100, 400, 1, true, runs, 30, MORVANE_METER_TYPE_PEAK_VALUE_API, true, 600},
        {A, false, 2, 300, 700, 2, false, switch_held, 30},
        {A, false, 2, 300, 700, 2, false, edit_held, 30},
        {A, true, 1, 300, 700, 2, true, switch_held, 20},
        {A, false, 2, 300, 700, 1, false, rebind_held, 30},
        {A, false, 1, 300, 700, 2, false, rebind_held, 30},
        {A, false, 2, 100, 500, 1, true, meter_change_talking, 30},
        {MORVANE_ACTIVATION_MODE_MANUAL_OPEN_MIC_TO_PTT, false, 2, 100, 300, 1, false, meter_change_muted, 30},
        {A, false, 2, 400, 800, 1, true, grab_lost_held, 30},
        {T, false, 2, 400, 800, 1, true, grab_lost_held, 30},
    };
#ifdef __SANITIZE_ADDRESS__
    if (!heavy) scale *= 0.5;
#endif
    std::vector<phase> out;
    for (phase ph : table) {
        ph.presses = std::max(1, (int)std::lround((heavy ? ph.bench_presses : ph.presses) * scale));
        out.push_back(ph);
    }
    return out;
}

// The program's settings: a microphone ("vmic", the harness's), one key group on F8 or the
// middle button in the mode (or more groups on the same one), no first-time setup.
inline void write_settings(const program::installed& p, const phase& ph) {
    Profile prof = mic_profile(ph.mode);
    xfree(prof.ps->device_uuid);
    prof.ps->device_uuid = xstrdup("vmic");
    prof.ps->threshold = 0.1;
    prof.ps->release_delay_ms = k_release_delay_ms;
    prof.ps->meter_type = (morvane_meter_type_t)ph.meter_type;
    prof.ps->activation_window_enabled = true;
    prof.ps->activation_window_ms = k_tap_window_ms;
    for (int g = 0; g < ph.groups; g++) append_push_to_talk_key(prof.ps, 10 + g, ph.button ? VK_MBUTTON : VK_F8);
    settings_v3_set_ipc_addr(prof.s.get(), p.ipc_addr.c_str());
    prof.s->stats.launch_count = 1;
    if (ph.around == life::switch_held) append_profile_copy(prof.s.get());  // to switch to and back
    settings_v3_save(prof.s.get(), p.settings_path().c_str());
}

inline const std::vector<char>& tone() { return tone_pcm(); }

// A phase whose settings change over IPC while the user holds the key.
inline bool changes_while_held(const phase& ph) { return ph.around == life::switch_held || ph.around == life::edit_held; }
// A phase whose settings change over IPC around each press (the program runs through it).
inline bool changes_over_ipc(const phase& ph) {
    return changes_while_held(ph) || ph.around == life::rebind_held || ph.around == life::meter_change_talking ||
           ph.around == life::meter_change_muted;
}

// The program of one phase: a copy of it, started and stopped as the phase wants.
struct stage {
    const phase& ph;
    program::installed p;
    std::unique_ptr<program::run> r;
    std::unique_ptr<program::ipc_peer> reader;  // the phase's reader of levels
    program::ipc_peer peer;                     // the changes' client (changes_while_held)
    settings_ptr settings;                      // as written, then as changed
    stage(const char* path, const phase& ph_, const program::run_as* as = nullptr) : ph(ph_), p(path) {
        p.as = as;
        write_settings(p, ph);
        settings = program::read_settings(p.settings_path());
    }
    // Starts it (a log of its own) and waits for its grab or hooks; false, saying why, when they
    // did not come.
    bool start(std::string* why) {
        std::error_code ec;
        std::filesystem::remove(p.log_path(), ec);
        r = std::make_unique<program::run>(p, std::vector<std::string>{"--minimized"});  // no window to take the focus
        const bool grabbed_key =
            !ph.button && (ph.mode == MORVANE_ACTIVATION_MODE_AUTOMATIC || ph.mode == MORVANE_ACTIVATION_MODE_TAP_PTT);
        const std::string grabs = "grabs in place: ";
        if (!program::wait_for([&] {
                const std::string log = p.log();
                const size_t at = log.rfind(grabs);
                return grabbed_key ? at != std::string::npos && log[at + grabs.size()] != '0'
                                   : log.find("mouse hooked") != std::string::npos;
            })) {
            *why = "program not ready:\n" + p.log();
            return false;
        }
        if (ph.level_reader) {
            reader = std::make_unique<program::ipc_peer>();
            if (!reader->connect(p.ipc_addr)) {
                *why = "no reader of levels: the program does not answer\n";
                return false;
            }
            reader->send(ipc_client_hello(50, "levels"));
        }
        if (changes_over_ipc(ph)) {
            if (!settings || !peer.connect(p.ipc_addr)) {
                *why = "no IPC connection to the program\n";
                return false;
            }
            peer.send(ipc_client_hello(0, "ptt stress"));
        }
        std::this_thread::sleep_for(ms(300));
        return true;
    }
    // The change of a changes_while_held phase, sent now; reads the window until the engine and
    // the hooks have it. False when they did not within 2 s.
    bool change(test_window& w) {
        const std::string before = p.log();
        morvane_ipc_message_t msg = MORVANE_IPC_MESSAGE_INIT_ZERO;
        if (ph.around == life::switch_held) {
            // To the profile that is not current, as far as this client knows.
            settings->profile = settings->profile == 0 ? 1 : 0;
            msg.which_message = MORVANE_IPC_MESSAGE_REQUEST_SWITCH_PROFILE_TAG;
            memcpy(msg.message.request_switch_profile.profile_id, settings->profiles[settings->profile].id, 16);
        } else {
            morvane_profile_settings_t* ps = &settings->profiles[0].settings;
            const morvane_key_t& last = ps->keys[ps->keys_count - 1];
            if (last.which_variant == MORVANE_KEY_KEY_PUSH_TO_MUTE_TAG) {
                ps->keys_count--;
            } else {
                morvane_key_t k = MORVANE_KEY_INIT_ZERO;
                k.which_variant = MORVANE_KEY_KEY_PUSH_TO_MUTE_TAG;
                k.variant.key_push_to_mute.key_group_id = 10;
                k.variant.key_push_to_mute.has_key = true;
                hotkey_v3_add(&k.variant.key_push_to_mute.key, 0x78);  // F9
                morvane_keys_append(ps, &k);
            }
            msg.which_message = MORVANE_IPC_MESSAGE_REQUEST_UPDATE_SETTINGS_TAG;
            msg.message.request_update_settings.has_settings = true;
            msg.message.request_update_settings.settings = *settings;
        }
        peer.send(msg);
        return applied(w, before, {"set external device:", "[on_configure_settings] settings"});
    }
    // Whether each of the log lines came once more than in `before` within 2 s, reading the window
    // meanwhile.
    bool applied(test_window& w, const std::string& before, const std::vector<std::string>& lines) {
        auto count = [](const std::string& log, const std::string& text) {
            size_t n = 0;
            for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) n++;
            return n;
        };
        const auto end = Clock::now() + ms(2000);
        while (Clock::now() < end) {
            const std::string log = p.log();
            bool all = true;
            for (const std::string& line : lines) all = all && count(log, line) > count(before, line);
            if (all) return true;
            w.drain();
            std::this_thread::sleep_for(ms(5));
        }
        return false;
    }
    // The settings as this client has them now, sent.
    void send_settings() {
        morvane_ipc_message_t msg = MORVANE_IPC_MESSAGE_INIT_ZERO;
        msg.which_message = MORVANE_IPC_MESSAGE_REQUEST_UPDATE_SETTINGS_TAG;
        msg.message.request_update_settings.has_settings = true;
        msg.message.request_update_settings.settings = *settings;
        peer.send(msg);
    }
    // rebind_held: every group bound to F9 (to_f9) or back to the phase's key or button; false
    // when the engine and the hooks (and, where the key is grabbed, its grabs) did not have it
    // within 2 s.
    bool rebind(test_window& w, bool to_f9) {
        const std::string before = p.log();
        morvane_profile_settings_t* ps = &settings->profiles[0].settings;
        for (pb_size_t i = 0; i < ps->keys_count; i++) {
            if (ps->keys[i].which_variant != MORVANE_KEY_KEY_PUSH_TO_TALK_TAG) continue;
            morvane_hotkey_t& k = ps->keys[i].variant.key_push_to_talk.key;
            k = morvane_hotkey_t{};
            hotkey_v3_add(&k, to_f9 ? 0x78 : ph.button ? VK_MBUTTON : VK_F8);
        }
        send_settings();
        std::vector<std::string> lines = {"set external device:", "[on_configure_settings] settings"};
        if (ph.mode == MORVANE_ACTIVATION_MODE_AUTOMATIC || ph.mode == MORVANE_ACTIVATION_MODE_TAP_PTT)
            lines.push_back("grabs in place");
        return applied(w, before, lines);
    }
    // meter_change_*: the other meter type; false when the engine did not have it within 2 s.
    bool change_meter_type(test_window& w) {
        const std::string before = p.log();
        morvane_profile_settings_t* ps = &settings->profiles[0].settings;
        ps->meter_type = ps->meter_type == MORVANE_METER_TYPE_CAPTURE_API ? MORVANE_METER_TYPE_PEAK_VALUE_API
                                                                          : MORVANE_METER_TYPE_CAPTURE_API;
        send_settings();
        return applied(w, before, {"meter type changed, recreate meter"});
    }
    // Sends the signal and waits for the end; false when it did not end.
    bool stop(int sig) {
        reader.reset();
        if (!r || r->pid <= 0) return true;
        kill(r->pid, sig);
        const bool ended = r->wait_end();
        exit_code = r->exit_code;
        r.reset();
        return ended;
    }
    int exit_code = -1;  // of the last stop
    // The synthetic-input connections the program named when one was last dropped, and the drops.
    size_t output_named_at_drop = 0;
    int output_drops = 0;
};

inline bool button_down(test_window& w) {
    Window root, child;
    int rx, ry, wx, wy;
    unsigned mask = 0;
    XQueryPointer(w.dpy, DefaultRootWindow(w.dpy), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return (mask & Button2Mask) != 0;
}

// Reads the window until `until`, so that each event's time is when it came.
inline void keep_reading(test_window& w, Clock::time_point until) {
    while (Clock::now() < until) {
        w.drain();
        std::this_thread::sleep_for(ms(2));
    }
    w.drain();
}

// Waits until the key or button is up and nothing new reached the window for quiet_ms (bounded).
inline void settle(test_window& w, bool button, unsigned keycode, int quiet_ms, int bound_ms) {
    auto end = Clock::now() + ms(bound_ms);
    size_t seen = w.seen.size();
    auto last_change = Clock::now();
    while (Clock::now() < end) {
        XSync(w.dpy, False);
        w.drain();
        bool down = button ? button_down(w) : w.keycode_down(keycode);
        if (w.seen.size() != seen || down) {
            seen = w.seen.size();
            last_change = Clock::now();
        } else if (Clock::now() - last_change >= ms(quiet_ms)) {
            return;
        }
        std::this_thread::sleep_for(ms(5));
    }
}

// The deepest window under the pointer.
inline Window window_under_pointer(Display* dpy) {
    Window at = DefaultRootWindow(dpy);
    for (int depth = 0; depth < 16; depth++) {
        Window root = 0, child = 0;
        int rx, ry, wx, wy;
        unsigned mask = 0;
        if (!XQueryPointer(dpy, at, &root, &child, &rx, &ry, &wx, &wy, &mask) || !child) break;
        at = child;
    }
    return at;
}

// What keeps the user's input from the window, "" when nothing does: the pointer elsewhere, the
// focus or the window manager's active window elsewhere, another client grabbing the keyboard
// or the pointer (as an open menu does).
inline std::string input_trouble(test_window& w) {
    std::string t;
    char hex[64];
    Window under = window_under_pointer(w.dpy);
    if (under != w.win) snprintf(hex, sizeof hex, "the pointer is over 0x%lx; ", under), t += hex;
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(w.dpy, &focus, &revert);
    if (focus != w.win) snprintf(hex, sizeof hex, "the focus is on 0x%lx; ", focus), t += hex;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(w.dpy, DefaultRootWindow(w.dpy), XInternAtom(w.dpy, "_NET_ACTIVE_WINDOW", False), 0, 1,
                           False, XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
        data && count == 1 && format == 32) {
        Window active = *reinterpret_cast<Window*>(data);
        if (active && active != w.win) snprintf(hex, sizeof hex, "the active window is 0x%lx; ", active), t += hex;
    }
    if (data) XFree(data);
    if (XGrabKeyboard(w.dpy, w.win, False, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess)
        XUngrabKeyboard(w.dpy, CurrentTime);
    else
        t += "another client grabs the keyboard; ";
    if (XGrabPointer(w.dpy, w.win, False, 0, GrabModeAsync, GrabModeAsync, None, None, CurrentTime) == GrabSuccess)
        XUngrabPointer(w.dpy, CurrentTime);
    else
        t += "another client grabs the pointer; ";
    XSync(w.dpy, False);
    return t;
}

// The user's input reaches the window, put back when it did not (Escape closes a menu, as a
// user would close it); false, saying why, when it cannot be put back within the bound the
// harness gives a wait on its servers (the window manager closes its menu).
inline bool input_reaches_window(test_window& w, std::string* why) {
    std::string t = input_trouble(w);
    if (t.empty()) return true;
    fprintf(stderr, "ptt_stress: %s--> put back\n", t.c_str());
    const unsigned escape = XKeysymToKeycode(w.dpy, XK_Escape);
    const int tries = desktop_server_wait_ms() / 40;
    for (int i = 0; i < tries && !t.empty(); i++) {
        if (i % 5 == 0) {
            w.physical_key(escape, true);
            w.physical_key(escape, false);
        }
        XRaiseWindow(w.dpy, w.win);
        XWarpPointer(w.dpy, None, w.win, 0, 0, 0, 0, 150, 150);
        XSetInputFocus(w.dpy, w.win, RevertToParent, CurrentTime);
        XSync(w.dpy, False);
        std::this_thread::sleep_for(ms(40));
        t = input_trouble(w);
    }
    w.drain();
    w.seen.clear();
    if (t.empty()) return true;
    *why = "the recording window does not get the user's input (" + t.substr(0, t.size() - 2) +
           "): nothing pressed would reach it\n";
    return false;
}

// X's key repeat is on, for the key too, as a desktop has it by default; "" when it is, else
// what was off (then put back on).
inline std::string key_repeat_trouble(test_window& w, unsigned keycode) {
    XKeyboardState ks;
    XGetKeyboardControl(w.dpy, &ks);
    const bool all = ks.global_auto_repeat == AutoRepeatModeOn, key = (ks.auto_repeats[keycode / 8] >> (keycode % 8)) & 1;
    if (all && key) return "";
    XAutoRepeatOn(w.dpy);
    XKeyboardControl on = {};
    on.key = (int)keycode;
    on.auto_repeat_mode = AutoRepeatModeOn;
    XChangeKeyboardControl(w.dpy, KBKey | KBAutoRepeatMode, &on);
    XSync(w.dpy, False);
    return all ? "X's key repeat was off for the key\n" : "X's key repeat was off\n";
}

// When the user pressed, let go, the program was asked to stop, the sound server was stopped and
// went on, and the tone ended.
struct marks {
    Clock::time_point pressed, let_go, stop = Clock::time_point::max(), tone_off = Clock::time_point::min();
    Clock::time_point server_stopped = Clock::time_point::max(), server_on = Clock::time_point::max();
};

inline std::string ms_after(Clock::time_point from, Clock::time_point t) {
    return "@+" + std::to_string((long)std::chrono::duration_cast<ms>(t - from).count());
}

// What the window saw of one press, in its own words, with times from the physical press.
inline std::string describe(const std::vector<test_window_event>& seen, Clock::time_point pressed,
                            Clock::time_point released) {
    std::string s;
    for (const test_window_event& e : seen) {
        if (e.physical) continue;
        const char* t = e.type == KeyPress || e.type == ButtonPress ? "press" : "release";
        s += (s.empty() ? "" : ", ") + std::string(t) + " " + ms_after(pressed, e.at);
    }
    return s + " (let go " + ms_after(pressed, released) + ")";
}

// A press after the let-go is allowed where the engine still has something to send after a
// release it could not hold back: speech, or with a button the tap window the click opens.
inline bool second_press_allowed(const phase& ph) {
    return ph.speech || (ph.button && ph.mode == MORVANE_ACTIVATION_MODE_TAP_PTT);
}

// The rules (at the top) over what one press brought to the window: "" when it kept them all,
// else the broken ones.
inline std::string judge(const std::vector<test_window_event>& seen, const phase& ph, unsigned code, const marks& m) {
    const int press = ph.button ? ButtonPress : KeyPress, release = ph.button ? ButtonRelease : KeyRelease;
    std::string f;
    auto fault = [&](const std::string& what) {
        if (f.find(what) == std::string::npos) f += (f.empty() ? "" : "; ") + what;
    };
    // Speech is lost when the key is up at the window inside [let-go + gap, tone off], but while
    // the sound server was stopped and for the gap after it went on.
    const Clock::time_point never = Clock::time_point::max();
    const Clock::time_point resumed = m.server_on == never ? never : m.server_on + ms(k_speech_gap_ms);
    auto up_inside = [](Clock::time_point up, Clock::time_point down_again, Clock::time_point from,
                        Clock::time_point to) { return std::max(up, from) < std::min(down_again, to); };
    auto lost = [&](Clock::time_point up, Clock::time_point down_again) {
        return ph.speech &&
               (up_inside(up, down_again, m.let_go + ms(k_speech_gap_ms), std::min(m.tone_off, m.server_stopped)) ||
                up_inside(up, down_again, resumed, m.tone_off));
    };
    bool down = false, let_go = false;
    int presses = 0;
    Clock::time_point up_since;
    for (const test_window_event& e : seen) {
        if (e.code != code || (e.type != press && e.type != release)) continue;
        if (e.physical) {
            let_go = let_go || e.type == release;
        } else if (e.type == press) {
            if (down) {
                if (let_go) fault("a repeat while the program holds the key");
                continue;
            }
            if (e.at >= m.stop) fault("a press after the stop request");
            if (++presses > 1 && lost(up_since, e.at)) fault("speech lost");
            down = true;
        } else if (!down) {
            fault("a release without a press");
        } else {
            if (!let_go) fault("released while the user holds it");
            down = false;
            up_since = e.at;
        }
    }
    if (presses == 0) fault("nothing reached the window");
    else if (!down && lost(up_since, Clock::time_point::max())) fault("speech lost");
    if (presses > (second_press_allowed(ph) ? 2 : 1)) fault(std::to_string(presses) + " presses (flap or second click)");
    if (down) fault("left down");
    return f;
}

// The X server drops the connection the program named last for its synthetic input (a client
// kill), reading the window meanwhile; "" once the program named a new one, else why not.
inline std::string drop_output(test_window& w, stage* s) {
    const size_t named = synthetic_connection::count_named(s->p);
    if (named <= s->output_named_at_drop) return "; no new output connection since the last drop";
    s->output_named_at_drop = named;
    if (!synthetic_connection::kill(w.dpy, synthetic_connection::last_named(s->p)))
        return "; the server refused to drop the output connection";
    s->output_drops++;
    const auto end = Clock::now() + ms(3000);
    while (synthetic_connection::count_named(s->p) <= named) {
        if (Clock::now() > end) return "; the output connection was not made again";
        keep_reading(w, Clock::now() + ms(20));
    }
    return "";
}

inline size_t occurrences(const std::string& log, const std::string& text) {
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) n++;
    return n;
}

// The X server drops the connection the program grabs its keys on (the client of its 1x1 window
// with the grab-time property), reading the window meanwhile; "" once the program placed its
// grabs on a new one, else why not.
inline std::string drop_grab(test_window& w, const stage* s) {
    const std::string placed = "grabs in place: ";
    const size_t before = occurrences(s->p.log(), placed);
    if (!grab_connection::kill(w.dpy, grab_connection::window(w.dpy))) return "; the grab connection could not be dropped";
    const auto end = Clock::now() + ms(3000);
    while (occurrences(s->p.log(), placed) <= before || !grab_connection::window(w.dpy)) {
        if (Clock::now() > end) return "; the grabs were not placed on a new connection";
        keep_reading(w, Clock::now() + ms(20));
    }
    return "";
}

// After a phase that dropped the output connection: each drop logged once, the engine's key
// lines not piled up, an orderly end with code 0; "" when so.
inline std::string output_drops_trouble(const stage& s, int presses) {
    const std::string log = s.p.log();
    auto count = [&](const std::string& text) {
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) n++;
        return (int)n;
    };
    std::string t;
    const int losses = count("X connection of synthetic input lost");
    if (losses != s.output_drops)
        t += std::to_string(losses) + " losses logged for " + std::to_string(s.output_drops) + " drops; ";
    const int lines = count("active but key not down --> press") + count("inactive but key virtually down --> release");
    if (lines > 4 * presses) t += std::to_string(lines) + " key lines for " + std::to_string(presses) + " presses; ";
    if (s.exit_code != 0) t += "the end's exit code " + std::to_string(s.exit_code) + "; ";
    return t.empty() ? "" : t.substr(0, t.size() - 2) + "\n";
}

// One physical press and what the program does around it (s: the phase's program, when the
// press starts or stops it; speaking: the tone's switch), judged: "" when it kept the rules.
inline std::string one_press(test_window& w, const phase& ph, stage* s, std::atomic<bool>* speaking, unsigned keycode,
                             int hold_ms, int tone_lead_ms, int after_ms) {
    const unsigned code = ph.button ? k_button : keycode;
    auto physical = [&](bool down) {
        if (ph.button) w.physical_button(k_button, down);
        else w.physical_key(keycode, down);
    };
    std::string trouble;
    marks m;
    w.drain();
    w.seen.clear();
    const char* const engine_let_go = "is_ptt_key_down_physical: 1 --> 0";
    const size_t let_go_lines = ph.around == life::grab_lost_held ? occurrences(s->p.log(), engine_let_go) : 0;
    if (ph.around == life::output_lost_silent) trouble += drop_output(w, s);
    if (ph.speech && tone_lead_ms > 0) {
        *speaking = true;
        keep_reading(w, Clock::now() + ms(tone_lead_ms));
    }
    m.pressed = Clock::now();
    physical(true);
    if (ph.speech && tone_lead_ms <= 0) {
        keep_reading(w, m.pressed + ms(-tone_lead_ms));
        *speaking = true;
    }
    // The start or stop comes in the middle of the hold.
    keep_reading(w, m.pressed + ms(hold_ms / 2));
    if (ph.around == life::start_held && !s->start(&trouble)) trouble = "; " + trouble;
    if (changes_while_held(ph) && !s->change(w)) trouble += "; the change did not reach the program while held";
    if (ph.around == life::grab_lost_held) trouble += drop_grab(w, s);
    if (ph.around == life::rebind_held && !s->rebind(w, true)) trouble += "; the rebind did not reach the program while held";
    if (ph.around == life::term_held || ph.around == life::kill_held) {
        m.stop = Clock::now();
        if (!s->stop(ph.around == life::term_held ? SIGTERM : SIGKILL)) trouble += "; the program did not end";
    }
    keep_reading(w, Clock::now() + ms(hold_ms - hold_ms / 2));
    m.let_go = Clock::now();
    physical(false);
    if (ph.around == life::term_after) {
        keep_reading(w, m.let_go + ms(after_ms));
        m.stop = Clock::now();
        if (!s->stop(SIGTERM)) trouble += "; the program did not end";
    }
    if (ph.around == life::output_lost_held) {
        keep_reading(w, m.let_go + ms(100));
        trouble += drop_output(w, s);
    }
    if (ph.around == life::meter_change_talking || ph.around == life::meter_change_muted) {
        // After the let-go: in voice activity while speech holds the key, past the gap a release
        // the hooks could not hold back may leave (from then on the key up is speech lost); in an
        // open-mic mode once the microphone is muted again, the user talking, a recorder on the
        // microphone.
        std::unique_ptr<mic_recorder> recorder;
        if (ph.around == life::meter_change_muted) {
            keep_reading(w, m.let_go + ms(200));
            recorder = std::make_unique<mic_recorder>("vmic");
            const auto end = Clock::now() + ms(5000);
            while (!recorder->recording(0) && Clock::now() < end) keep_reading(w, Clock::now() + ms(10));
            *speaking = true;
        } else {
            keep_reading(w, m.let_go + ms(k_speech_gap_ms + 50));
        }
        for (int i = 0; i < 2; i++) {
            if (!s->change_meter_type(w)) trouble += "; the meter type change did not reach the program";
            keep_reading(w, Clock::now() + ms(100));
        }
        if (recorder) {
            *speaking = false;
            const std::vector<int16_t> heard = recorder->stop();
            const int sound = mic_recorder::sound_ms(heard);
            if (heard.size() < 16 * 50) trouble += "; the recorder got nothing";
            if (sound > 0) trouble += "; the recorder heard " + std::to_string(sound) + " ms of the user while muted";
        }
    }
    if (ph.server_pause_ms) {
        // In mid-speech, while the engine holds the key: no sound data for a while, then the
        // speech goes on.
        keep_reading(w, m.let_go + ms(150));
        const pid_t server = sound_server_pid();
        if (server <= 0 || kill(server, SIGSTOP) != 0) {
            trouble += "; no sound server to stop";
        } else {
            m.server_stopped = Clock::now();
            keep_reading(w, m.server_stopped + ms(ph.server_pause_ms));
            kill(server, SIGCONT);
            m.server_on = Clock::now();
        }
    }
    if (ph.speech) {
        keep_reading(w, (m.server_on == Clock::time_point::max() ? m.let_go : m.server_on) + ms(after_ms));
        *speaking = false;
        m.tone_off = Clock::now();
    }
    settle(w, ph.button, keycode, 120, 3000);
    // Whatever the window's stream says, the key must be up on the server too.
    const bool stuck = ph.button ? button_down(w) : w.keycode_down(keycode);
    if (stuck) {
        trouble += "; still down after 3 s";
        if (ph.button) XTestFakeButtonEvent(w.dpy, k_button, False, CurrentTime);
        else XTestFakeKeyEvent(w.dpy, keycode, False, CurrentTime);
        XSync(w.dpy, False);
    }
    if (ph.around == life::start_held && s->r && !s->p.wait_log("activity_state[0]: inactive --> active", 2000))
        trouble += "; the hold begun before the start did not make the group active";
    if (ph.around == life::grab_lost_held && occurrences(s->p.log(), engine_let_go) <= let_go_lines)
        trouble += "; the let-go never reached the engine";
    if (ph.around == life::rebind_held) {
        const unsigned f9 = XKeysymToKeycode(w.dpy, XK_F9);
        for (const test_window_event& e : w.seen) {
            if (!e.physical && e.code == f9 && e.type == KeyPress) {
                trouble += "; F9 pressed with nobody speaking";
                break;
            }
        }
        if (w.keycode_down(f9)) XTestFakeKeyEvent(w.dpy, f9, False, CurrentTime);
        if (!s->rebind(w, false)) trouble += "; the rebind back did not reach the program";
    }
    std::string f = judge(w.seen, ph, code, m) + trouble;
    if (f.empty()) return "";
    if (f.rfind("; ", 0) == 0) f.erase(0, 2);
    if (m.stop != Clock::time_point::max()) f += ", stop asked " + ms_after(m.pressed, m.stop);
    if (ph.speech) f += ", tone off " + ms_after(m.pressed, m.tone_off);
    return f + ": " + describe(w.seen, m.pressed, m.let_go);
}

// One press held hold_ms on a program the caller runs, by the same rules (window_press: a button
// in TAP_PTT, which the engine may press again for the tap window): true when it kept them;
// what says what the window saw.
inline bool one_press(test_window& w, bool button, unsigned keycode, int hold_ms, bool window_press, std::string* what) {
    w.watch_physical();
    const phase ph{window_press ? MORVANE_ACTIVATION_MODE_TAP_PTT : MORVANE_ACTIVATION_MODE_MANUAL, button, 1, hold_ms,
                   hold_ms};
    *what = one_press(w, ph, nullptr, nullptr, keycode, hold_ms, 0, 0);
    return what->empty();
}

// Runs the phases on the program, each on a fresh copy of it; checks before each press that
// the user's input reaches the window, and X's key repeat before each phase and at the end.
// Each phase's start, end and faults are also printed as they happen (standard error), so a run
// stopped from outside shows how far it got. No press is made after the deadline: the result
// then says it ran out of time.
// With `as`, the program runs as that user (expect_no_realtime: the log must say it has no
// real-time priority).
inline result run(const char* program_path, const std::vector<phase>& phases, test_window& w, unsigned seed,
                  bool expect_no_realtime = true, Clock::time_point deadline = Clock::time_point::max(),
                  const program::run_as* as = nullptr) {
    result out;
    std::mt19937 rng(seed);
    const unsigned keycode = XKeysymToKeycode(w.dpy, XK_F8);
    int supported = 0;
    XkbSetDetectableAutoRepeat(w.dpy, True, &supported);  // a repeat comes as a press without a release
    if (!w.watch_physical()) {
        out.faults++;
        out.report += "the window cannot follow the \"Xvfb\" devices\n";
        return out;
    }
    auto note = [&](const std::string& line) {
        out.faults++;
        fprintf(stderr, "ptt_stress: %s", line.c_str());
        if (out.faults <= 20) out.report += line;
    };
    std::atomic<bool> speaking{false};
    MicFeeder feeder(mic_fifo(), tone(), true, &speaking);
    for (const phase& ph : phases) {
        const std::string name = phase_name(ph);
        if (Clock::now() >= deadline) {
            out.out_of_time = true;
            out.report += "out of time before the " + name + " phase\n";
            break;
        }
        const auto phase_start = Clock::now();
        const int faults_before = out.faults, presses_before = out.presses;
        std::string why = key_repeat_trouble(w, keycode);
        if (!why.empty()) note(name + ", before the phase: " + why);
        stage s(program_path, ph, as);
        bool ready = true;
        // The tone starts up to 300 ms before the press or in its first half, and ends 300-600 ms
        // after the key must be down again (the key is down long enough to repeat); a stop after
        // the let-go comes while the engine still holds the key.
        std::uniform_int_distribution<int> hold(ph.hold_min_ms, ph.hold_max_ms), lead(-ph.hold_min_ms / 2, 300),
            after(ph.speech ? k_speech_gap_ms + 300 : 0,
                  ph.speech ? k_speech_gap_ms + 600 : ph.mode == MORVANE_ACTIVATION_MODE_TAP_PTT ? k_tap_window_ms - 20
                                                                                                 : k_release_delay_ms - 20);
        for (int i = 0; i < ph.presses && ready; i++) {
            if (Clock::now() >= deadline) {
                out.out_of_time = true;
                out.report += "out of time in the " + name + " phase after " + std::to_string(i) + " presses\n";
                break;
            }
            const bool per_press = ph.around != life::runs && !drops_output(ph.around) && !changes_over_ipc(ph) &&
                                   ph.around != life::grab_lost_held,
                       starts_first = ph.around != life::start_held;
            if ((per_press || i == 0) && starts_first) {
                ready = s.start(&why);
                // (Each thread's priority is asked for off its path and logged once the answer
                // came: waited for, not read at once.)
                if (ready && i == 0 && expect_no_realtime && !s.p.wait_log("real-time priority not granted"))
                    note(name + ": the program runs with real-time priority\n");
            }
            ready = ready && input_reaches_window(w, &why);
            if (!ready) {
                note(name + ": " + why);
                break;
            }
            out.presses++;
            const std::string f = one_press(w, ph, &s, &speaking, keycode, hold(rng), lead(rng), after(rng));
            if (!f.empty()) note(name + " press " + std::to_string(i) + ": " + f + "\n");
            if (per_press && !s.stop(SIGTERM)) note(name + ": the program did not end on SIGTERM\n");
        }
        const bool ended = s.stop(SIGTERM);
        if (drops_output(ph.around) && ended) {
            const std::string t = output_drops_trouble(s, out.presses - presses_before);
            if (!t.empty()) note(name + ": " + t);
        }
        fprintf(stderr, "ptt_stress: %s: %d faults in %d presses, %ld ms%s\n", name.c_str(), out.faults - faults_before,
                out.presses - presses_before, ms_since(phase_start), ended ? "" : ", program did not end on SIGTERM");
        out.summary += name + ": " + std::to_string(out.faults - faults_before) + " faults in " +
                       std::to_string(out.presses - presses_before) + " presses\n";
        if (out.out_of_time) break;
    }
    const std::string why = key_repeat_trouble(w, keycode);
    if (!why.empty()) note("after the run: " + why);
    return out;
}

}  // namespace ptt_stress
