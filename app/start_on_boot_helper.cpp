#include "app/start_on_boot_helper.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/w_log.h"
#include "platform/desktop_entry.h"
#include "platform/path_trust.h"

namespace {

constexpr const char* k_shell = "/bin/sh";
constexpr size_t k_max_name_length = 200;

struct state {
    bool initialized = false;
    bool env_set = false;
    start_on_boot_env env;
};

state self;

// pkexec tells the program it runs who asked for it; anyone else is the real user.
uint32_t task_user(void) {
    const char* text = getenv("PKEXEC_UID");
    if (text && text[0]) {
        char* end = nullptr;
        errno = 0;
        unsigned long value = strtoul(text, &end, 10);
        if (errno == 0 && *end == '\0' && text[0] >= '0' && text[0] <= '9' && value <= UINT32_MAX)
            return (uint32_t)value;
    }
    return (uint32_t)getuid();
}

}  // namespace

start_on_boot_env start_on_boot_default_env(void) {
    start_on_boot_env env;
    env.user_dir = desktop_entry_user_autostart_dir();
    env.task_dir = DESKTOP_ENTRY_SYSTEM_AUTOSTART_DIR;
    env.task_uid = task_user();
    env.program_is_trusted = platform_path_only_root_can_change;
    env.run_elevated = platform_elevation_run;
    return env;
}

void start_on_boot_set_env(const start_on_boot_env* env) {
    self.env_set = env != nullptr;
    if (env) self.env = *env;
}

const start_on_boot_env& start_on_boot_get_env(void) {
    if (!self.env_set) {
        self.env = start_on_boot_default_env();
        self.env_set = true;
    }
    return self.env;
}

std::string start_on_boot_task_guard(uint32_t uid) {
    return "[ \"$(id -u)\" = " + std::to_string(uid) + " ] && exec \"$0\" \"$@\"";
}

std::string start_on_boot_entry_path(const std::string& dir, const std::string& name) {
    if (name.empty() || name.size() > k_max_name_length || name[0] == '.' || dir.empty()) return "";
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) return "";
    }
    return dir + "/" + name + ".desktop";
}

bool start_on_boot_helper_init(void) {
    self.initialized = true;
    return true;
}

bool start_on_boot_helper_init2(void) { return start_on_boot_helper_init(); }

void start_on_boot_helper_deinit(void) { self.initialized = false; }

bool start_on_boot_create_task(const std::string& name, const std::string& path, const std::vector<std::string>& args) {
    if (!self.initialized) return false;
    const start_on_boot_env& env = start_on_boot_get_env();
    const std::string entry = start_on_boot_entry_path(env.task_dir, name);
    if (entry.empty()) {
        w_log_printf(W_LOG_POS_FMT "ERR: refused task name \"%s\"\n", W_LOG_POS, name.c_str());
        return false;
    }
    std::string why;
    if (path.empty() || path[0] != '/' || !env.program_is_trusted(path.c_str(), &why)) {
        w_log_printf(W_LOG_POS_FMT
                     "ERR: refused to start %s at logon: the program file and every folder above it must be "
                     "owned by root and writable by no one else (%s)\n",
                     W_LOG_POS, path.c_str(), path.empty() || path[0] != '/' ? "not an absolute path" : why.c_str());
        return false;
    }
    desktop_entry_delete(entry);  // created afresh
    std::vector<std::string> argv{k_shell, "-c", start_on_boot_task_guard(env.task_uid), path};
    argv.insert(argv.end(), args.begin(), args.end());
    const int rc = desktop_entry_write(entry, "Morvane", argv, 0644, 0755);
    if (rc != 0) w_log_printf(W_LOG_POS_FMT "ERR: writing %s failed: %s\n", W_LOG_POS, entry.c_str(), strerror(rc));
    return rc == 0;
}

start_on_boot_found_task start_on_boot_get_task(const std::string& name) {
    start_on_boot_found_task task{false, "", {}};
    if (!self.initialized) return task;
    const start_on_boot_env& env = start_on_boot_get_env();
    const std::string entry = start_on_boot_entry_path(env.task_dir, name);
    std::vector<std::string> argv;
    if (entry.empty() || desktop_entry_read_exec(entry, &argv) != 0) return task;
    if (argv.size() < 4 || argv[0] != k_shell || argv[1] != "-c" || argv[2] != start_on_boot_task_guard(env.task_uid) ||
        argv[3].empty())
        return task;
    task.found = true;
    task.path = argv[3];
    task.args.assign(argv.begin() + 4, argv.end());
    return task;
}

bool start_on_boot_delete_task(const std::string& name) {
    if (!self.initialized) return false;
    const std::string entry = start_on_boot_entry_path(start_on_boot_get_env().task_dir, name);
    return !entry.empty() && desktop_entry_delete(entry) == 0;
}
