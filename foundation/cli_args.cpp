/*
 * Parses the command line into one process-wide cli_args record and rebuilds command lines from
 * it. cli_args_init or cli_args_init_at must run first. It copies argv, derives the program folder
 * and the settings file path, and applies each known option in order; only then does it mark the
 * record initialized, and every getter asserts that mark. The rebuilders walk the stored argv with
 * the parser's option table, filter and re-add options for each form, and either quote them into
 * one string or return them as separate strings. Task names hash the program path and settings
 * path into a short name.
 */
#include "foundation/cli_args.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <system_error>

#include "blake3.h"
#include "core/strxcpy.h"
#include "core/xmalloc.h"
#include "foundation/util.h"
#include "foundation/morvane_pb.h"
#include "foundation/w_log.h"

namespace {

// One value per recognised option; kOptions maps each name to one, and apply_option and
// rebuild_pieces switch on it.
enum class opt {
    console,
    minimized,
    force_update,
    debug_ipc,
    debug_keys,
    no_autostart,
    no_hooks,
    no_keyboard_hook,
    no_mouse_hook,
    no_tray,
    no_joystick,
    no_raw_input,
    sfx_volume_in_db,
    bind_xinput,
    ric,
    cip,
    autostart_dir,
    uninstall,
    crashpad,
    no_crashpad,
    refresh_ext_input_on_timer,
    task_add,
    task_remove,
    settings_file,
    new_instance,
    experimental,
    no_experimental,
    with_global_mute,
    no_shutdown_failsafe,
    restarted_by,
    check_running,
};

// When takes_value is set, the next argv element is this option's value, and both the parser and
// the rebuilder consume it together with the option.
struct option_entry {
    const char* name;
    opt id;
    bool takes_value;
};

// Exact, case-sensitive names; anything else on the command line is ignored.
constexpr option_entry kOptions[] = {
    {"--console", opt::console, false},
    {"--minimized", opt::minimized, false},
    {"--force-update", opt::force_update, false},
    {"--debug-ipc", opt::debug_ipc, false},
    {"--debug-keys", opt::debug_keys, false},
    {"--no-autostart", opt::no_autostart, false},
    {"--no-hooks", opt::no_hooks, false},
    {"--no-keyboard-hook", opt::no_keyboard_hook, false},
    {"--no-mouse-hook", opt::no_mouse_hook, false},
    {"--no-tray", opt::no_tray, false},
    {"--no-joystick", opt::no_joystick, false},
    {"--no-raw-input", opt::no_raw_input, false},
    {"--sfx-volume-in-db", opt::sfx_volume_in_db, false},
    {"--bind-xinput", opt::bind_xinput, false},
    {"--ric", opt::ric, true},
    {"--cip", opt::cip, true},
    {"--autostart-dir", opt::autostart_dir, true},
    {"--uninstall", opt::uninstall, false},
    {"--crashpad", opt::crashpad, false},
    {"--no-crashpad", opt::no_crashpad, false},
    {"--refresh-ext-input-on-timer", opt::refresh_ext_input_on_timer, false},
    {"--task-add", opt::task_add, true},
    {"--task-remove", opt::task_remove, true},
    {"--settings-file", opt::settings_file, true},
    {"--new-instance", opt::new_instance, false},
    {"--experimental", opt::experimental, false},
    {"--no-experimental", opt::no_experimental, false},
    {"--with-global-mute", opt::with_global_mute, false},
    {"--no-shutdown-failsafe", opt::no_shutdown_failsafe, false},
    {CLI_ARGS_RESTARTED_BY, opt::restarted_by, true},
    {CLI_ARGS_CHECK_RUNNING, opt::check_running, false},
};

// Linear exact match; returns null for anything not in kOptions, including values and unknown
// options.
const option_entry* find_option(const char* arg) {
    for (const option_entry& e : kOptions) {
        if (strcmp(arg, e.name) == 0) return &e;
    }
    return nullptr;
}

const char kSettingsFileName[] = "Morvane.settings.bin";

// Adds a '/' only when dir does not already end in one, so "/opt/m" and "/opt/m/" both give
// "/opt/m/name". The caller owns the copy.
char* join_path(const char* dir, const char* name) {
    std::string s = dir;
    if (s.empty() || s.back() != '/') s += '/';
    s += name;
    return xstrdup(s.c_str());
}

// Frees the earlier value first, so an option given twice keeps its last value.
void replace_string(char** field, const char* value) {
    xfree(*field);
    *field = xstrdup(value);
}

// The folder of the program file: the text before the last '/' ("/" for a program in the root
// folder). A backslash is an ordinary character of a file name here, never a separator. Without
// any '/', the current directory.
char* program_dir_of(const char* program_path) {
    const char* slash = strrchr(program_path, '/');
    if (slash == nullptr) return get_program_dir("");  // no separator: the current directory
    if (slash == program_path) return xstrdup("/");
    // A relative path keeps its relative folder: "bin/prog" gives "bin".
    return xstrndup(program_path, (size_t)(slash - program_path));
}

// A file name or relative path is taken relative to the program directory, so that the
// resolved path stays right whatever the working directory is.
void set_settings_file(cli_args* self, const char* value) {
    // For example, "x.bin" with program folder "/opt/m" gives "/opt/m/x.bin"; a later
    // --settings-file replaces the earlier path.
    char* path = value[0] == '/' ? xstrdup(value) : join_path(self->program_dir_utf8, value);
    xfree(self->settings_file_path_utf8);
    self->settings_file_path_utf8 = path;
}

// Options act in command-line order, so the last of a pair wins: "--crashpad --no-crashpad" leaves
// crashpad 0. value is null for options that take none.
void apply_option(cli_args* self, opt id, const char* value) {
    switch (id) {
    case opt::console: self->console = 1; break;
    case opt::minimized: self->minimized = 1; break;
    case opt::force_update: self->force_update = 1; break;
    case opt::debug_ipc: self->debug_ipc = 1; break;
    case opt::debug_keys: self->debug_keys = 1; break;
    case opt::no_autostart: self->autostart = 0; break;
    case opt::no_hooks:
        self->keyboard_hook = 0;
        self->mouse_hook = 0;
        break;
    case opt::no_keyboard_hook: self->keyboard_hook = 0; break;
    case opt::no_mouse_hook: self->mouse_hook = 0; break;
    case opt::no_tray: self->no_tray = 1; break;
    case opt::no_joystick: self->joystick = 0; break;
    case opt::no_raw_input: self->raw_input = 0; break;
    case opt::sfx_volume_in_db: self->sfx_volume_in_db = 1; break;
    case opt::bind_xinput: self->bind_xinput = 1; break;
    case opt::ric:
        self->ric = 1;
        replace_string(&self->ric_name, value);
        break;
    case opt::cip:
        self->cip = 1;
        // Copied into the fixed cip_name array, bounded by its size.
        strxcpy(self->cip_name, value, (int32_t)sizeof self->cip_name);
        break;
    case opt::autostart_dir: replace_string(&self->autostart_dir, value); break;
    case opt::uninstall: self->uninstall = 1; break;
    case opt::crashpad: self->crashpad = 1; break;
    case opt::no_crashpad: self->crashpad = 0; break;
    case opt::refresh_ext_input_on_timer: self->refresh_ext_input_on_timer = 1; break;
    case opt::task_add:
    case opt::task_remove: {
        // Grows the array by one per task option, so adds and removes keep their command-line
        // order in one list, with op telling them apart.
        self->tasks = (cli_args_task*)xarray_resize(self->tasks, self->tasks_count, self->tasks_count + 1,
                                                    sizeof(cli_args_task));
        self->tasks[self->tasks_count].op = id == opt::task_add ? CLI_ARGS_TASK_ADD : CLI_ARGS_TASK_REMOVE;
        self->tasks[self->tasks_count].arg = xstrdup(value);
        self->tasks_count++;
        break;
    }
    case opt::settings_file: set_settings_file(self, value); break;
    case opt::new_instance: self->new_instance = 1; break;
    case opt::experimental: self->experimental = 1; break;
    case opt::no_experimental: self->experimental = 0; break;
    case opt::with_global_mute: self->with_global_mute = 1; break;
    case opt::no_shutdown_failsafe: self->shutdown_failsafe = 0; break;
    case opt::restarted_by: replace_string(&self->restarted_by, value); break;
    case opt::check_running: self->check_running = 1; break;
    }
}

// boot_line and boot_arguments differ only in the leading program path. Both boot forms take
// --minimized and --with-global-mute from the caller's settings rather than from the command line.
enum class form {
    restart,        // arguments only
    boot_line,      // program path, then arguments
    boot_arguments  // arguments only
};

// always_quote forces quotes even when every character is shell-safe.
struct piece {
    std::string text;
    bool always_quote;
};

// The arguments of a rebuilt command line, walked with the parser's own option table so that
// an option's value is always kept together with its option: "--minimized" and (for start on
// boot, where the setting decides) "--with-global-mute" are left out as options, never as
// values; the value of "--settings-file" is replaced by the resolved absolute path, so a
// restarted instance opens the same file from any working directory. Who asked for this run's
// restart ("--restarted-by" and its value) is never passed on, nor "--check-running".
std::vector<piece> rebuild_pieces(const cli_args* self, form f, uint32_t start_on_boot_type, uint8_t with_global_mute) {
    std::vector<piece> out;
    const bool boot = f != form::restart;
    for (int32_t i = 1; i < self->argc; i++) {
        const char* arg = self->argv_utf8[i];
        const option_entry* e = find_option(arg);
        // An option that takes a value and has one consumes both at once, so a value such as
        // "--minimized" after "--ric" is kept and never filtered as an option.
        if (e != nullptr && e->takes_value && i + 1 < self->argc) {
            i++;
            if (e->id == opt::restarted_by) continue;
            out.push_back({arg, false});
            // Every --settings-file occurrence gets the same final path, the one the last
            // occurrence set during parsing.
            if (e->id == opt::settings_file)
                out.push_back({self->settings_file_path_utf8, true});
            else
                out.push_back({self->argv_utf8[i], false});
            continue;
        }
        if (e != nullptr && (e->id == opt::minimized || e->id == opt::check_running)) continue;
        if (boot && e != nullptr && e->id == opt::with_global_mute) continue;
        out.push_back({arg, false});
    }
    if (boot) {
        // Minimized comes from the start-on-boot type's flags; global mute is added only for the
        // exact value 1.
        if (morvane_start_on_boot_type_flags((morvane_start_on_boot_type_t)start_on_boot_type).minimized)
            out.push_back({"--minimized", false});
        if (with_global_mute == 1) out.push_back({"--with-global-mute", false});
    }
    return out;
}

bool is_shell_safe(unsigned char c) {
    if (c >= 0x80) return true;  // UTF-8 sequences need no quoting
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // The NUL check is needed because strchr also finds the string's terminator, which would
    // otherwise count '\0' as safe.
    return strchr("_@%+=:,./-", c) != nullptr && c != '\0';
}

// Double quotes with \ before ", \, $ and `: read back the same by a POSIX shell and by a
// desktop entry's Exec line.
void append_quoted(std::string* out, const std::string& arg, bool always_quote) {
    // An empty argument is quoted to "" so it stays a separate argument.
    bool quote = always_quote || arg.empty();
    for (unsigned char c : arg) {
        if (!is_shell_safe(c)) quote = true;
    }
    if (!quote) {
        *out += arg;
        return;
    }
    *out += '"';
    // For example, a b$c becomes "a b\$c".
    for (char c : arg) {
        if (c == '"' || c == '\\' || c == '$' || c == '`') *out += '\\';
        *out += c;
    }
    *out += '"';
}

char* build_text(const cli_args* self, form f, uint32_t start_on_boot_type, uint8_t with_global_mute) {
    // Each piece is preceded by one space, so the arguments-only forms start with a space:
    // "--console" gives " --console".
    std::string text;
    if (f == form::boot_line) append_quoted(&text, self->program_path_utf8, true);
    for (const piece& p : rebuild_pieces(self, f, start_on_boot_type, with_global_mute)) {
        text += ' ';
        append_quoted(&text, p.text, p.always_quote);
    }
    return xstrdup(text.c_str());
}

std::vector<std::string> build_argv(const cli_args* self, form f, uint32_t start_on_boot_type, uint8_t with_global_mute) {
    // argv[0] is the program path in every form; the elements stay unquoted because each is passed
    // separately.
    std::vector<std::string> argv{self->program_path_utf8};
    for (piece& p : rebuild_pieces(self, f, start_on_boot_type, with_global_mute)) argv.push_back(std::move(p.text));
    return argv;
}

// The program path enters the hash as UTF-16LE, the settings file path as UTF-8, neither with
// its terminator; the name shows the first 8 bytes of the digest.
char* task_name(const char* program_path, const char* settings_file_path) {
    // The same program path and settings path always give the same name, so the name can be
    // rebuilt on a later run.
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    char16_t* wide = utf_8_to_utf_16_alloc(program_path);
    if (wide != nullptr) {
        std::string le;
        for (const char16_t* p = wide; *p; p++) {
            // Each UTF-16 unit goes in low byte first: 'A' (0x0041) adds 0x41, then 0x00.
            le += (char)(*p & 0xff);
            le += (char)(*p >> 8);
        }
        blake3_hasher_update(&hasher, le.data(), le.size());
        xfree(wide);
    } else {
        blake3_hasher_update(&hasher, program_path, strlen(program_path));  // not UTF-8: its bytes
    }
    if (settings_file_path != nullptr) blake3_hasher_update(&hasher, settings_file_path, strlen(settings_file_path));
    uint8_t digest[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&hasher, digest, sizeof digest);
    std::string name = "Morvane.";
    // The first 8 digest bytes, high nibble first, make 16 hex digits after "Morvane.".
    for (int i = 0; i < 8; i++) {
        name += "0123456789abcdef"[digest[i] >> 4];
        name += "0123456789abcdef"[digest[i] & 15];
    }
    return xstrdup(name.c_str());
}

// The process's single record, behind cli_args_get and the rebuilders.
cli_args g_args;

// Asserts that init has run and that release has not cleared the flag since.
const cli_args* initialized_args() {
    const bool m_is_initialized = g_args.m_is_initialized != 0;
    w_assert(m_is_initialized);
    return &g_args;
}

}  // namespace

