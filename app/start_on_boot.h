// Start on boot: makes the program start when the user logs on, as the settings'
// start_on_boot_type and with_global_mute choose. YES and YES_MINIMIZED write an entry in the
// user's autostart folder at once; YES_ADMIN and YES_MINIMIZED_ADMIN are logon tasks that only
// root may change (app/start_on_boot_helper.h), so the program queues the changes as
// StartOnBootTask messages and runs itself through pkexec with "--task-add" and
// "--task-remove" arguments: the task mode, which makes the changes and exits.
//
// A declined or failed elevated run is logged once and remembered (registry value
// "StartOnBootDeclined"): start-up does not ask for the same run again; a change of the
// setting by the user does. Without pkexec nothing is remembered: the user is told once in the
// run (log and a message box: "needs pkexec (package pkexec)") and the next start asks again.
// A task registers the program file as the trust test resolved it (links followed).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "proto/settings.pb.h"
#include "proto/start_on_boot.pb.h"

#include <pb_decode.h>

struct start_on_boot_config {
    int32_t type;  // a StartOnBootType, or START_ON_BOOT_TYPE_UNKNOWN
    uint8_t with_global_mute;
};
// The previous configuration at start-up: not known, the stores tell what is registered.
inline constexpr int32_t START_ON_BOOT_TYPE_UNKNOWN = -1;
// Versions up to this one (major * 1000000 + minor * 1000 + patch) made the legacy task.
inline constexpr uint64_t START_ON_BOOT_LEGACY_TASK_LAST_VERSION = 4008000;

// Brings the stores in line with `next`. previous_app_version: the version that wrote the
// settings file (at start-up) or the program's own version. previous: the configuration before
// a change, or START_ON_BOOT_TYPE_UNKNOWN at start-up.
void start_on_boot_update(uint64_t previous_app_version, start_on_boot_config previous, start_on_boot_config next);
// Start-up: previous configuration unknown, the settings' pair as the new one.
void start_on_boot_update_at_start(uint64_t previous_app_version, const morvane_settings_t* settings);
// Applying new settings: does nothing unless start_on_boot_type or with_global_mute changed.
void start_on_boot_on_settings_changed(const morvane_settings_t* old_settings, const morvane_settings_t* new_settings);
// Uninstall: deletes both user entries and asks once for the removal of both tasks.
void start_on_boot_remove_all(void);
// The task mode ("--task-add"/"--task-remove" on the command line): handles every task of the
// command line in order; returns 0.
int start_on_boot_task_main(void);

// The queued changes of one elevated run, in order: "--task-add <base64>" and
// "--task-remove <base64>" pairs.
struct start_on_boot_queue {
    std::vector<std::string> args;
};
// The queue as one text: " --task-add <base64>" per item (what is logged and remembered).
std::string start_on_boot_queue_text(const start_on_boot_queue& queue);
// Runs the program's own executable elevated with the queued arguments; an empty queue runs
// nothing. Unless ask_again, a queue equal to the last declined one is not run again.
void task_add_or_remove_exec(const start_on_boot_queue& queue, bool ask_again);

// StartOnBootTask codec: UTF-16LE fields with their terminating NUL, encoded without a length
// prefix, then base64 (standard alphabet, "=" padding). A removal carries only the name.
std::string start_on_boot_task_encode(const std::string& identifier, const std::string* binary,
                                      const std::string* args);
// Decodes base64 and the message into *msg (release with pb_release). False on malformed input.
bool start_on_boot_task_decode(const char* base64, morvane_start_on_boot_task_t* msg);
