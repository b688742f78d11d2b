// The stores of start on boot and the logon-task store behind the elevated task mode.
//
// Types YES and YES_MINIMIZED are a desktop entry in the user's autostart folder. Types
// YES_ADMIN and YES_MINIMIZED_ADMIN are logon tasks: root-owned desktop entries in the
// autostart folder of every user (/etc/xdg/autostart), named "<task name>.desktop", mode 0644,
// whose Exec line starts the program for one user only:
//     /bin/sh -c '[ "$(id -u)" = <uid> ] && exec "$0" "$@"' <program path> <arguments...>
// (the script is fixed but for the number; the program path and the arguments reach it as
// arguments, never as script text). Only the elevated task mode changes that folder, and it
// registers a program only when the program file and every folder above it can be changed
// by root alone, so that no user can swap the program that other sessions start.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/elevation.h"

// The outside world of start on boot: folders, the user the tasks are for, the trust test of
// the program, the elevated run and what the user is shown. Tests use temporary folders and
// record the elevated runs.
struct start_on_boot_env {
    std::string user_dir;  // the user's autostart folder
    std::string task_dir;  // the folder of the logon tasks
    uint32_t task_uid;     // the user whose logon starts a task
    // Whether root alone can change the program; *checked receives the path that was checked
    // (links resolved): the one to register.
    bool (*program_is_trusted)(const char* path, std::string* checked, std::string* why);
    void (*run_elevated)(const std::vector<std::string>& argv, platform_elevation_done_fn done, void* ctx);
    void (*tell_user)(const char* text);  // must not wait for the user
};

// The real world: the XDG folders, the user who ran pkexec (PKEXEC_UID) or else the real
// user, platform_path_only_user_can_change for root, platform_elevation_run and a message box
// on a thread of its own.
start_on_boot_env start_on_boot_default_env(void);
// Replaces the world (null: back to the real one). The module keeps a copy; what the user was
// told in this run is forgotten.
void start_on_boot_set_env(const start_on_boot_env* env);
const start_on_boot_env& start_on_boot_get_env(void);
// Shows the text to the user through the env, the first time in a run only. Any thread.
void start_on_boot_tell_user_once(const char* text);

// A name of this program's tasks: "Morvane." and 16 lower-case hexadecimal digits, as the
// command line makes them. The task mode writes and removes no other entry.
bool start_on_boot_is_task_name(const std::string& name);

// The guard script of a logon task for one user.
std::string start_on_boot_task_guard(uint32_t uid);
// The path of a named entry in a folder; "" when the name is not a plain file name of letters,
// digits, ".", "_" and "-" that does not begin with "." (the names come from the command line
// of a run as root: they must never reach another folder).
std::string start_on_boot_entry_path(const std::string& dir, const std::string& name);

struct start_on_boot_found_task {
    bool found;
    std::string path;               // the program it starts
    std::vector<std::string> args;  // its arguments
};

// Connecting to the task store: nothing to connect to here; init and init2 mark the module
// ready and always succeed, deinit clears the mark.
bool start_on_boot_helper_init(void);
bool start_on_boot_helper_init2(void);
void start_on_boot_helper_deinit(void);

// Creates (or replaces) the task `name` starting `path` (as the trust test resolved it) with
// `args` for the env's task_uid. False when not initialised, for a name that is not one of this
// program's tasks, a program that is not trusted (logged with the reason) or a failed write.
bool start_on_boot_create_task(const std::string& name, const std::string& path, const std::vector<std::string>& args);
// A task counts as found only when its entry is of the shape above, for this env's task_uid,
// with a program path.
start_on_boot_found_task start_on_boot_get_task(const std::string& name);
// Deletes only an entry of one of this program's task names whose file is exactly what
// start_on_boot_create_task writes for the env's task_uid (others are logged and left alone).
// True only when the entry existed and was deleted.
bool start_on_boot_delete_task(const std::string& name);
