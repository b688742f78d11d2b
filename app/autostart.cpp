/*
 * Finds the companion programs in the autostart folder and starts each once in the child registry.
 * autostart_spawn runs find, which joins and normalizes the folder path, checks the folder with
 * trusted and hands each entry to on_find_entry. That dispatches on the last extension to the .exe
 * or .bat builder, and each builder checks its file and queues an autostart_child in
 * self.children. spawn then starts every queued child not yet marked spawned. All state lives in
 * the one static self; autostart_init must run first, and autostart_deinit resets it.
 */
#include "app/autostart.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/strxcpy.h"
#include "foundation/cli_args.h"
#include "foundation/settings_v3.h"
#include "foundation/stats.h"
#include "foundation/util.h"
#include "foundation/w_log.h"
#include "platform/child_registry.h"
#include "platform/path_trust.h"

namespace {

constexpr const char* k_shell = "/bin/sh";

// A queued program; spawned is set once child_registry_spawn succeeds, so a later pass skips it.
struct autostart_child {
    char binary[2048];              // the program to run: the ".exe" file, or the shell for a ".bat"
    char args[2048];                // its arguments as one text (logged)
    std::vector<std::string> argv;  // binary first
    bool spawned;
};

struct state {
    bool is_initialized;
    bool done;
    bool is_admin;
    morvane_settings_t* settings;
    std::vector<autostart_child> children;
    char root_dir_rel[2048];
    char root_dir[2048];
    char file_path[2048];
};

state self;

// Joins like a path: an absolute `name` stands as it is.
size_t join(char* out, size_t size, const char* dir, const char* name) {
    // Example: dir "/opt/m" and name "autostart" give "/opt/m/autostart", while name "/srv/a"
    // gives "/srv/a". The full length is returned so callers can tell a cut copy: that length is
    // then at least size.
    const std::string joined = (std::filesystem::path(dir) / name).string();
    strxcpy(out, joined.c_str(), (int32_t)size);
    return joined.size();
}

// Only what the running user (or root) alone can change is run: the file after its links are
// resolved, and every folder above it. *resolved receives the path that was checked: the one
// to run.
bool trusted(const char* path, const char* what, std::string* resolved) {
    std::string why;
    if (platform_path_only_user_can_change(path, geteuid(), resolved, &why)) {
        // The resolved path is later copied into 2048-byte buffers, so one that would not fit with
        // its NUL is refused rather than cut.
        if (resolved->size() < sizeof self.file_path) return true;
        why = "its resolved path is longer than " + std::to_string(sizeof self.file_path - 1) + " bytes";
    }
    w_log_printf(W_LOG_POS_FMT "WARN: %sthe %s %s is not run: %s\n", W_LOG_POS, self.is_admin ? "running as root, " : "",
                 what, path, why.c_str());
    return false;
}

const char* ipc_addr() { return settings_v3_get_ipc_addr(self.settings); }

// The registry stands in for the job the children are put in.
bool attach_to_job() {
    // A child is queued only while the registry is open; otherwise it is logged and dropped.
    if (child_registry_is_open()) return true;
    w_log_printf(W_LOG_POS_FMT "ERR: child_registry_is_open failed, code %lu\n", W_LOG_POS, (unsigned long)ENOTCONN);
    return false;
}

void on_find_entry_exe(const char* file_name) {
    autostart_child c{};
    autostart_child* child = &c;
    size_t len = join(child->binary, sizeof child->binary, self.root_dir, file_name);
    // strxcpy cuts long text, so a length not below the buffer size means the copy is incomplete.
    w_assert(len < sizeof(child->binary));
    len = strlen(ipc_addr());
    w_assert(len < sizeof(child->args));
    strxcpy(child->args, ipc_addr(), (int32_t)sizeof child->args);
    std::string checked;
    if (!trusted(child->binary, "program", &checked)) return;
    // The checked, link-resolved path replaces the joined one, so the file run is the file that
    // was checked.
    strxcpy(child->binary, checked.c_str(), (int32_t)sizeof child->binary);
    child->argv = {child->binary, ipc_addr()};
    if (attach_to_job()) self.children.push_back(std::move(c));
}

void on_find_entry_bat(const char* file_name) {
    autostart_child c{};
    autostart_child* child = &c;
    char (&file_path)[sizeof self.file_path] = self.file_path;
    size_t len = join(file_path, sizeof file_path, self.root_dir, file_name);
    w_assert(len < sizeof(file_path));
    std::string checked;
    if (!trusted(file_path, "script", &checked)) return;
    strxcpy(file_path, checked.c_str(), (int32_t)sizeof file_path);
    len = strlen(k_shell);
    w_assert(len < sizeof(child->binary));
    strxcpy(child->binary, k_shell, (int32_t)sizeof child->binary);
    // args is only the logged form with the script quoted; argv, without quoting, is what the
    // shell receives.
    len = (size_t)snprintf(child->args, sizeof child->args, "\"%s\" %s", file_path, ipc_addr());
    w_assert(len < sizeof(child->args));
    child->argv = {k_shell, file_path, ipc_addr()};
    if (attach_to_job()) self.children.push_back(std::move(c));
}

void on_find_entry(const char* file_name) {
    const char* dot = strrchr(file_name, '.');
    // The extension is the text from the last dot: "tool.tar.exe" gives ".exe", and a name with no
    // dot is ignored.
    if (!dot) return;
    w_log_printf(W_LOG_POS_FMT "root_dir: %s\n", W_LOG_POS, self.root_dir);
    w_log_printf(W_LOG_POS_FMT "file_name: %s\n", W_LOG_POS, file_name);
    w_log_printf(W_LOG_POS_FMT "ext: %s\n", W_LOG_POS, dot);
    if (strcmp(dot, ".exe") == 0) on_find_entry_exe(file_name);
    else if (strcmp(dot, ".bat") == 0) on_find_entry_bat(file_name);
}

void find() {
    const cli_args* a = cli_args_get();
    char (&root_dir_rel)[sizeof self.root_dir_rel] = self.root_dir_rel;
    size_t len = join(root_dir_rel, sizeof root_dir_rel, a->program_dir_utf8,
                      a->autostart_dir ? a->autostart_dir : "autostart");
    w_assert(len < sizeof(root_dir_rel));
    std::string normal = std::filesystem::path(root_dir_rel).lexically_normal().string();
    // lexically_normal keeps a trailing slash on a folder path; it is dropped here, except for "/"
    // itself, whose size is 1.
    if (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    len = normal.size();
    w_assert(len < sizeof(root_dir_rel));  // the root folder's buffer has the same size
    strxcpy(self.root_dir, normal.c_str(), (int32_t)sizeof self.root_dir);

    DIR* dir = opendir(self.root_dir);
    if (!dir) return;  // a missing folder has no entries
    std::string checked;
    // Entries are read only when the folder passed; each file is then checked again on its own.
    if (trusted(self.root_dir, "folder", &checked)) {
        while (const dirent* e = readdir(dir)) {
            if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
            on_find_entry(e->d_name);
        }
    }
    closedir(dir);
}

void spawn() {
    const cli_args* a = cli_args_get();
    for (autostart_child& c : self.children) {
        autostart_child* child = &c;
        w_assert(child->binary[0]);
        w_assert(child->args[0]);
        if (c.spawned) continue;
        w_log_printf(W_LOG_POS_FMT "binary: %s\n", W_LOG_POS, c.binary);
        w_log_printf(W_LOG_POS_FMT "args: %s\n", W_LOG_POS, c.args);
        std::vector<const char*> argv;
        for (const std::string& s : c.argv) argv.push_back(s.c_str());
        argv.push_back(nullptr);
        // The children start in the program folder; the last field is set when console output is
        // off.
        const child_registry_spec spec{c.binary, argv.data(), a->program_dir_utf8, nullptr, 0, a->console == 0};
        child_registry_child started{};
        const int rc = child_registry_spawn(&spec, &started);
        w_log_printf(W_LOG_POS_FMT "ok: %d\n", W_LOG_POS, rc == 0 ? 1 : 0);
        if (rc != 0) {
            w_log_printf(W_LOG_POS_FMT "ERR: child_registry_spawn failed: %s\n", W_LOG_POS, strerror(rc));
            // A failed child stays unspawned and is not retried, because autostart_spawn marks the
            // module done after this pass.
            continue;
        }
        c.spawned = true;
        stats_count_autostart_spawn();
    }
}

}  // namespace

void autostart_init(void) {
    w_assert(! self.is_initialized);
    self.is_initialized = true;
    self.is_admin = is_running_as_admin();
    w_log_printf(W_LOG_POS_FMT "is_running_as_admin: %d\n", W_LOG_POS, self.is_admin ? 1 : 0);
}

void autostart_spawn(const morvane_settings_t* settings) {
    if (self.done || !cli_args_get()->autostart) return;
    if (settings) {
        // The previous copy is freed before the new one replaces it; a null settings keeps
        // whatever copy there is.
        settings_v3_free(self.settings);
        self.settings = settings_v3_clone(settings);
    }
    find();
    spawn();
    // Set even when nothing was found or started, so later calls return at once.
    self.done = true;
}

void autostart_deinit(void) {
    settings_v3_free(self.settings);
    self.settings = nullptr;
    self.children.clear();
    // Clearing is_initialized and done lets autostart_init and autostart_spawn run again
    // afterwards.
    self.is_initialized = false;
    self.done = false;
    self.is_admin = false;
}
