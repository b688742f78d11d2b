/*
 * Keeps the logon-task store: root-owned desktop entries in the task folder whose Exec line runs a
 * fixed shell guard that starts the registered program for one user id only. One module state
 * holds the init mark, the current env (the real one, built on first use unless one was set) and
 * whether the user was already told this run. Create refuses names outside the task shape and
 * programs that fail the env's trust test, and registers the path the test resolved. Get accepts
 * only entries of the exact guard shape. Delete removes a file only when its whole text is what
 * create would write.
 */
#include "app/start_on_boot_helper.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "core/xmalloc.h"
#include "foundation/w_log.h"
#include "platform/desktop_entry.h"
#include "platform/file.h"
#include "platform/message_box.h"
#include "platform/path_trust.h"

namespace {

constexpr const char* k_shell = "/bin/sh";
constexpr size_t k_max_name_length = 200;
constexpr const char* k_name_prefix = "Morvane.";
constexpr size_t k_name_digits = 16;
// An entry of this program is a few hundred bytes; a longer file is not one.
constexpr size_t k_max_entry_size = 65536;

// Shared by every call: initialized gates the three store calls, env_set says env holds a world
// (else the real one is built on first use), and told is atomic so tell_user_once shows at most
// one message per run from any thread.
struct state {
    bool initialized = false;
    bool env_set = false;
    std::atomic<bool> told{false};
    start_on_boot_env env;
};

state self;

// pkexec tells the program it runs who asked for it; anyone else is the real user.
uint32_t task_user(void) {
    // An unset or empty PKEXEC_UID, trailing text, a leading sign or space (which strtoul would
    // accept) or a value above UINT32_MAX falls back to the real uid: "1000" gives 1000, while
    // "1000x", "-1" and " 5" give getuid().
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

bool program_is_trusted(const char* path, std::string* checked, std::string* why) {
    return platform_path_only_user_can_change(path, 0, checked, why);
}

// A message box that nothing waits for.
void tell_user(const char* text) {
    // The text is copied into the thread because the caller's buffer may be gone when the box
    // opens; if no thread can be made, the message is dropped.
    try {
        std::thread([t = std::string(text)] { platform_message_box("Morvane", t.c_str(), PLATFORM_MESSAGE_BOX_WARNING); })
            .detach();
    } catch (const std::system_error&) {
    }
}

}  // namespace

// Whether the file at `path` is exactly the entry this program writes for the env's user;
// otherwise false with the reason.
static bool is_own_entry(const std::string& path, std::string* why) {
    const start_on_boot_env& env = start_on_boot_get_env();
    const std::string not_own = path + " is not an entry of this program for user " + std::to_string(env.task_uid);
    struct stat st;
    // lstat does not follow links, so a link in the entry's place is not a regular file and is
    // refused; the size bound is checked before anything is read.
    if (lstat(path.c_str(), &st) != 0) return *why = path + ": " + strerror(errno), false;
    if (!S_ISREG(st.st_mode) || (size_t)st.st_size > k_max_entry_size) return *why = not_own, false;
    // Read once, within the bound: the Exec line and the whole text come from the same bytes.
    uint8_t* data = nullptr;
    size_t size = 0;
    if (platform_file_read_regular(path.c_str(), k_max_entry_size, &data, &size) != 0) return *why = not_own, false;
    const std::string text(reinterpret_cast<const char*>(data), size);
    xfree(data);
    // The leading newline keeps the match to a line that begins with Exec=; 6 skips that newline
    // and "Exec=". An Exec line with no newline after it is refused.
    const size_t exec = text.find("\nExec=");
    const size_t end = exec == std::string::npos ? exec : text.find('\n', exec + 6);
    std::vector<std::string> argv;
    if (end == std::string::npos || !desktop_entry_parse_exec_value(text.substr(exec + 6, end - exec - 6), &argv) ||
        argv.size() < 4 || argv[0] != k_shell || argv[1] != "-c" ||
        argv[2] != start_on_boot_task_guard(env.task_uid) || argv[3].empty() ||
        text != desktop_entry_text("Morvane", argv))
        return *why = not_own, false;
    return true;
}

start_on_boot_env start_on_boot_default_env(void) {
    start_on_boot_env env;
    env.user_dir = desktop_entry_user_autostart_dir();
    env.task_dir = DESKTOP_ENTRY_SYSTEM_AUTOSTART_DIR;
    env.task_uid = task_user();
    env.program_is_trusted = program_is_trusted;
    env.run_elevated = platform_elevation_run;
    env.tell_user = tell_user;
    return env;
}

// After a null the real world is built again on the next get; told is cleared so a new world may
// show one message.
void start_on_boot_set_env(const start_on_boot_env* env) {
    self.env_set = env != nullptr;
    if (env) self.env = *env;
    self.told.store(false);
}

void start_on_boot_tell_user_once(const char* text) {
    // exchange lets only the first caller of the run through, even when that env has no tell_user.
    if (self.told.exchange(true)) return;
    const start_on_boot_env& env = start_on_boot_get_env();
    if (env.tell_user) env.tell_user(text);
}

bool start_on_boot_is_task_name(const std::string& name) {
    const size_t prefix = strlen(k_name_prefix);
    // Exactly 24 characters: the prefix followed by 16 digits; upper-case hex or 15 digits fail.
    if (name.size() != prefix + k_name_digits || name.compare(0, prefix, k_name_prefix) != 0) return false;
    for (size_t i = prefix; i < name.size(); i++)
        if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f'))) return false;
    return true;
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
    // "../x" fails on the leading dot and on the slash, "a b" on the space, a 201-character name
    // on length; "Task_1" gives dir/Task_1.desktop.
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
    if (entry.empty() || !start_on_boot_is_task_name(name)) {
        w_log_printf(W_LOG_POS_FMT "ERR: refused task name \"%s\"\n", W_LOG_POS, name.c_str());
        return false;
    }
    std::string why, checked;
    // The path must be absolute; the entry then registers checked, the resolved path, not path as
    // given.
    if (path.empty() || path[0] != '/' || !env.program_is_trusted(path.c_str(), &checked, &why)) {
        w_log_printf(W_LOG_POS_FMT
                     "ERR: refused to start %s at logon: the program file and every folder above it must be "
                     "owned by root and writable by no one else (%s)\n",
                     W_LOG_POS, path.c_str(), path.empty() || path[0] != '/' ? "not an absolute path" : why.c_str());
        return false;
    }
    desktop_entry_delete(entry);  // created afresh
    // The guard is the script, checked becomes $0 and args become $@, so none of them is parsed by
    // the shell.
    std::vector<std::string> argv{k_shell, "-c", start_on_boot_task_guard(env.task_uid), checked};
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
    // The same shape test as is_own_entry but without the whole-text comparison, so a task found
    // here may still be refused by start_on_boot_delete_task.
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
    if (entry.empty() || !start_on_boot_is_task_name(name)) {
        w_log_printf(W_LOG_POS_FMT "ERR: refused to remove %s: not a name of this program's tasks\n", W_LOG_POS,
                     name.c_str());
        return false;
    }
    if (access(entry.c_str(), F_OK) != 0) return false;  // nothing to remove
    std::string why;
    if (!is_own_entry(entry, &why)) {
        w_log_printf(W_LOG_POS_FMT "ERR: refused to remove %s: %s\n", W_LOG_POS, name.c_str(), why.c_str());
        return false;
    }
    return desktop_entry_delete(entry) == 0;
}
