// Which profile the desktop selects for automatic profile switching.
//
// The profiles are walked in list order and, within each, their activation triggers in order; a
// trigger without text is skipped. A trigger matches when its text is byte for byte equal
// (case-sensitive) to the foreground entry's text of the trigger's type (binary name, binary
// path or window title), or, unless it is active-window-only, to that text of any process in the
// list (the list has no window titles, so title triggers match the foreground window only).
// The first matching trigger's profile is the target; when that is the last profile, the
// target is the current profile (no switch). When nothing matches, the target is the last
// profile: the last profile is the fallback, and its own triggers only ever keep the current
// profile.
#pragma once
#include <cstddef>

#include "app/process_monitor.h"
#include "proto/settings.pb.h"

// The index of the target profile (the settings' `profile` when nothing is to change). The
// settings must hold at least one profile; `foreground` may be null (no foreground entry).
size_t auto_switch_profile_target(const morvane_settings_t* settings, const process_monitor_entry* foreground,
                                  const process_monitor_entry* processes, size_t processes_count);

// The same against the process monitor's data, read under its lock.
size_t auto_switch_profile_target_now(const morvane_settings_t* settings);
