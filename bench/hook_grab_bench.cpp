// The delay a grab adds to the user's key: physical press (faked on the "Xvfb keyboard") to the
// focused window's KeyPress, for a push-to-talk key the hook thread holds (AUTOMATIC, voice
// monitor alive: the press reaches the window as a synthetic copy) against a key it does not
// grab, pressed alternately in the same run; and how many of the key's releases were not held
// back (late decisions). Once on an idle machine, once beside 8 busy processes without
// real-time priority. Run by hand on a desktop:
//   tests/harness/with-desktop.sh build/bench/hook_grab_bench [presses]
#include <poll.h>
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "engine/hook_thread.h"
#include "engine/hooks.h"
#include "engine/keys.h"
#include "engine/keys_raw.h"
#include "foundation/cli_args.h"
#include "foundation/hotkey_v3.h"
#include "foundation/morvane_pb.h"
#include "foundation/settings_v3.h"
#include "foundation/util.h"
#include "tests/support/ptt_stress.h"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr unsigned KC_F8 = 74, KC_F9 = 75;

// Microseconds from the fake press to the window's KeyPress; -1 when none came within 1 s.
double press_to_window(test_window& w, Display* driver, XDevice* keyboard, unsigned keycode) {
    w.seen.clear();
    auto sent = clock_type::now();
    XTestFakeDeviceKeyEvent(driver, keyboard, keycode, True, nullptr, 0, CurrentTime);
    XFlush(driver);
    auto deadline = sent + std::chrono::seconds(1);
    while (clock_type::now() < deadline) {
        pollfd p = {ConnectionNumber(w.dpy), POLLIN, 0};
        poll(&p, 1, 5);
        w.drain();
        for (const test_window_event& e : w.seen)
            if (e.type == KeyPress && e.code == keycode)
                return std::chrono::duration<double, std::micro>(e.at - sent).count();
    }
    return -1;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, (size_t)(p * (double)(v.size() - 1) + 0.5))];
}

struct round_figures {
    std::vector<double> grabbed, plain;
    int lost = 0;
    int late = 0;  // releases that reached the window instead of being held back
};

// Presses of F9 (grabbed) and F8 (not grabbed) in turn. After each release of F9 the window
// must not see it (held back for the voice monitor, played here by the bench, which then
// releases the key itself).
round_figures run_round(test_window& w, Display* driver, XDevice* keyboard, int presses) {
    round_figures r;
    for (int i = 0; i < presses; i++) {
        for (unsigned kc : {KC_F9, KC_F8}) {
            double us = press_to_window(w, driver, keyboard, kc);
            if (us < 0) {
                r.lost++;
                fprintf(stderr, "press %d of keycode %u never reached the window\n", i, kc);
            } else {
                (kc == KC_F9 ? r.grabbed : r.plain).push_back(us);
            }
            w.seen.clear();
            XTestFakeDeviceKeyEvent(driver, keyboard, kc, False, nullptr, 0, CurrentTime);
            XFlush(driver);
            if (kc == KC_F9) {
                auto until = clock_type::now() + std::chrono::milliseconds(30);
                while (clock_type::now() < until) {
                    XSync(w.dpy, False);
                    w.drain();
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
                for (const test_window_event& e : w.seen)
                    if (e.type == KeyRelease && e.code == KC_F9) r.late++;
                // The held-back release is the voice monitor's to send.
                XTestFakeKeyEvent(driver, kc, False, CurrentTime);
                XFlush(driver);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(6));
        }
    }
    return r;
}

void print_round(const char* title, const round_figures& r, int presses) {
    printf("%s: physical press -> window KeyPress, %d presses each, microseconds\n", title, presses);
    printf("%-28s %10s %10s\n", "", "p50", "p99");
    printf("%-28s %10.0f %10.0f\n", "not grabbed (floor)", percentile(r.plain, 0.5), percentile(r.plain, 0.99));
    printf("%-28s %10.0f %10.0f\n", "grabbed, passed", percentile(r.grabbed, 0.5), percentile(r.grabbed, 0.99));
    printf("%-28s %10.0f %10.0f\n", "added", percentile(r.grabbed, 0.5) - percentile(r.plain, 0.5),
           percentile(r.grabbed, 0.99) - percentile(r.plain, 0.99));
    printf("lost presses: %d; late decisions (releases not held back): %d of %zu\n\n", r.lost, r.late,
           r.grabbed.size());
    fflush(stdout);
}

void start_hook_thread(void* ctx) {
    hook_thread_options o = {nullptr, false};
    hook_thread_spawn_with(ctx, &o);
    hook_thread_set_enabled(1);
    morvane_settings_t* s = settings_v3_new_defaults_v11();
    morvane_profile_settings_t* ps = &s->profiles[0].settings;
    ps->activation_mode = MORVANE_ACTIVATION_MODE_AUTOMATIC;
    append_push_to_talk_key(ps, 1, 0x78);  // F9
    hook_thread_configure(s);
    settings_v3_free(s);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

}  // namespace

int main(int argc, char** argv) {
    int presses = argc > 1 ? atoi(argv[1]) : 500;
    const char* args[] = {"morvane"};
    cli_args_init_at(1, args, "/opt/morvane/morvane");
    test_window w;
    if (!w.open("hook grab bench")) {
        fprintf(stderr, "no focused window (run under tests/harness/with-desktop.sh)\n");
        return 1;
    }
    Display* driver = XOpenDisplay(nullptr);
    XDevice* keyboard = XOpenDevice(driver, (XID)test_window::device_id(driver, "Xvfb keyboard"));

    keys_raw_init(nullptr);
    keys_init();
    void* ctx = zmq_ctx_new();
    std::atomic<bool> beat{true};
    std::thread engine([&] {
        while (beat) {
            hooks_engine_alive(get_ticks_ms());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });

    start_hook_thread(ctx);
    round_figures idle = run_round(w, driver, keyboard, presses);
    print_round("idle machine", idle, presses);
    hook_thread_kill();

    // As an ordinary user runs it beside a game: no real-time priority, every processor busy.
    bool no_rt = ptt_stress::drop_realtime_right();
    round_figures loaded;
    {
        ptt_stress::busy_load load(8);
        start_hook_thread(ctx);
        loaded = run_round(w, driver, keyboard, presses);
        hook_thread_kill();
    }
    print_round(no_rt ? "8 busy processes, no real-time priority" : "8 busy processes (real-time priority NOT dropped)",
                loaded, presses);

    beat = false;
    engine.join();
    zmq_ctx_term(ctx);
    keys_deinit();
    keys_raw_deinit();
    XCloseDevice(driver, keyboard);
    XCloseDisplay(driver);
    w.close();
    cli_args_deinit();
    return idle.lost + loaded.lost ? 1 : 0;
}
