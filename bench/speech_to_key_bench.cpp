// Speech onset -> push-to-talk key down, through the real program: a 48 kHz float stereo pipe
// microphone fed in 1 ms chunks, 150 ms tones starting at random instants (250-450 ms of silence
// between them), a one-group voice-activity profile (threshold 0.1, release delay 100 ms, F8 on the
// synthetic route) and a focused window that stamps each KeyPress and KeyRelease with
// CLOCK_MONOTONIC as it reads it. An onset's time is the end of the write that carried the tone's
// first frame; a tone's end that of the write that carried its last frame.
//
// Paired with every onset, the floor: a bare record client on the same source (5 ms fragments,
// read 1 ms at a time) that presses F9 with a bare XTest call the moment it reads a sample above
// the threshold, and notes when it first reads a whole 1 ms chunk under the threshold after a tone
// (the release floor: a tone's end can only be seen that late). Printed per meter type: p50 / p99
// of onset -> F8 KeyPress, onset -> F9 KeyPress (the floor), their difference onset by onset; of
// F8 KeyRelease - (tone end + release delay), tone end -> the bare reader's fall under the
// threshold, and F8 KeyRelease - (that fall + release delay), tone by tone.
//
// The program runs as an ordinary user (nobody, without RLIMIT_RTPRIO and RLIMIT_NICE), beside 8
// and then 24 busy processes, each time without the desktop's RealtimeKit and with it (a private
// system bus, polkitd and rtkit-daemon, tests/support/realtime_kit_service.h): the figures of both
// side by side, and what each of the program's threads got. As root (the program's threads then
// get real-time priority directly) and idle with "root" as the third argument.
//
// Run by hand, on the harness's desktop, as root:
//   tests/harness/with-desktop.sh build/bench/speech_to_key_bench [onsets, default 300] [capture|peak|both, default
//   both] [root]
#include <poll.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include <mutex>
#include <random>

#include "bench/bench_program.h"
#include "tests/support/busy_load.h"
#include "tests/support/test_window.h"  // Xlib last
#include <X11/keysym.h>

using namespace bench;

namespace {

constexpr uint32_t kChunkFrames = 48;  // 1 ms
constexpr uint32_t kToneFrames = 150 * 48;
constexpr uint32_t kReleaseDelayMs = 100;
constexpr float kThreshold = 0.1f;

// The tones' schedule, decided by the feeder as it writes.
struct schedule {
    std::mutex mu;
    std::atomic<bool> armed{false};
    std::mt19937 rng{42};
    uint64_t next_onset = 0;  // frame of the next tone's first frame (when armed)
    uint64_t tone_end = 0;    // frame after the current tone's last
    std::vector<int64_t> onset_ns, end_ns;
    int64_t pending_onset_chunk = -1, pending_end_chunk = -1;