bool cli_args_parse(cli_args* self, int argc, const char* const* argv, const char* program_path, std::string* error) {
    // Clears the whole record, then turns on the options that default to on and that the --no-
    // options turn off.
    memset(self, 0, sizeof *self);
    self->crashpad = 1;
    self->joystick = 1;
    self->keyboard_hook = 1;
    self->mouse_hook = 1;
    self->raw_input = 1;
    self->autostart = 1;
    self->shutdown_failsafe = 1;

    self->argc = argc;
    // argc + 1 slots leave a null after the last copy; argv[0] is copied too but never parsed as
    // an option.
    self->argv_utf8 = (char**)xcalloc((size_t)argc + 1, sizeof(char*));
    for (int i = 0; i < argc; i++) self->argv_utf8[i] = xstrdup(argv[i]);

    self->program_path_utf8 = xstrdup(program_path);
    self->program_dir_utf8 = program_dir_of(program_path);
    // The default settings path, replaced later if --settings-file appears.
    self->settings_file_path_utf8 = join_path(self->program_dir_utf8, kSettingsFileName);

    for (int i = 1; i < argc; i++) {
        const option_entry* e = find_option(argv[i]);
        // Unknown arguments are skipped, not treated as errors.
        if (e == nullptr) continue;
        const char* value = nullptr;
        if (e->takes_value) {
            if (i + 1 >= argc) {
                // For example, a trailing "--ric" fails with "--ric without argument"; the record
                // keeps what was copied and applied so far, for cli_args_release to free.
                if (error != nullptr) *error = std::string(e->name) + " without argument";
                return false;
            }
            // Consumed even when it looks like an option: "--ric --console" makes "--console" the
            // ric name.
            value = argv[++i];
        }
        apply_option(self, e->id, value);
    }
    return true;
}

