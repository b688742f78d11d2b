// Paces a loop to a number of milliseconds per frame.
#pragma once
#include <cstdint>

struct fps_limiter {
    uint64_t ms_per_frame;   // must be above 0
    uint64_t last_frame_ms;  // tick of the last frame start
};

// Sets both fields to 0; the owner then sets ms_per_frame.
void fps_limiter_init(fps_limiter* self);
// Milliseconds left until the next frame is due, or 0 when a frame starts now (now_ms then
// becomes last_frame_ms).
uint64_t fps_limiter_poll(fps_limiter* self, uint64_t now_ms);
// One turn of a paced loop: polls with clock() and, when the frame is not due yet, sleeps for
// the time left (at most one frame). True when a frame starts now.
bool fps_limiter_wait(fps_limiter* self, uint64_t (*clock)(void), void (*sleep)(uint32_t ms));
