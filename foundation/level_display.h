// The input level as the program shows it: in decibels to one decimal (the texts' resolution;
// a pixel of the settings window's level line is about 0.07 dB), at most once per frame the
// settings window draws a moving level at. What is not visible at that resolution is no change:
// a level is sent on (engine to main, main to its clients) only when its step moved.
#pragma once
#include <cstdint>

// A moved level is drawn, and sent to the settings window, at most this often.
inline constexpr uint64_t LEVEL_DISPLAY_INTERVAL_MS = 33;

// The level (linear, 0 to 1) as a whole number of tenths of a decibel; LEVEL_DISPLAY_SILENCE for
// no level at all (0, below, or not a number).
inline constexpr int64_t LEVEL_DISPLAY_SILENCE = INT64_MIN;
int64_t level_display_step(double level);

// The linear levels that show as the step: every level in [*low, *high] does (the edges may show
// as the neighbouring step). For silence: [0, 0].
void level_display_band(int64_t step, double* low, double* high);