void cli_args_release(cli_args* self) {
    // The null check covers a record that was only zeroed and never parsed.
    for (int32_t i = 0; i < self->argc && self->argv_utf8 != nullptr; i++) xfree(self->argv_utf8[i]);
    xfree(self->argv_utf8);
    xfree(self->program_path_utf8);
    xfree(self->program_dir_utf8);
    xfree(self->settings_file_path_utf8);
    xfree(self->ric_name);
    xfree(self->autostart_dir);
    xfree(self->restarted_by);
    for (uint32_t i = 0; i < self->tasks_count; i++) xfree(self->tasks[i].arg);
    xfree(self->tasks);
    // Clearing the record also clears m_is_initialized, so the getters assert until the next init.
    memset(self, 0, sizeof *self);
}

void cli_args_init_at(int argc, const char* const* argv, const char* program_path) {
    w_assert(argc > 0);
    w_assert(argv != NULL);
    std::string error;
    // Releases before parsing, because parsing zeroes the record and would otherwise lose the
    // earlier allocations.
    cli_args_release(&g_args);  // a second start replaces the first record
    if (!cli_args_parse(&g_args, argc, argv, program_path, &error)) w_assert_msg("%s", error.c_str());
    // Set after parsing, because cli_args_parse zeroes the record on entry.
    g_args.is_admin = is_running_as_admin() ? 1 : 0;
    // Marked last, so the getters only ever see a fully parsed record.
    g_args.m_is_initialized = 1;
}

