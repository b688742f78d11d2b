// The desktop's real-time service, RealtimeKit (org.freedesktop.RealtimeKit1 on the system bus,
// Debian package rtkit): it grants real-time scheduling and raised priority to ordinary users'
// threads, within limits it sets and checks (the process must cap RLIMIT_RTTIME at most at its
// RTTimeUSecMax, and it asks polkit whether the user may). It also demotes every thread it
// raised when it sees the machine's normal threads starve.
// The system bus is DBUS_SYSTEM_BUS_ADDRESS when set, else the system's own. Every call waits at
// most the time-out given at the start, and none logs. Errors come back as texts (the service's
// own, or why the bus could not be reached).
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>

struct platform_rtkit;

struct platform_rtkit_limits {
    int max_realtime_priority;  // highest real-time priority it grants
    int min_nice_level;         // lowest nice level it grants
    int64_t rttime_usec_max;    // the RLIMIT_RTTIME it asks for, at most
};

// Connects to the system bus and reads the service's limits (which starts the service where the
// bus starts it on demand). Null, with *error, when there is no bus or no service.
platform_rtkit* platform_rtkit_open(int timeout_ms, platform_rtkit_limits* limits, std::string* error);
// Null is ignored.
void platform_rtkit_close(platform_rtkit* rtkit);

// Real-time (round-robin, not inherited by forked children) at the priority for thread tid of
// process pid (both of the caller's user). True when granted; else *error says why.
bool platform_rtkit_make_realtime(platform_rtkit* rtkit, pid_t pid, pid_t tid, int priority, std::string* error);
// The nice level for thread tid of process pid. True when granted; else *error says why.
bool platform_rtkit_make_high_priority(platform_rtkit* rtkit, pid_t pid, pid_t tid, int nice, std::string* error);
