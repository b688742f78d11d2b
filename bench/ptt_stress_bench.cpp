// The push-to-talk key over many presses of the real program (tests/support/ptt_stress.h): 300
// MANUAL holds of 50-700 ms, 100 AUTOMATIC and 100 TAP_PTT presses of the key, 100 presses of the
// middle button in each mode; 50 presses with speech (key and button, AUTOMATIC and TAP_PTT, the
// let-go in mid-speech) and 50 on a key shared by two groups in each of their phases; 20 starts
// and stops (SIGTERM, SIGKILL) while the user holds the key or just after the let-go in each of
// theirs; 30 presses with speech each after the X server dropped the connection the program's
// keys go out on, in silence before the press or while speech holds the key; 30 with the sound
// server stopped for 0.6 s in mid-speech after the let-go (the peak meter, a reader of levels);
// 30 presses of a key in two groups with a profile switch while it is held, 30 with a settings
// change, and 20 clicks of a button in two groups with speech and a profile switch; 30 presses each
// with the key rebound to F9 while held (one group, two groups), 30 with the meter type changed
// twice while speech holds the key after the let-go, 30 in MANUAL_OPEN_MIC_TO_PTT with it
// changed twice while the user talks after the let-go, a recorder on the microphone, and 30 each
// in AUTOMATIC and TAP_PTT with speech across the let-go while the X server drops the connection
// the program grabs the key on in the middle of the hold. X's key repeat on. Prints the faults of
// each phase and the first faults (a fault: a press that broke one of the rules the header lists).
//
// The program runs as an ordinary user (nobody, without RLIMIT_RTPRIO and RLIMIT_NICE) beside 8
// and then 24 busy processes, each time without the desktop's RealtimeKit and with it (a private
// system bus, polkitd and rtkit-daemon): the faults of both side by side, with what a bare reader
// of the microphone saw meanwhile (its longest wait for sound, and how many waits were over 100
// ms: a fault while the bare reader also waited is the machine's, not the program's). The phases with
// an IPC client of the program are left out there: its endpoint serves only its own user. With "root"
// as the fourth argument, as before: as root without the right to real-time scheduling, idle and
// beside 8 busy processes.
//
// Run by hand on a desktop, as root:
//   tests/harness/with-desktop.sh build/bench/ptt_stress_bench [program] [scale, default 1.0] [text] [root]
// (with a text, only the phases whose names hold it, e.g. "speech" or "SIGKILL"; "" for all).
#include <pulse/simple.h>

#include <cstdlib>
#include <memory>
#include <fstream>

#include "tests/support/ptt_stress.h"

namespace {

using Clock = std::chrono::steady_clock;

double loadavg1() {
    double l = 0;
    std::ifstream("/proc/loadavg") >> l;
    return l;
}

// A bare reader of the harness's microphone, 10 ms at a time: its longest wait for sound and its
// waits over 100 ms. A read waits for sound without a limit (and the microphone is silent between
// the phases): at the end the reader is left to the process's end, its figures kept apart.
struct bare_reader {
    struct figures {
        std::atomic<bool> stop{false};
        std::atomic<long> longest_ms{0}, over_100{0};
    };
    std::shared_ptr<figures> f = std::make_shared<figures>();
    bool ok = false;
    bare_reader() {
        pa_sample_spec spec = {PA_SAMPLE_S16LE, 16000, 1};
        pa_buffer_attr attr = {(uint32_t)-1, (uint32_t)-1, (uint32_t)-1, (uint32_t)-1, 320};
        int err = 0;
        pa_simple* s = pa_simple_new(nullptr, "bench bare reader", PA_STREAM_RECORD, "vmic", "bare", &spec, nullptr,
                                     &attr, &err);
        if (!s) return;
        ok = true;
        std::thread([f = f, s] {
            int16_t buf[160];
            int e = 0;
            Clock::time_point last = {};  // from the first sound on: the wait before it is the feeder's start
            while (!f->stop.load() && pa_simple_read(s, buf, sizeof buf, &e) >= 0) {
                auto now = Clock::now();
                long waited = last == Clock::time_point{}
                                  ? 0
                                  : (long)std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
                last = now;
                if (f->stop.load()) break;
                if (waited > f->longest_ms.load()) f->longest_ms.store(waited);
                if (waited > 100) f->over_100++;
            }
            pa_simple_free(s);
        }).detach();
    }
    ~bare_reader() { f->stop.store(true); }
};

struct outcome {
    ptt_stress::result r;
    long longest_ms = 0, over_100 = 0;
};

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    const char* program = argc > 1 && *argv[1] ? argv[1] : MORVANE_PROGRAM;
    double scale = argc > 2 ? atof(argv[2]) : 1.0;
    const bool as_root = argc > 4 && std::string(argv[4]) == "root";
    std::vector<ptt_stress::phase> phases;
    for (const ptt_stress::phase& ph : ptt_stress::phases(true, scale))
        if (argc <= 3 || ptt_stress::phase_name(ph).find(argv[3]) != std::string::npos) phases.push_back(ph);
    if (!mic_fifo()) {
        fprintf(stderr, "run under tests/harness/with-desktop.sh\n");
        return 2;
    }
    test_window w;
    if (!w.open("push-to-talk stress bench", false)) {  // X's key repeat stays on
        fprintf(stderr, "no focused window\n");
        return 2;
    }
    if (as_root) {
        if (!ptt_stress::drop_realtime_right()) {
            fprintf(stderr, "real-time scheduling is still possible here\n");
            return 2;
        }
        int total_faults = 0;
        for (int busy : {0, 8}) {
            ptt_stress::busy_load load(busy);
            ptt_stress::result r = ptt_stress::run(program, phases, w, 7 + busy);
            printf("%d busy processes, no real-time priority: %d faults in %d presses\n%s%s", busy, r.faults, r.presses,
                   r.summary.c_str(), r.report.c_str());
            fflush(stdout);
            total_faults += r.faults;
        }
        w.close();
        return total_faults ? 1 : 0;
    }

