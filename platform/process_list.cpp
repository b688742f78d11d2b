/*
 * Reads processes from the proc file system: numeric entries of the root are listed as ids, a
 * process's exe link becomes its program path, and a variable is looked up in its environ file.
 * When the executable is a wine loader, wine_program takes the Windows program from the command
 * line instead. Files are read through read_start, which is bounded, and every result goes through
 * copy_out, which leaves out empty rather than cutting text short.
 */
#include "platform/process_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr const char* kDefaultRoot = "/proc";
// The loader's arguments come first; the program is among the first few, so a short read does.
constexpr size_t kCmdlineReadSize = 8192;
// The kernel adds this to the exe link's target when the file was deleted after the process
// started.
constexpr std::string_view kDeletedMark = " (deleted)";
// The environment is searched within its first bytes (a desktop session's is a few KiB).
constexpr size_t kEnvironReadSize = 256u << 10;

const char* root_or_default(const char* proc_root) { return proc_root ? proc_root : kDefaultRoot; }

std::string_view after_last_slash(std::string_view path) {
    size_t i = path.rfind('/');
    return i == std::string_view::npos ? path : path.substr(i + 1);
}

bool is_wine_loader(std::string_view path) {
    std::string_view name = after_last_slash(path);
    return name == "wine" || name == "wine64" || name == "wine-preloader" || name == "wine64-preloader";
}

// All or nothing: empty text, or text that does not fit with its terminator, gives an empty out
// and 0. With out_size 5, "wine64" (6 characters) gives 0.
size_t copy_out(std::string_view text, char* out, size_t out_size) {
    if (out_size == 0) return 0;
    if (text.empty() || text.size() >= out_size) {
        out[0] = 0;
        return 0;
    }
    memcpy(out, text.data(), text.size());
    out[text.size()] = 0;
    return text.size();
}

// The first argument after the wine loaders at the start of the command line; empty when there
// is none or it is an option of the loader.
std::string_view wine_program(const char* cmdline, size_t size) {
    // For "wine64-preloader\0wine64\0game.exe\0" both loaders are skipped and "game.exe" is
    // returned; for "wine\0--version\0" it is empty. strnlen stops a last argument with no zero
    // byte at the end of the buffer.
    size_t pos = 0;
    while (pos < size) {
        const char* arg = cmdline + pos;
        size_t len = strnlen(arg, size - pos);
        std::string_view a(arg, len);
        pos += len + 1;
        if (is_wine_loader(a)) continue;
        if (a.empty() || a[0] == '-') return {};
        return a;
    }
    return {};
}

// Reads the start of a file of the proc file system (at most size bytes); returns how many.
size_t read_start(const char* path, char* buf, size_t size) {
    // Reads until size bytes or end of file; a read that fails after some data keeps what was
    // read.
    size_t got = 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    while (got < size) {
        ssize_t r = read(fd, buf + got, size - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += (size_t)r;
    }
    close(fd);
    return got;
}

}  // namespace

bool platform_process_list_ids(const char* proc_root, std::vector<uint32_t>* out) {
    out->clear();
    DIR* dir = opendir(root_or_default(proc_root));
    if (!dir) return false;
    while (dirent* e = readdir(dir)) {
        const char* s = e->d_name;
        uint64_t pid = 0;
        size_t i = 0;
        // Only names made of digits alone are kept. Accumulation stops once the value passes
        // UINT32_MAX, so "4294967296" is rejected, as are names like "self".
        for (; s[i] >= '0' && s[i] <= '9' && pid <= UINT32_MAX; i++) pid = pid * 10 + (uint64_t)(s[i] - '0');
        if (i == 0 || s[i] != 0 || pid > UINT32_MAX) continue;
        out->push_back((uint32_t)pid);
    }
    closedir(dir);
    // readdir gives no order, so the ids are sorted here.
    std::sort(out->begin(), out->end());
    return true;
}

size_t platform_process_program_path(const char* exe, const char* cmdline, size_t cmdline_size, char* out,
                                     size_t out_size) {
    std::string_view path(exe);
    if (is_wine_loader(path)) {
        std::string_view program = wine_program(cmdline, cmdline_size);
        if (!program.empty()) path = program;
    }
    return copy_out(path, out, out_size);
}

size_t platform_process_image_path(const char* proc_root, uint32_t pid, char* out, size_t out_size) {
    if (out_size) out[0] = 0;
    char link[256];
    snprintf(link, sizeof link, "%s/%u/exe", root_or_default(proc_root), pid);
    char exe[PLATFORM_PROCESS_PATH_SIZE];
    // readlink writes no terminator; a result that fills the whole buffer may be cut short and is
    // refused.
    ssize_t n = readlink(link, exe, sizeof exe);
    if (n <= 0 || (size_t)n >= sizeof exe) return 0;
    exe[n] = 0;
    std::string_view target(exe, (size_t)n);
    // The mark is removed only when a path comes before it.
    if (target.size() > kDeletedMark.size() && target.ends_with(kDeletedMark)) {
        exe[target.size() - kDeletedMark.size()] = 0;
    }
    if (!is_wine_loader(exe)) return copy_out(exe, out, out_size);

    char cmdline[kCmdlineReadSize];
    snprintf(link, sizeof link, "%s/%u/cmdline", root_or_default(proc_root), pid);
    size_t got = read_start(link, cmdline, sizeof cmdline);
    return platform_process_program_path(exe, cmdline, got, out, out_size);
}

size_t platform_process_environment_value(const char* proc_root, uint32_t pid, const char* name, char* out,
                                          size_t out_size) {
    if (out_size) out[0] = 0;
    char path[256];
    snprintf(path, sizeof path, "%s/%u/environ", root_or_default(proc_root), pid);
    std::string env(kEnvironReadSize, '\0');
    // The buffer is cut to the bytes actually read, so a variable beyond the 256 KiB bound is
    // reported as not set.
    env.resize(read_start(path, env.data(), env.size()));
    // The '=' in the prefix keeps "HOME" from matching an entry such as "HOMEDIR=...".
    const std::string prefix = std::string(name) + "=";
    for (size_t pos = 0; pos < env.size();) {
        size_t end = env.find('\0', pos);
        if (end == std::string::npos) break;  // cut off by the bound: not a whole entry
        std::string_view entry(env.data() + pos, end - pos);
        // The first matching entry wins, and an empty value gives 0 through copy_out.
        if (entry.starts_with(prefix)) return copy_out(entry.substr(prefix.size()), out, out_size);
        pos = end + 1;
    }
    return 0;
}
