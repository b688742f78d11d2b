// How a voice monitor comes into being, takes a new settings copy, picks its capture meter, its
// sound effects and the key output route, is enabled and disabled, and ends. Everything here
// runs on the monitor thread and reaches the world through the monitor's table of functions
// (engine/monitor.h), so tests drive it with recorders.
//
// What survives a reconfiguration: for the same current profile, each key group's record
// follows its group by id (state, toggle mute, held flags), plus the IPC key-group states (by
// position, as main numbers them), the global mutes, the level, the key tables and the loaded
// sounds whose source did not change. For another profile the records stay by position with
// their times and states reset, the IPC states are dropped and the level is 0. The meter stays
// unless the device changed; another meter type on the same device replaces it (the new meter
// opens while the old one still runs, and the old one reads the level until the new one
// delivers) with the key output, the endpoint's mute, the states, the level and the IPC states
// left as they are.
//
// The engine never leaves a key pressed behind it: disabling, giving up a meter and the end
// release the push-to-talk keys (never the keys the user physically holds), and giving up a
// meter unmutes its endpoint.
#pragma once
#include <cstdint>

#include "engine/monitor.h"

// A monitor without a working meter looks for its endpoint at this interval, doubled after every
// open that failed up to the maximum, and at once whenever the capture devices change.
constexpr uint64_t MONITOR_METER_RETRY_MS = 2000;
constexpr uint64_t MONITOR_METER_RETRY_MAX_MS = 60000;

// The deep copy every configure carries, and its release (null is ignored).
morvane_settings_t* monitor_settings_clone(const morvane_settings_t* settings);
void monitor_settings_free(morvane_settings_t* settings);

// A monitor around a settings copy, owned from then on: enabled, with its sounds loaded, its
// output route set and its meter opened (it exists even when no meter opens). Null for a null
// copy or one that fails the settings check (logged; the copy is freed).
monitor_engine* monitor_create(morvane_settings_t* settings, const monitor_io* io);
// Takes a new settings copy (owned from then on; a copy that fails the settings check is refused
// with a log line and freed). The meter is opened again when the profile names another device.
void monitor_configure(monitor_engine* m, morvane_settings_t* settings);
// Disabling puts every key group INACTIVE and releases the push-to-talk keys the engine may hold.
void monitor_set_enabled(monitor_engine* m, bool enabled);
// Releases the push-to-talk keys, unmutes the endpoint, closes the meter and the sounds and frees
// the record. Null is ignored.
void monitor_destroy(monitor_engine* m);

// Called by the thread on every turn: a monitor whose meter did not open, or whose capture
// ended, opens it again once its endpoint is listed; a meter that another replaced is closed
// once the new one delivers.
void monitor_retry_meter(monitor_engine* m, uint64_t now_ms);