    // As an ordinary user, without RealtimeKit (no system bus at all) and with it. The service
    // starts before anything here could lose the right to grant real-time scheduling.
    realtime_kit_service::user_session session;
    std::string why;
    if (!session.start(&why)) {
        fprintf(stderr, "cannot run as an ordinary user with RealtimeKit: %s\n", why.c_str());
        return 2;
    }
    const program::run_as without_rtkit = {realtime_kit_service::ordinary_user(), session.env(false)},
                          with_rtkit = {realtime_kit_service::ordinary_user(), session.env(true)};
    // The phases with an IPC client of the program (a reader of levels, a change while held) need
    // a client of the program's own user: the endpoint refuses this one.
    std::vector<ptt_stress::phase> kept;
    for (const ptt_stress::phase& ph : phases) {
        if (ph.level_reader || ptt_stress::changes_over_ipc(ph))
            printf("left out as an ordinary user (needs an IPC client of that user): %s\n", ptt_stress::phase_name(ph).c_str());
        else
            kept.push_back(ph);
    }
    phases = kept;
    int total_faults = 0;
    for (int busy : {8, 24}) {
        outcome o[2];
        const double load_before = loadavg1();
        {
            ptt_stress::busy_load load(busy);
            for (int with = 0; with < 2; with++) {
                bare_reader bare;
                o[with].r = ptt_stress::run(program, phases, w, 7 + busy, with == 0, Clock::time_point::max(),
                                            with ? &with_rtkit : &without_rtkit);
                o[with].longest_ms = bare.ok ? bare.f->longest_ms.load() : -1;
                o[with].over_100 = bare.ok ? bare.f->over_100.load() : -1;
                total_faults += o[with].r.faults;
            }
        }
        printf("\nas nobody, beside %d busy processes (load average %.2f before, %.2f after)\n", busy, load_before,
               loadavg1());
        printf("  %-44s %-22s %s\n", "", "without RealtimeKit", "with RealtimeKit");
        printf("  %-44s %-22d %d\n", "faults", o[0].r.faults, o[1].r.faults);
        printf("  %-44s %-22d %d\n", "presses", o[0].r.presses, o[1].r.presses);
        printf("  %-44s %-22ld %ld\n", "bare reader: longest wait for sound (ms)", o[0].longest_ms, o[1].longest_ms);
        printf("  %-44s %-22ld %ld\n", "bare reader: waits over 100 ms", o[0].over_100, o[1].over_100);
        printf("  without RealtimeKit, per phase:\n%s%s  with RealtimeKit, per phase:\n%s%s", o[0].r.summary.c_str(),
               o[0].r.report.c_str(), o[1].r.summary.c_str(), o[1].r.report.c_str());
        fflush(stdout);
    }
    const std::string rtkit_said = session.svc.rtkit.output();
    printf("\nRealtimeKit's watchdog %s\n", rtkit_said.find("starving") == std::string::npos ? "never tripped" : "TRIPPED");
    w.close();
    return total_faults ? 1 : 0;
}
