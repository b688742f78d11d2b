#include "foundation/fps_limiter.h"

#include "foundation/w_log.h"

void fps_limiter_init(fps_limiter* self) {
    self->ms_per_frame = 0;
    self->last_frame_ms = 0;
}

uint64_t fps_limiter_poll(fps_limiter* self, uint64_t now_ms) {
    w_assert(self->ms_per_frame > 0);
    const uint64_t due = self->last_frame_ms + self->ms_per_frame;
    if (now_ms < due) return due - now_ms;
    self->last_frame_ms = now_ms;
    return 0;
}

bool fps_limiter_wait(fps_limiter* self, uint64_t (*clock)(void), void (*sleep)(uint32_t ms)) {
    uint64_t left = fps_limiter_poll(self, clock());
    if (left == 0) return true;
    // A clock that went back must not stall the loop for longer than a frame.
    if (left > self->ms_per_frame) left = self->ms_per_frame;
    if (left > UINT32_MAX) left = UINT32_MAX;
    sleep((uint32_t)left);
    return false;
}
