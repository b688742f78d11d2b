// What the settings window and the overlay cost while they are shown and nothing happens, on the
// harness's desktop (Xvfb, Mesa's software renderer, no vertical sync). The program runs a
// one-group voice-activity profile on a silent microphone with its window shown; over the
// measured seconds it prints the program's CPU share of one core (all its processes, and of that
// the software renderer's threads), the frames the window shows per second (counted from outside
// as the X server's damage reports on the window) and the wake-ups per second of every thread
// (with their sum over all threads but the sound connection's, "pulse", whose wake-ups follow the
// microphone's packets), in four states: shown and focused, shown with another window focused,
// shown and focused while the microphone's noise (about -40 dB) moves the level, and minimised (no
// frames: the floor, the rest of the program, measured in the same run). The window's own share
// is each state's CPU less the minimised one's. Then the program starts again with the profile's
// overlay on (shown while inactive, locked) and its window minimised: the overlay's own share is
// that state's CPU less the minimised one without the overlay.
//
// Run by hand, on the harness's desktop:
//   tests/harness/with-desktop.sh build/bench/window_idle_bench [seconds per state, default 20]
#include "bench/bench_program.h"  // before Xlib, whose macros clash with the tests' headers

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>

#include <cstring>
#include <map>
#include <memory>

#include "tests/support/x_windows.h"

using namespace bench;

