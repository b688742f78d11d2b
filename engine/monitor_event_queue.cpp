/*
 * Holds the monitor's state events that main has not taken. put overwrites a waiting event of the
 * same slot in place and frees its activity array; flush offers events oldest first and keeps
 * everything from the first refusal on; clear frees all.
 */
#include "engine/monitor_event_queue.h"

#include "core/xmalloc.h"

namespace {

// Toggle-mute events also match on key group, so two groups' mutes wait side by side.
bool same_slot(const monitor_event& a, const monitor_event& b) {
    if (a.kind != b.kind) return false;
    if (a.kind == MONITOR_EVENT_toggle_mute_changed)
        return a.payload.toggle_mute.key_group == b.payload.toggle_mute.key_group;
    return true;
}

void release(const monitor_event& e) {
    if (e.kind == MONITOR_EVENT_activity_state_changed) xfree(e.payload.activity.states);
}

}  // namespace

void monitor_event_queue_put(monitor_event_queue* q, const monitor_event& e) {
    for (monitor_event& w : q->waiting) {
        if (!same_slot(w, e)) continue;
        release(w);
        // Taking the old event's position keeps the order in which kinds first waited.
        w = e;
        return;
    }
    q->waiting.push_back(e);
}

bool monitor_event_queue_flush(monitor_event_queue* q, bool (*try_send)(void* ctx, const monitor_event& e),
                               void* ctx) {
    size_t sent = 0;
    while (sent < q->waiting.size() && try_send(ctx, q->waiting[sent])) sent++;
    // Only the taken prefix goes; its arrays now belong to the receiver.
    q->waiting.erase(q->waiting.begin(), q->waiting.begin() + (ptrdiff_t)sent);
    return q->waiting.empty();
}

void monitor_event_queue_clear(monitor_event_queue* q) {
    for (const monitor_event& e : q->waiting) release(e);
    q->waiting.clear();
}
