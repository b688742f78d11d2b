/*
 * Maps a linear level to whole tenths of a decibel, and a step back to its linear band.
 */
#include "foundation/level_display.h"

#include <algorithm>
#include <cmath>

int64_t level_display_step(double level) {
    if (!(level > 0)) return LEVEL_DISPLAY_SILENCE;
    // For example, 0.5 gives about -6.02 dB, which is step -60.
    double db = 20.0 * std::log10(level);
    return int64_t(std::llround(std::clamp(db, -1000.0, 1000.0) * 10.0));
}

void level_display_band(int64_t step, double* low, double* high) {
    if (step == LEVEL_DISPLAY_SILENCE) {
        *low = *high = 0;
        return;
    }
    *low = std::pow(10.0, (double(step) - 0.5) / 200.0);
    *high = std::pow(10.0, (double(step) + 0.5) / 200.0);
}