namespace {

int map_state(Display* dpy, Window w) {
    XWindowAttributes a;
    return w && XGetWindowAttributes(dpy, w, &a) ? a.map_state : IsUnmapped;
}

bool wait_until(const std::function<bool()>& done, int ms) {
    for (int waited = 0; waited < ms; waited += 20) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

struct state_result {
    double cpu_percent = 0, renderer_percent = 0, frames_per_s = 0;
    double wakeups_per_s = 0;  // over every thread but the sound connection's
    // Per thread, by name (a thread of another process than the program's first one: with that
    // process's name in front): CPU % and wake-ups a second.
    std::map<std::string, std::pair<double, double>> per_thread;
};

std::string process_name(pid_t pid) {
    std::string name = read_text(fs::path("/proc") / std::to_string(pid) / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

// Over `seconds`: the processes' CPU and the damage reports on the window (one per shown frame:
// each report is taken back at once, so the next frame reports again).
state_result measure(Display* dpy, int damage_event, Window win, const std::vector<pid_t>& pids, int seconds) {
    const double hz = (double)sysconf(_SC_CLK_TCK);
    Damage damage = XDamageCreate(dpy, win, XDamageReportNonEmpty);
    XSync(dpy, False);
    while (XPending(dpy)) {  // what came before the measurement
        XEvent e;
        XNextEvent(dpy, &e);
    }
    XDamageSubtract(dpy, damage, None, None);
    std::vector<thread_sample> before = sample_threads(pids);
    int64_t t0 = mono_ns(), end = t0 + (int64_t)seconds * 1000000000;
    uint64_t frames = 0;
    while (mono_ns() < end) {
        pollfd fd{ConnectionNumber(dpy), POLLIN, 0};
        poll(&fd, 1, 50);
        frames += (uint64_t)x_windows::take_damage_reports(dpy, damage_event, damage);
    }
    std::vector<thread_sample> after = sample_threads(pids);
    double secs = (double)(mono_ns() - t0) / 1e9;
    XDamageDestroy(dpy, damage);
    XSync(dpy, False);

    state_result r;
    uint64_t ticks = 0, renderer = 0, wakeups = 0;
    for (const thread_sample& a : after) {
        for (const thread_sample& b : before) {
            if (a.tid != b.tid) continue;
            ticks += a.ticks - b.ticks;
            // The settings window draws through Mesa's software renderer, whose threads are named so.
            if (a.name.find("llvmpipe-") != std::string::npos) renderer += a.ticks - b.ticks;
            // The sound connection's thread ("pulse") wakes for every packet of the microphone,
            // as a bare reader's does.
            if (a.name != "pulse") wakeups += a.wakeups - b.wakeups;
            std::string key = a.pid == pids.front() ? a.name : process_name(a.pid) + "/" + a.name;
            auto& t = r.per_thread[key];
            t.first += 100.0 * (double)(a.ticks - b.ticks) / hz / secs;
            t.second += (double)(a.wakeups - b.wakeups) / secs;
        }
    }
    r.wakeups_per_s = (double)wakeups / secs;
    r.cpu_percent = 100.0 * (double)ticks / hz / secs;
    r.renderer_percent = 100.0 * (double)renderer / hz / secs;
    r.frames_per_s = (double)frames / secs;
    return r;
}

void print(const char* what, const state_result& r, const state_result* floor, const char* own = "the window's") {
    printf("%-30s CPU %6.2f %% of a core (software renderer %6.2f %%), %6.1f frames/s, %6.1f wake-ups/s", what,
           r.cpu_percent, r.renderer_percent, r.frames_per_s, r.wakeups_per_s);
    if (floor) {
        printf("; %s own %6.2f %% and %6.1f wake-ups/s", own, r.cpu_percent - floor->cpu_percent,
               r.wakeups_per_s - floor->wakeups_per_s);
    }
    printf("\n    ");
    int n = 0;
    for (const auto& [name, v] : r.per_thread) {
        if (v.first < 0.005 && v.second < 0.5) continue;
        printf("%s %.2f %% %.0f/s%s", name.c_str(), v.first, v.second, ++n % 4 == 0 ? "\n    " : ";  ");
    }
    printf("\n");
}

bool wait_shown(Display* dpy, Window* win) {
    return wait_until(
        [&] { return map_state(dpy, *win = x_windows::find_named(dpy, DefaultRootWindow(dpy), "Morvane")) == IsViewable; },
        20000);
}

void minimise(Display* dpy, Window win) {
    XIconifyWindow(dpy, win, DefaultScreen(dpy));
    XSync(dpy, False);
    wait_until([&] { return map_state(dpy, win) != IsViewable; }, 5000);
    std::this_thread::sleep_for(std::chrono::seconds(2));
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = argc > 1 ? atoi(argv[1]) : 20;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    vmic48 mic;
    if (!harness_with_mic(&mic)) return 1;
    // Silence, or for the last state a room's noise at about -40 dB (the level then moves).
    std::atomic<float> noise{0.0f};
    uint32_t seed = 1;
    feeder silence(mic.fifo, 480, [&](uint64_t, uint32_t frames, float* out) {
        seed = seed * 1664525u + 1013904223u;
        float a = noise.load() * (0.5f + float(seed >> 8) / float(1u << 24));  // each chunk louder or softer
        for (uint32_t i = 0; i < 2 * frames; ++i) {
            seed = seed * 1664525u + 1013904223u;
            out[i] = a * (float(seed >> 8) / float(1u << 24) * 2.0f - 1.0f);
        }
    });
    if (!silence.ok()) return 1;
    Display* dpy = XOpenDisplay(nullptr);
    int damage_event = 0, damage_error = 0;
    if (!dpy || !XDamageQueryExtension(dpy, &damage_event, &damage_error)) {
        fprintf(stderr, "no X display with the DAMAGE extension\n");
        return 1;
    }
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    printf("settings window idle over %d s per state, load average %.2f, %ld cores\n", seconds, loadavg1(),
           sysconf(_SC_NPROCESSORS_ONLN));

    const std::string ipc_addr = "tcp://127.0.0.1:" + std::to_string(30000 + getpid() % 20000);
    auto p = std::make_unique<program>(MORVANE_PROGRAM);
    write_settings(p->settings(), ipc_addr, mic.name, MORVANE_METER_TYPE_CAPTURE_API, 200);
    if (!p->start({"--no-tray"})) return 1;  // minimising then iconifies the window
    Window win = 0;
    if (!wait_shown(dpy, &win)) {
        fprintf(stderr, "the settings window did not show\n");
        return 1;
    }
    printf("program started, pid %d\n", (int)p->pid);
    std::this_thread::sleep_for(std::chrono::seconds(5));  // started, meter open, first frames behind

    // Focused: the window takes the input focus.
    XRaiseWindow(dpy, win);
    XSetInputFocus(dpy, win, RevertToParent, CurrentTime);
    XSync(dpy, False);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    state_result focused = measure(dpy, damage_event, win, p->processes(), seconds);

    // Unfocused: a window of another program has the focus, beside the settings window.
    Window other = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 700, 0, 200, 200, 0, 0, 0);
    XStoreName(dpy, other, "other program");
    XMapRaised(dpy, other);
    wait_until([&] { return map_state(dpy, other) == IsViewable; }, 5000);
    XSetInputFocus(dpy, other, RevertToParent, CurrentTime);
    XSync(dpy, False);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    state_result unfocused = measure(dpy, damage_event, win, p->processes(), seconds);

    // Focused, with the microphone's noise moving the level shown.
    XSetInputFocus(dpy, win, RevertToParent, CurrentTime);
    XSync(dpy, False);
    noise.store(0.01f);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    state_result noisy = measure(dpy, damage_event, win, p->processes(), seconds);
    noise.store(0.0f);

    // Minimised: no frames.
    minimise(dpy, win);
    state_result hidden = measure(dpy, damage_event, win, p->processes(), seconds);

    print("minimised (floor)", hidden, nullptr);
    print("shown, focused, idle", focused, &hidden);
    print("shown, unfocused, idle", unfocused, &hidden);
    print("shown, focused, level moving", noisy, &hidden);
    XDestroyWindow(dpy, other);

    // The overlay: the same program with the profile's overlay on, its window minimised.
    p.reset();
    p = std::make_unique<program>(MORVANE_PROGRAM);
    write_settings(p->settings(), ipc_addr, mic.name, MORVANE_METER_TYPE_CAPTURE_API, 200, true);
    if (!p->start({"--no-tray"}) || !wait_shown(dpy, &win)) {
        fprintf(stderr, "the program did not start again\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(5));
    minimise(dpy, win);
    bool overlay_runs = p->processes().size() > 1 &&
                        wait_until([&] { return x_windows::find_named(dpy, DefaultRootWindow(dpy), "Morvane Overlay") != 0; }, 20000);
    state_result overlay = measure(dpy, damage_event, win, p->processes(), seconds);
    print("overlay idle, window minimised", overlay, &hidden, "the overlay's");
    if (!overlay_runs) printf("    (the overlay did not start: Morvane_Overlay missing beside the program?)\n");
    printf("targets: the window's own share <= 2.2 %% of a core focused and idle (half of the 4.4 %% it took when it\n"
           "drew on every level); the shown idle window <= 30 wake-ups/s\n"
           "over all threads but the sound connection's; the overlay's own share <= 1 %% of a core\n");
    XCloseDisplay(dpy);
    return 0;
}