    void fill(uint64_t first, uint32_t frames, float* out) {
        std::lock_guard<std::mutex> lock(mu);
        if (armed.load() && next_onset == 0) next_onset = first + 48 * (250 + rng() % 200) + rng() % kChunkFrames;
        for (uint32_t i = 0; i < frames; i++) {
            uint64_t f = first + i;
            if (next_onset && f == next_onset) {
                tone_end = f + kToneFrames;
                pending_onset_chunk = (int64_t)first;
            }
            float v = 0;
            if (tone_end && f < tone_end)
                v = 0.5f * std::sin(2.0f * (float)M_PI * 440.0f * (float)(f - (tone_end - kToneFrames)) / 48000.0f);
            if (tone_end && f + 1 == tone_end) {
                pending_end_chunk = (int64_t)first;
                next_onset = armed.load() ? f + 1 + 48 * (250 + rng() % 200) + rng() % kChunkFrames : 0;
            }
            out[2 * i] = out[2 * i + 1] = v;
        }
    }
    void written(uint64_t first, int64_t ns) {
        std::lock_guard<std::mutex> lock(mu);
        if (pending_onset_chunk == (int64_t)first) onset_ns.push_back(ns), pending_onset_chunk = -1;
        if (pending_end_chunk == (int64_t)first) end_ns.push_back(ns), pending_end_chunk = -1;
    }
    size_t onsets() {
        std::lock_guard<std::mutex> lock(mu);
        return end_ns.size();
    }
};

struct key_event {
    int type;
    unsigned code;
    int64_t ns;
};

// Reads the focused window's events on a thread of its own, stamping them as they come.
struct stamping_window {
    test_window w;
    std::thread reader;
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::vector<key_event> events;
    bool open() {
        if (!w.open("speech to key")) return false;
        reader = std::thread([this] {
            pollfd p = {ConnectionNumber(w.dpy), POLLIN, 0};
            while (!stop.load()) {
                while (XPending(w.dpy)) {
                    XEvent ev;
                    XNextEvent(w.dpy, &ev);
                    int64_t now = mono_ns();
                    if (ev.type == KeyPress || ev.type == KeyRelease) {
                        std::lock_guard<std::mutex> lock(mu);
                        events.push_back({ev.type, ev.xkey.keycode, now});
                    }
                }
                poll(&p, 1, 5);
            }
        });
        return true;
    }
    // Takes the focus back (the program's settings window may have taken it), on a connection of
    // its own: the reader thread owns the window's.
    bool refocus() {
        Display* d = XOpenDisplay(nullptr);
        if (!d) return false;
        bool focused = false;
        for (int i = 0; i < 100 && !focused; i++) {
            XRaiseWindow(d, w.win);
            XSetInputFocus(d, w.win, RevertToParent, CurrentTime);
            XSync(d, False);
            Window focus = 0;
            int revert = 0;
            XGetInputFocus(d, &focus, &revert);
            focused = focus == w.win;
            if (!focused) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        XCloseDisplay(d);
        return focused;
    }
    ~stamping_window() {
        stop.store(true);
        if (reader.joinable()) reader.join();
        w.close();
    }
};

// The floor's client: reads the source and presses F9 through a bare XTest connection at each
// crossing of the threshold; lets go of it after 50 ms below. Each first chunk under the threshold
// after one above is stamped into *falls as it is read.
void floor_client(const std::string& source, std::atomic<bool>* stop, std::atomic<bool>* ready,
                  std::vector<int64_t>* falls) {
    Display* dpy = XOpenDisplay(nullptr);
    KeyCode f9 = XKeysymToKeycode(dpy, XK_F9);
    pa_sample_spec spec = {PA_SAMPLE_FLOAT32LE, vmic48::RATE, 2};
    pa_buffer_attr attr = {(uint32_t)-1, (uint32_t)-1, (uint32_t)-1, (uint32_t)-1, 240 * 8};
    int err = 0;
    pa_simple* s = pa_simple_new(nullptr, "bench floor", PA_STREAM_RECORD, source.c_str(), "floor", &spec, nullptr,
                                 &attr, &err);
    if (!s) {
        fprintf(stderr, "floor client: %s\n", pa_strerror(err));
        return;
    }
    ready->store(true);
    float buf[kChunkFrames * 2];
    bool down = false, loud = false;
    int quiet_ms = 0;
    while (!stop->load()) {
        if (pa_simple_read(s, buf, sizeof buf, &err) < 0) break;
        float peak = 0;
        for (float v : buf) peak = std::max(peak, std::fabs(v));
        if (loud && peak <= kThreshold) falls->push_back(mono_ns());
        loud = peak > kThreshold;
        if (loud) {
            quiet_ms = 0;
            if (!down) {
                XTestFakeKeyEvent(dpy, f9, True, CurrentTime);
                XFlush(dpy);
                down = true;
            }
        } else if (down && ++quiet_ms >= 50) {
            XTestFakeKeyEvent(dpy, f9, False, CurrentTime);
            XFlush(dpy);
            down = false;
        }
    }
    if (down) XTestFakeKeyEvent(dpy, f9, False, CurrentTime);
    XCloseDisplay(dpy);
    pa_simple_free(s);
}

struct figures {
    std::vector<double> press, floor, over_floor, release, release_floor, release_over_floor;
    size_t missed = 0;
};

figures match(const std::vector<int64_t>& onsets, const std::vector<int64_t>& ends, const std::vector<int64_t>& falls,
              const std::vector<key_event>& ev, unsigned f8, unsigned f9) {
    figures f;
    size_t n = std::min(onsets.size(), ends.size());
    for (size_t i = 0; i < n; i++) {
        int64_t from = onsets[i], to = i + 1 < onsets.size() ? onsets[i + 1] : INT64_MAX;
        int64_t press = -1, floor = -1, release = -1, fall = -1;
        for (const key_event& e : ev) {
            if (e.ns < from || e.ns >= to) continue;
            if (e.type == KeyPress && e.code == f8 && press < 0) press = e.ns;
            if (e.type == KeyPress && e.code == f9 && floor < 0) floor = e.ns;
            if (e.type == KeyRelease && e.code == f8 && e.ns > ends[i] && release < 0) release = e.ns;
        }
        for (int64_t t : falls) {
            if (t > ends[i] && t < to) {
                fall = t;
                break;
            }
        }
        if (press < 0 || floor < 0 || release < 0 || fall < 0) {
            f.missed++;
            continue;
        }
        f.press.push_back(ns_to_ms(press - from));
        f.floor.push_back(ns_to_ms(floor - from));
        f.over_floor.push_back(ns_to_ms(press - floor));
        f.release.push_back(ns_to_ms(release - ends[i]) - kReleaseDelayMs);
        f.release_floor.push_back(ns_to_ms(fall - ends[i]));
        f.release_over_floor.push_back(ns_to_ms(release - fall) - kReleaseDelayMs);
    }
    return f;
}

// One run of the program on the meter type: the figures, and what its threads got.
struct run_result {
    figures f;
    std::string got;
    bool ok = false;
    bool feeder_rt = false;
};

// The threads of the program's processes that matter here, as /proc shows them.
std::string thread_view(const program& p) {
    std::string out;
    for (pid_t pid : p.processes()) {
        for (const thread_sample& t : sample_threads({pid})) {
            if (t.name != "hooks" && t.name != "grab" && t.name != "engine" && t.name != "pulse" &&
                !(t.tid == pid && t.name.rfind("Morvane_Helper", 0) == 0))
                continue;
            realtime_kit_service::sched_view v = realtime_kit_service::read_sched(pid, t.tid);
            char line[160];
            if (v.policy == 1 || v.policy == 2)
                snprintf(line, sizeof line, "    /proc: %-15s %s real-time priority %d\n", t.name.c_str(),
                         v.policy == 1 ? "SCHED_FIFO" : "SCHED_RR", 99 - v.prio);
            else
                snprintf(line, sizeof line, "    /proc: %-15s SCHED_OTHER nice %d\n", t.name.c_str(), v.nice);
            out += line;
        }
    }
    return out;
}

run_result run_once(vmic48& mic, stamping_window& window, uint32_t meter_type, size_t wanted, unsigned f8, unsigned f9,
                    const realtime_kit_service::test_user* user, const std::vector<std::string>& env) {
    run_result r;
    schedule sched;
    feeder feed(mic.fifo, kChunkFrames, [&](uint64_t first, uint32_t n, float* out) { sched.fill(first, n, out); },
                [&](uint64_t first, int64_t ns) { sched.written(first, ns); });
    if (!feed.ok()) return r;
    std::atomic<bool> stop_floor{false}, floor_ready{false};
    std::vector<int64_t> falls;  // the floor thread's until it is joined
    std::thread floor(floor_client, mic.name, &stop_floor, &floor_ready, &falls);
    program p(MORVANE_PROGRAM);
    write_settings(p.settings(), "tcp://127.0.0.1:" + std::to_string(free_loopback_port()), mic.name, meter_type,
                   kReleaseDelayMs);
    bool started = user ? p.start_as(*user, env) : p.start();
    if (!started) {
        stop_floor.store(true);
        floor.join();
        return r;
    }
    std::this_thread::sleep_for(std::chrono::seconds(4));  // started, meter open
    if (!window.refocus()) fprintf(stderr, "the window did not get the focus back\n");
    {
        std::lock_guard<std::mutex> lock(window.mu);
        window.events.clear();
    }
    sched.armed.store(true);
    int64_t give_up = mono_ns() + (int64_t)(wanted + 20) * 2000000000LL;
    while (sched.onsets() < wanted + 1 && mono_ns() < give_up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    sched.armed.store(false);
    r.got = p.priorities() + thread_view(p);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    p.stop();
    stop_floor.store(true);
    floor.join();

    std::vector<key_event> events;
    {
        std::lock_guard<std::mutex> lock(window.mu);
        events = window.events;
    }
    std::vector<int64_t> onsets, ends;
    {
        std::lock_guard<std::mutex> lock(sched.mu);
        onsets = sched.onset_ns;
        ends = sched.end_ns;
    }
    r.f = match(onsets, ends, falls, events, f8, f9);
    r.feeder_rt = feed.realtime();
    r.ok = true;
    return r;
}

void rows(const char* what, const std::vector<double>& a, const std::vector<double>& b) {
    printf("  %-48s %7.2f / %7.2f ms   %7.2f / %7.2f ms\n", what, percentile(a, 50), percentile(a, 99), percentile(b, 50),
           percentile(b, 99));
}

void row(const char* what, const std::vector<double>& v) {
    printf("  %-44s p50 %7.2f ms   p99 %7.2f ms\n", what, percentile(v, 50), percentile(v, 99));
}

}  // namespace

int main(int argc, char** argv) {
    size_t wanted = argc > 1 ? (size_t)atoi(argv[1]) : 300;
    const std::string which = argc > 2 ? argv[2] : "both";
    const bool as_root = argc > 3 && std::string(argv[3]) == "root";
    vmic48 mic;
    if (!harness_with_mic(&mic)) return 1;
    stamping_window window;
    if (!window.open()) {
        fprintf(stderr, "no focused window\n");
        return 1;
    }
    unsigned f8 = XKeysymToKeycode(window.w.dpy, XK_F8), f9 = XKeysymToKeycode(window.w.dpy, XK_F9);
    printf("speech onset -> key, %zu onsets per run, load average %.2f, %ld cores\n", wanted, loadavg1(),
           sysconf(_SC_NPROCESSORS_ONLN));

    struct meter_case {
        const char* name;
        uint32_t type;
    } const meters[] = {{"CAPTURE_API", MORVANE_METER_TYPE_CAPTURE_API},
                        {"PEAK_VALUE_API", MORVANE_METER_TYPE_PEAK_VALUE_API}};
    auto wanted_meter = [&](const meter_case& mc) {
        return which == "both" || (which == "capture" && mc.type == MORVANE_METER_TYPE_CAPTURE_API) ||
               (which == "peak" && mc.type == MORVANE_METER_TYPE_PEAK_VALUE_API);
    };
    if (as_root) {
        for (const meter_case& mc : meters) {
            if (!wanted_meter(mc)) continue;
            run_result r = run_once(mic, window, mc.type, wanted, f8, f9, nullptr, {});
            if (!r.ok) return 1;
            printf("%s as root, idle: %zu onsets measured, %zu without a press, floor, release or fall; feeder %s\n%s",
                   mc.name, r.f.press.size(), r.f.missed, r.feeder_rt ? "SCHED_FIFO" : "not real-time", r.got.c_str());
            row("onset -> F8 KeyPress (the program)", r.f.press);
            row("onset -> F9 KeyPress (floor: bare reader + XTest)", r.f.floor);
            row("program - floor, onset by onset", r.f.over_floor);
            row("F8 KeyRelease - (tone end + release delay)", r.f.release);
            row("tone end -> bare reader under threshold (floor)", r.f.release_floor);
            row("F8 KeyRelease - (that fall + delay), tone by tone", r.f.release_over_floor);
        }
        return 0;
    }

    // As an ordinary user: without RealtimeKit (no system bus at all) and with it.
    const realtime_kit_service::test_user user = realtime_kit_service::ordinary_user();
    realtime_kit_service::user_session session;
    std::string why;
    if (!session.start(&why)) {
        fprintf(stderr, "cannot run as an ordinary user with RealtimeKit: %s\n", why.c_str());
        return 1;
    }
    for (const meter_case& mc : meters) {
        if (!wanted_meter(mc)) continue;
        for (int busy : {8, 24}) {
            run_result without, with;
            double load_before = loadavg1();
            {
                busy_load load(busy);
                without = run_once(mic, window, mc.type, wanted, f8, f9, &user, session.env(false));
                with = run_once(mic, window, mc.type, wanted, f8, f9, &user, session.env(true));
            }
            if (!without.ok || !with.ok) return 1;
            printf("\n%s, as %s, beside %d busy processes (load average %.2f before, %.2f after)\n", mc.name,
                   user.name.c_str(), busy, load_before, loadavg1());
            printf("  %-48s %-25s %s\n", "p50 / p99", "without RealtimeKit", "with RealtimeKit");
            printf("  %-48s %-25zu %zu\n", "onsets measured", without.f.press.size(), with.f.press.size());
            printf("  %-48s %-25zu %zu\n", "without a press, floor, release or fall", without.f.missed, with.f.missed);
            rows("onset -> F8 KeyPress (the program)", without.f.press, with.f.press);
            rows("onset -> F9 KeyPress (floor: bare reader)", without.f.floor, with.f.floor);
            rows("program - floor, onset by onset", without.f.over_floor, with.f.over_floor);
            rows("F8 KeyRelease - (tone end + release delay)", without.f.release, with.f.release);
            rows("tone end -> bare reader under threshold", without.f.release_floor, with.f.release_floor);
            rows("F8 KeyRelease - (that fall + delay)", without.f.release_over_floor, with.f.release_over_floor);
            printf("  without RealtimeKit, the threads got:\n%s  with RealtimeKit:\n%s", without.got.c_str(),
                   with.got.c_str());
            fflush(stdout);
        }
    }
    const std::string rtkit_said = session.svc.rtkit.output();
    printf("\nRealtimeKit's watchdog %s\n", rtkit_said.find("starving") == std::string::npos ? "never tripped" : "TRIPPED");
    printf("targets: program - floor for the capture meter beside 8 busy processes, with RealtimeKit, at most 2 ms p50 "
           "and 5 ms p99\n");
    return 0;
}
