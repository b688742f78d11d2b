/*
 * Reads bounded regular files and replaces files durably. The new data goes to a temporary file,
 * which is flushed, renamed over the target, and followed by a flush of the directory. Temporary
 * names carry the writer's pid and a per-process counter, so platform_file_remove_orphan_temps can
 * delete the ones whose writer process is gone. Renames come in a replacing form and a form that
 * refuses to overwrite.
 */
#include "platform/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/xmalloc.h"

// Loops because write may take fewer bytes than asked. EINTR retries; any other error is returned
// as its errno.
static int write_all_fd(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        p += n;
        size -= (size_t)n;
    }
    return 0;
}

int platform_file_read_regular(const char* path, uint64_t max_size, uint8_t** data, size_t* size) {
    *data = nullptr;
    *size = 0;
    if (!path) return EINVAL;
    // Non-blocking: opening a named pipe must not wait for a writer.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return errno;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int rc = errno;
        close(fd);
        return rc;
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return EINVAL;
    }
    // The size may change while the file is read: read until its end, but never hold more
    // than one byte past max_size (which tells that the file is too large).
    const uint64_t room = max_size < SIZE_MAX ? max_size + 1 : SIZE_MAX;
    // Starting at st_size + 1 lets a file that keeps its size be read without regrowing. Example:
    // max_size 100 and a 40-byte file give cap 41; read returns 40, then 0.
    size_t cap = (size_t)std::min<uint64_t>((uint64_t)st.st_size + 1, room);
    uint8_t* buf = static_cast<uint8_t*>(xmalloc(cap));
    size_t used = 0;
    int rc = 0;
    for (;;) {
        if (used == cap) {
            // The buffer is full and already beyond max_size, so the read stops with EFBIG instead
            // of growing further.
            if ((uint64_t)used > max_size) {
                rc = EFBIG;
                break;
            }
            // Doubling is clamped to room. For example, with max_size 100, cap grows 41, 82, 101.
            cap = (size_t)std::min<uint64_t>((uint64_t)cap * 2, room);
            buf = static_cast<uint8_t*>(xrealloc(buf, cap));
        }
        ssize_t n = read(fd, buf + used, cap - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            rc = errno;
            break;
        }
        if (n == 0) break;
        used += (size_t)n;
    }
    close(fd);
    if (rc == 0 && (uint64_t)used > max_size) rc = EFBIG;
    // An empty file frees the block and returns 0 with *data still null.
    if (rc != 0 || used == 0) {
        xfree(buf);
        return rc;
    }
    *data = buf;
    *size = used;
    return 0;
}

int platform_file_sync_parent_dir(const char* path) {
    if (!path) return EINVAL;
    const char* slash = strrchr(path, '/');
    // The parent is "." for a bare name, "/" for a name directly under the root, and otherwise
    // everything before the last slash ("a/b/c" gives "a/b").
    std::string dir = !slash ? std::string(".") : slash == path ? std::string("/") : std::string(path, slash);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    int rc = fsync(fd) == 0 ? 0 : errno;
    close(fd);
    return rc;
}

int platform_file_rename_replace(const char* from, const char* to) {
    if (!from || !to) return EINVAL;
    return rename(from, to) == 0 ? 0 : errno;
}

int platform_file_replace_durably(const char* tmp_path, const char* path, const void* data, size_t size) {
    if (!tmp_path || !path || (!data && size)) return EINVAL;
    int fd = open(tmp_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    int rc = write_all_fd(fd, data, size);
    if (rc == 0 && fsync(fd) != 0) rc = errno;
    // An error from close is kept only when no earlier step failed, so the first failure wins.
    if (close(fd) != 0 && rc == 0) rc = errno;
    if (rc != 0) {
        unlink(tmp_path);
        return rc;
    }
    rc = platform_file_rename_replace(tmp_path, path);
    if (rc != 0) return rc;
    // The new content is in place; a failing directory flush only weakens its durability.
    platform_file_sync_parent_dir(path);
    return 0;
}

// Shared by every thread; fetch_add gives each call its own n.
static std::atomic<uint64_t> g_tmp_counter{0};

int platform_file_replace_via_temp(const char* path, const void* data, size_t size) {
    if (!path) return EINVAL;
    std::string tmp = std::string(path) + "." + std::to_string((unsigned long long)getpid()) + "." +
                      std::to_string((unsigned long long)g_tmp_counter.fetch_add(1)) + ".tmp";
    return platform_file_replace_durably(tmp.c_str(), path, data, size);
}

// "<pid>.<n>.tmp": the pid, or 0 when the name is not of that form.
static pid_t temp_owner(const char* rest) {
    char* end = nullptr;
    // A digit must come first, because strtoull would also accept leading blanks and signs.
    if (rest[0] < '0' || rest[0] > '9') return 0;
    unsigned long long pid = strtoull(rest, &end, 10);
    if (*end != '.' || end[1] < '0' || end[1] > '9') return 0;
    strtoull(end + 1, &end, 10);
    // The remainder must be exactly ".tmp". Example: "123.7.tmp" gives 123, while "123.tmp" and
    // "123.7.tmpx" give 0. Pid 0 and pids above INT32_MAX are refused.
    if (strcmp(end, ".tmp") != 0 || pid == 0 || pid > INT32_MAX) return 0;
    return (pid_t)pid;
}

size_t platform_file_remove_orphan_temps(const char* path) {
    if (!path) return 0;
    std::string full(path);
    size_t slash = full.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : full.substr(0, slash);
    // The prefix is the base name plus ".", so "data.json" matches "data.json.4242.3.tmp" but not
    // "data.json5".
    std::string prefix = (slash == std::string::npos ? full : full.substr(slash + 1)) + ".";
    DIR* d = opendir(dir.c_str());
    if (!d) return 0;
    size_t removed = 0;
    while (dirent* e = readdir(d)) {
        if (strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0) continue;
        pid_t owner = temp_owner(e->d_name + prefix.size());
        // This process's own temporaries are skipped, since one may belong to a write in progress.
        if (owner == 0 || owner == getpid()) continue;
        // Signal 0 only probes for the process. Success or EPERM means a process with that pid
        // exists; only ESRCH counts as gone.
        if (kill(owner, 0) == 0 || errno != ESRCH) continue;  // its writer may still run
        if (unlinkat(dirfd(d), e->d_name, 0) == 0) removed++;
    }
    closedir(d);
    return removed;
}

int platform_file_rename_no_replace(const char* from, const char* to) {
    if (!from || !to) return EINVAL;
    // RENAME_NOREPLACE makes the check and the rename one atomic step. EINVAL or ENOSYS mean the
    // kernel or file system lacks it.
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the flag: the check and the rename are two steps.
    struct stat st;
    // lstat makes a dangling symbolic link at `to` count as existing.
    if (lstat(to, &st) == 0) return EEXIST;
    return rename(from, to) == 0 ? 0 : errno;
}
