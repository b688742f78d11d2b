// The push-to-talk key over many presses of the real program (tests/support/ptt_stress.h): 300
// MANUAL holds of 50-700 ms, 100 AUTOMATIC and 100 TAP_PTT presses of the key, 100 presses of the
// middle button in each mode; once beside an idle machine and once beside 8 busy processes, the
// program without real-time priority. Prints the faults of each run (a fault: a press that did
// not reach the focused window as exactly one press and one release, the release not before the
// user let go). Run by hand on a desktop:
//   tests/harness/with-desktop.sh build/bench/ptt_stress_bench [program] [scale, default 1.0]
#include <cstdlib>

#include "tests/support/ptt_stress.h"

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    const char* program = argc > 1 ? argv[1] : MORVANE_PROGRAM;
    double scale = argc > 2 ? atof(argv[2]) : 1.0;
    if (!mic_fifo()) {
        fprintf(stderr, "run under tests/harness/with-desktop.sh\n");
        return 2;
    }
    if (!ptt_stress::drop_realtime_right()) {
        fprintf(stderr, "real-time scheduling is still possible here\n");
        return 2;
    }
    test_window w;
    if (!w.open("push-to-talk stress bench")) {
        fprintf(stderr, "no focused window\n");
        return 2;
    }
    auto n = [&](int count) { return std::max(1, (int)(count * scale)); };
    int total_faults = 0;
    for (int busy : {0, 8}) {
        ptt_stress::busy_load load(busy);
        ptt_stress::result r = ptt_stress::run(program, ptt_stress::phases(n(300), n(100), n(100), n(100)), w, 7 + busy);
        printf("%d busy processes, no real-time priority: %d faults in %d presses\n%s", busy, r.faults, r.presses,
               r.report.c_str());
        fflush(stdout);
        total_faults += r.faults;
    }
    w.close();
    return total_faults ? 1 : 0;
}
