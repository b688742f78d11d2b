// The monitor's events that main could not take at once (its queue full: main lags). The engine
// never waits for main: a state event that cannot go out is kept here, the newest value of each
// kind (of each group for a group's toggle mute) replacing an older one still waiting, and goes
// out, in the order the kinds first waited, as soon as main reads again. Levels are never kept:
// a late level is worthless. Only the monitor's thread uses a queue.
#pragma once
#include <cstddef>
#include <vector>

#include "engine/monitor_records.h"

struct monitor_event_queue {
    std::vector<monitor_event> waiting;  // oldest first; activity arrays owned here
};

// Keeps the event (its activity array passes to the queue), in place of a waiting one of the
// same kind (and group), whose array is freed.
void monitor_event_queue_put(monitor_event_queue* q, const monitor_event& e);
// Hands the waiting events to try_send in order, up to the first it does not take (false);
// a taken event's array belongs to the receiver. True when none is left waiting.
bool monitor_event_queue_flush(monitor_event_queue* q, bool (*try_send)(void* ctx, const monitor_event& e),
                               void* ctx);
// Frees what waits.
void monitor_event_queue_clear(monitor_event_queue* q);
inline bool monitor_event_queue_empty(const monitor_event_queue* q) { return q->waiting.empty(); }
