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
// twice while speech holds the key after the let-go, and 30 in MANUAL_OPEN_MIC_TO_PTT with it
// changed twice while the user talks after the let-go, a recorder on the microphone. Once beside
// an idle machine and once beside 8 busy processes, the program without real-time priority, X's
// key repeat on. Prints the faults of each phase and the first faults
// (a fault: a press that broke one of the rules the header lists). Run by hand on a desktop:
//   tests/harness/with-desktop.sh build/bench/ptt_stress_bench [program] [scale, default 1.0] [text]
// (with a text, only the phases whose names hold it, e.g. "speech" or "SIGKILL").
#include <cstdlib>

#include "tests/support/ptt_stress.h"

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    const char* program = argc > 1 ? argv[1] : MORVANE_PROGRAM;
    double scale = argc > 2 ? atof(argv[2]) : 1.0;
    std::vector<ptt_stress::phase> phases;
    for (const ptt_stress::phase& ph : ptt_stress::phases(true, scale))
        if (argc <= 3 || ptt_stress::phase_name(ph).find(argv[3]) != std::string::npos) phases.push_back(ph);
    if (!mic_fifo()) {
        fprintf(stderr, "run under tests/harness/with-desktop.sh\n");
        return 2;
    }
    if (!ptt_stress::drop_realtime_right()) {
        fprintf(stderr, "real-time scheduling is still possible here\n");
        return 2;
    }
    test_window w;
    if (!w.open("push-to-talk stress bench", false)) {  // X's key repeat stays on
        fprintf(stderr, "no focused window\n");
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
