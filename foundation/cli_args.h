// The main program's command line: one process-wide option record filled once at start, the
// program's own path, its directory and the settings file path, the command lines and
// argument vectors for a restart and for start on boot, and the start-on-boot names.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum : uint32_t {
    CLI_ARGS_TASK_ADD = 1,     // "--task-add"
    CLI_ARGS_TASK_REMOVE = 2,  // "--task-remove"
};

// Given by a restart to the program it starts: who asked for it (the settings window, or a
// client and the tag it gave), for the new run's log. Text from outside: at most
// CLI_ARGS_RESTARTED_BY_MAX bytes of it are passed on and logged, made printable.
constexpr const char* CLI_ARGS_RESTARTED_BY = "--restarted-by";
constexpr size_t CLI_ARGS_RESTARTED_BY_MAX = 160;

// Only looks whether Morvane already runs at the settings file's IPC address, and ends (what
// `make run` asks before it starts a virtual desktop): when it does, says where and brings its
// window to the front, exit code 0; otherwise says nothing, exit code CLI_ARGS_NOT_RUNNING.
// Starts nothing and writes no file.
constexpr const char* CLI_ARGS_CHECK_RUNNING = "--check-running";
constexpr int CLI_ARGS_NOT_RUNNING = 3;

struct cli_args_task {
    uint32_t op;  // CLI_ARGS_TASK_ADD or CLI_ARGS_TASK_REMOVE
    char* arg;    // the option's value (base64 of a StartOnBootTask message)
};

struct cli_args {
    int32_t argc;  // the program itself included
    char** argv_utf8;
    uint8_t ric;
    char* ric_name;
    uint8_t cip;
    char cip_name[1024];
    uint8_t crashpad;
    uint8_t uninstall;
    uint8_t minimized;
    uint8_t force_update;
    uint8_t console;
    uint8_t debug_ipc;
    uint8_t debug_keys;
    uint8_t no_tray;
    uint8_t joystick;
    uint8_t sfx_volume_in_db;
    uint8_t bind_xinput;
    uint8_t keyboard_hook;
    uint8_t mouse_hook;
    uint8_t raw_input;
    char* program_path_utf8;        // absolute
    char* program_dir_utf8;         // absolute
    char* settings_file_path_utf8;  // absolute
    uint8_t autostart;
    char* autostart_dir;
    uint8_t refresh_ext_input_on_timer;
    uint8_t is_admin;
    cli_args_task* tasks;  // in command-line order
    uint32_t tasks_count;
    uint8_t new_instance;
    uint8_t experimental;
    uint8_t with_global_mute;
    uint8_t shutdown_failsafe;
    char* restarted_by;  // CLI_ARGS_RESTARTED_BY's value: who asked for the restart that started this run
    uint8_t check_running;  // CLI_ARGS_CHECK_RUNNING
    uint8_t m_is_initialized;
};

// Parses argv into self (zeroed and given the defaults first) with program_path (absolute) as
// the program's own file. argv[0] is kept but not used for any path. No I/O. On a value option
// without its value, returns false with the message in *error ("--settings-file without
// argument"); self then holds what was parsed so far and must still be released.
bool cli_args_parse(cli_args* self, int argc, const char* const* argv, const char* program_path, std::string* error);
// Frees what cli_args_parse allocated and zeroes the record.
void cli_args_release(cli_args* self);

// The process-wide record. cli_args_init takes the program path from /proc/self/exe (or, when
// that cannot be read, argv[0] made absolute against the current directory) and stops the
// program with the parse message when a value is missing. cli_args_init_at takes the path given.
void cli_args_init(int argc, const char* const* argv);
void cli_args_init_at(int argc, const char* const* argv, const char* program_path);
// The executable that runs the program's helper processes (the key guardian, the raw-input
// child): CLI_ARGS_HELPER_NAME beside the program when it is there and executable (it loads only
// what they use), else the program itself. Absolute; valid until the next init.
constexpr const char* CLI_ARGS_HELPER_NAME = "Morvane_Helper";
const char* cli_args_helper_path(void);
void cli_args_deinit(void);
const cli_args* cli_args_get(void);
// Logs the paths of the record, and who asked for the restart that started this run.
void cli_args_dump(void);

// Command lines as text (new strings, free with xfree). Arguments are quoted and escaped in the
// POSIX shell way (also what desktop entries' Exec lines take), so that splitting the text gives
// the same arguments back; the program path and the settings file path are always quoted.
// Restart: the arguments only, each after a blank.
char* cli_args_get_command_line(void);
// Start on boot (start_on_boot_type is a StartOnBootType of the settings; its minimized types
// add "--minimized"): the quoted program path, then the arguments.
char* cli_args_get_start_on_boot_command_line(uint32_t start_on_boot_type, uint8_t with_global_mute);
// Start on boot: the arguments only, each after a blank.
char* cli_args_get_start_on_boot_arguments(uint32_t start_on_boot_type, uint8_t with_global_mute);

// The same as argument vectors for starting a process directly: the program path first. A
// restart's vector ends with CLI_ARGS_RESTARTED_BY and `restarted_by` when that is given and
// not empty (cut to CLI_ARGS_RESTARTED_BY_MAX bytes).
std::vector<std::string> cli_args_get_restart_argv(const char* restarted_by = nullptr);
std::vector<std::string> cli_args_get_start_on_boot_argv(uint32_t start_on_boot_type, uint8_t with_global_mute);

// "Morvane." and 16 lower-case hex digits from the program path and the settings file path;
// the legacy name from the program path alone. New strings, free with xfree.
char* cli_args_get_task_name(void);
char* cli_args_get_legacy_task_name(void);