const char* cli_args_helper_path(void) {
    // Static, so the returned pointer stays valid after return; each call rewrites it.
    static std::string helper;
    const cli_args* a = cli_args_get();
    if (!a->program_dir_utf8) return a->program_path_utf8;
    helper = std::string(a->program_dir_utf8) + "/" + CLI_ARGS_HELPER_NAME;
    struct stat st;
    // The helper next to the program is used only when it is a regular, executable file; otherwise
    // the program itself is returned.
    if (stat(helper.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(helper.c_str(), X_OK) == 0) return helper.c_str();
    return a->program_path_utf8;
}

void cli_args_init(int argc, const char* const* argv) {
    w_assert(argc > 0);
    w_assert(argv != NULL);
    char* exe = get_program_path();
    std::string path;
    if (exe != nullptr) {
        path = exe;
        xfree(exe);
    } else {
        // Only without /proc: make argv[0] absolute now, before the program changes into its
        // own directory and a relative path would point somewhere else.
        std::error_code ec;
        path = std::filesystem::absolute(argv[0], ec).lexically_normal().string();
        // If making argv[0] absolute fails, the raw argv[0] is used as given.
        if (ec) path = argv[0];
    }
    cli_args_init_at(argc, argv, path.c_str());
}

void cli_args_deinit(void) {
    cli_args_release(&g_args);
}

const cli_args* cli_args_get(void) {
    return initialized_args();
}

void cli_args_dump(void) {
    const cli_args* a = initialized_args();
    w_log_printf(W_LOG_POS_FMT "program_path_utf8: %s\n", W_LOG_POS, a->program_path_utf8);
    w_log_printf(W_LOG_POS_FMT "program_dir_utf8: %s\n", W_LOG_POS, a->program_dir_utf8);
    w_log_printf(W_LOG_POS_FMT "settings_file_path_utf8: %s\n", W_LOG_POS, a->settings_file_path_utf8);
    // Anyone can start the program with the option: its text is told as it came, made safe.
    if (a->restarted_by)
        w_log_printf(W_LOG_POS_FMT "restarted at the request of %s\n", W_LOG_POS,
                     str_printable(a->restarted_by, CLI_ARGS_RESTARTED_BY_MAX).c_str());
}

char* cli_args_get_command_line(void) {
    // The restart form ignores the start-on-boot type and mute, which are passed as 0.
    return build_text(initialized_args(), form::restart, 0, 0);
}

char* cli_args_get_start_on_boot_command_line(uint32_t start_on_boot_type, uint8_t with_global_mute) {
    return build_text(initialized_args(), form::boot_line, start_on_boot_type, with_global_mute);
}

char* cli_args_get_start_on_boot_arguments(uint32_t start_on_boot_type, uint8_t with_global_mute) {
    return build_text(initialized_args(), form::boot_arguments, start_on_boot_type, with_global_mute);
}

std::vector<std::string> cli_args_get_restart_argv(const char* restarted_by) {
    std::vector<std::string> argv = build_argv(initialized_args(), form::restart, 0, 0);
    // Null or empty adds nothing. Otherwise the name is cut to CLI_ARGS_RESTARTED_BY_MAX bytes and
    // appended after the rebuilt arguments, which already dropped this run's own --restarted-by.
    if (restarted_by && restarted_by[0]) {
        argv.push_back(CLI_ARGS_RESTARTED_BY);
        argv.push_back(std::string(restarted_by).substr(0, CLI_ARGS_RESTARTED_BY_MAX));
    }
    return argv;
}

std::vector<std::string> cli_args_get_start_on_boot_argv(uint32_t start_on_boot_type, uint8_t with_global_mute) {
    // Arguments-only boot form, returned as separate strings with the program path first.
    return build_argv(initialized_args(), form::boot_arguments, start_on_boot_type, with_global_mute);
}

char* cli_args_get_task_name(void) {
    const cli_args* a = initialized_args();
    return task_name(a->program_path_utf8, a->settings_file_path_utf8);
}

// Hashes the program path alone, without the settings file path.
char* cli_args_get_legacy_task_name(void) {
    return task_name(initialized_args()->program_path_utf8, nullptr);
}
