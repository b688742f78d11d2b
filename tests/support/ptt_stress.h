// The push-to-talk key as the user meets it, over many presses: the real program on a silent
// microphone, its push-to-talk key (F8) or button (middle) pressed and released on the "Xvfb
// keyboard" / "Xvfb mouse", and a focused window that records what reaches it. Every physical
// press must show there exactly one press and one release, the release not before the user let
// go (MANUAL: at once; AUTOMATIC and TAP_PTT: a key's release is held back until the engine lets
// go at the end of its release delay or tap window). A button's release is not held back: in
// TAP_PTT the click opens the tap window, which the engine then holds with a press of its own
// after the user's release (one press and one release more, both after the let-go). Anything else
// is a fault: the key released while the user holds it, a release-press pair inside a hold (a
// double tap), a second click in silence, a key left down.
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

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/busy_load.h"
#include "tests/support/mic_feeder.h"
#include "tests/support/monitor_rig.h"
#include "tests/support/program.h"
// Xlib after the project's headers.
#include "tests/support/test_window.h"
#include <X11/keysym.h>

namespace ptt_stress {

using Clock = std::chrono::steady_clock;

constexpr uint32_t k_release_delay_ms = 150;
constexpr uint32_t k_tap_window_ms = 300;
constexpr uint32_t VK_F8 = 0x77, VK_MBUTTON = 0x04;
constexpr unsigned k_button = 2;  // the middle button

// Presses of one kind: the mode, a key or the button, how many, the range of hold times, and how
// many key groups have that key.
struct phase {
    uint32_t mode;
    bool button;
    int presses;
    int hold_min_ms, hold_max_ms;
    int groups = 1;
};

struct result {
    int presses = 0;
    int faults = 0;
    bool out_of_time = false;  // the deadline came before every press was made
    std::string report;        // the first faults, one per line
};

inline long ms_since(Clock::time_point t) {
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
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
    static const char* const names[] = {"AUTOMATIC", "TAP_PTT", "MANUAL"};
    return mode < 3 ? names[mode] : "?";
}

// The program's settings: a silent microphone ("vmic", the harness's), the phase's key groups on
// F8 or the middle button in the mode, no first-time setup.
inline void write_settings(const program::installed& p, const phase& ph) {
    Profile prof = mic_profile(ph.mode);
    xfree(prof.ps->device_uuid);
    prof.ps->device_uuid = xstrdup("vmic");
    prof.ps->threshold = 0.1;
    prof.ps->release_delay_ms = k_release_delay_ms;
    prof.ps->activation_window_enabled = true;
    prof.ps->activation_window_ms = k_tap_window_ms;
    for (int i = 0; i < ph.groups; i++) append_push_to_talk_key(prof.ps, 10 + (uint64_t)i, ph.button ? VK_MBUTTON : VK_F8);
    settings_v3_set_ipc_addr(prof.s.get(), p.ipc_addr.c_str());
    prof.s->stats.launch_count = 1;
    settings_v3_save(prof.s.get(), p.settings_path().c_str());
}

inline bool button_down(test_window& w) {
    Window root, child;
    int rx, ry, wx, wy;
    unsigned mask = 0;
    XQueryPointer(w.dpy, DefaultRootWindow(w.dpy), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return (mask & Button2Mask) != 0;
}

// Waits until the key or button is up and nothing new reached the window for quiet_ms (bounded).
inline void settle(test_window& w, bool button, unsigned keycode, int quiet_ms, int bound_ms) {
    auto end = Clock::now() + std::chrono::milliseconds(bound_ms);
    size_t seen = w.seen.size();
    auto last_change = Clock::now();
    while (Clock::now() < end) {
        XSync(w.dpy, False);
        w.drain();
        bool down = button ? button_down(w) : w.keycode_down(keycode);
        if (w.seen.size() != seen || down) {
            seen = w.seen.size();
            last_change = Clock::now();
        } else if (Clock::now() - last_change >= std::chrono::milliseconds(quiet_ms)) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// What the window saw of one press, in its own words, with times from the physical press.
inline std::string describe(const std::vector<test_window_event>& seen, Clock::time_point pressed,
                            Clock::time_point released) {
    std::string s;
    for (const test_window_event& e : seen) {
        const char* t = e.type == KeyPress || e.type == ButtonPress ? "press" : "release";
        long ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(e.at - pressed).count();
        s += (s.empty() ? "" : ", ") + std::string(t) + " @+" + std::to_string(ms);
    }
    long held = (long)std::chrono::duration_cast<std::chrono::milliseconds>(released - pressed).count();
    return s + " (let go @+" + std::to_string(held) + ")";
}

// One physical press and what reached the window: true when it is exactly the expected one
// (window_press: followed by the engine's press for the tap window, after the let-go).
inline bool one_press(test_window& w, bool button, unsigned keycode, int hold_ms, bool window_press,
                      std::string* what) {
    w.drain();
    w.seen.clear();
    auto pressed = Clock::now();
    if (button) w.physical_button(k_button, true);
    else w.physical_key(keycode, true);
    // Read while held, so that each event's time is when it came.
    auto let_go = pressed + std::chrono::milliseconds(hold_ms);
    while (Clock::now() < let_go) {
        w.drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    w.drain();
    auto released = Clock::now();
    if (button) w.physical_button(k_button, false);
    else w.physical_key(keycode, false);
    settle(w, button, keycode, 120, 3000);
    const int press_type = button ? ButtonPress : KeyPress, release_type = button ? ButtonRelease : KeyRelease;
    const unsigned code = button ? k_button : keycode;
    const size_t count = window_press ? 4 : 2;
    bool ok = w.seen.size() == count;
    for (size_t i = 0; ok && i < count; i++)
        ok = w.seen[i].type == (i % 2 ? release_type : press_type) && w.seen[i].code == code &&
             (i == 0 || w.seen[i].at >= released);
    bool stuck = button ? button_down(w) : w.keycode_down(keycode);
    *what = describe(w.seen, pressed, released) + (stuck ? ", still down" : "");
    return ok && !stuck;
}

// Runs the phases on the program; each phase on a fresh start of it. Waits for the program's
// grabs (or hooks) before pressing.
// Each phase's start, end and faults are also printed as they happen (standard error), so a run
// stopped from outside shows how far it got. No press is made after the deadline: the result
// then says it ran out of time.
inline result run(const char* program_path, const std::vector<phase>& phases, test_window& w, unsigned seed,
                  bool expect_no_realtime = true, Clock::time_point deadline = Clock::time_point::max()) {
    result out;
    std::mt19937 rng(seed);
    const unsigned keycode = XKeysymToKeycode(w.dpy, XK_F8);
    static const std::vector<char> silence(32000, 0);  // 1 s of s16 16 kHz mono
    for (const phase& ph : phases) {
        const std::string name = std::string(mode_name(ph.mode)) + (ph.button ? " button" : " key");
        if (Clock::now() >= deadline) {
            out.out_of_time = true;
            out.report += "out of time before the " + name + " phase\n";
            break;
        }
        const auto phase_start = Clock::now();
        const int faults_before = out.faults, presses_before = out.presses;
        program::installed p(program_path);
        write_settings(p, ph);
        MicFeeder feeder(mic_fifo(), silence, true);
        program::run r(p, {"--minimized"});  // no settings window to take the focus
        bool grabbed_key = !ph.button && ph.mode != MORVANE_ACTIVATION_MODE_MANUAL;
        if (!p.wait_log(grabbed_key ? "grabs in place: 1 keys" : "mouse hooked")) {
            out.faults++;
            out.report += "program not ready in the " + name + " phase\n" + p.log();
            fprintf(stderr, "ptt_stress: %s: program not ready after %ld ms\n", name.c_str(), ms_since(phase_start));
            continue;
        }
        fprintf(stderr, "ptt_stress: %s: program ready after %ld ms\n", name.c_str(), ms_since(phase_start));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        XSetInputFocus(w.dpy, w.win, RevertToParent, CurrentTime);
        XSync(w.dpy, False);
        if (expect_no_realtime && p.log().find("real-time priority not granted") == std::string::npos) {
            out.faults++;
            out.report += "the program runs with real-time priority\n";
        }
        std::uniform_int_distribution<int> hold(ph.hold_min_ms, ph.hold_max_ms);
        for (int i = 0; i < ph.presses; i++) {
            if (Clock::now() >= deadline) {
                out.out_of_time = true;
                out.report += "out of time in the " + name + " phase after " + std::to_string(i) + " presses\n";
                break;
            }
            std::string what;
            out.presses++;
            bool window_press = ph.button && ph.mode == MORVANE_ACTIVATION_MODE_TAP_PTT;
            if (!one_press(w, ph.button, keycode, hold(rng), window_press, &what)) {
                out.faults++;
                const std::string line = name + " press " + std::to_string(i) + ": " + what;
                fprintf(stderr, "ptt_stress: %s\n", line.c_str());
                if (out.faults <= 20) out.report += line + "\n";
            }
        }
        kill(r.pid, SIGTERM);
        const bool ended = r.wait_end();
        fprintf(stderr, "ptt_stress: %s: %d faults in %d presses, %ld ms%s\n", name.c_str(), out.faults - faults_before,
                out.presses - presses_before, ms_since(phase_start), ended ? "" : ", program did not end on SIGTERM");
        if (out.out_of_time) break;
    }
    return out;
}

// The heavy and the short run: MANUAL holds of 50-700 ms, AUTOMATIC and TAP_PTT presses of the
// key, and the button in each mode.
inline std::vector<phase> phases(int manual, int automatic, int tap, int buttons) {
    return {
        {MORVANE_ACTIVATION_MODE_MANUAL, false, manual, 50, 700},
        {MORVANE_ACTIVATION_MODE_AUTOMATIC, false, automatic, 50, 400},
        {MORVANE_ACTIVATION_MODE_TAP_PTT, false, tap, 50, 250},
        {MORVANE_ACTIVATION_MODE_MANUAL, true, buttons, 50, 400},
        {MORVANE_ACTIVATION_MODE_AUTOMATIC, true, buttons, 50, 400},
        {MORVANE_ACTIVATION_MODE_TAP_PTT, true, buttons, 50, 250},
    };
}

}  // namespace ptt_stress
