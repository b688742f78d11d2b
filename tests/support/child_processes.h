// Waiting, with bounds, for what child processes of a test leave behind: files they write and
// their own end.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <type_traits>

// Whether the process is gone: no such process, or a zombie (ended, not yet reaped).
inline bool process_gone(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    if (!in) return true;
    std::string text((std::istreambuf_iterator<char>(in)), {});
    size_t paren = text.rfind(')');
    return paren == std::string::npos || paren + 2 >= text.size() || text[paren + 2] == 'Z' ||
           text[paren + 2] == 'X';
}

// Polls `done` every 10 ms until it holds or timeout_ms passes; returns its last value.
template <class F>
bool wait_until(F done, int timeout_ms = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// How many threads this process runs. A test forks only while it runs one: a child forked while
// another thread runs can inherit a lock that thread held (the sanitizer's allocator lock, say)
// and wait on it for ever.
inline int threads_of_this_process() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
    return -1;
}

// Reaps the child if it ends within timeout_ms (its wait status in *status) and returns true;
// otherwise kills and reaps it and returns false.
inline bool reap_child_within(pid_t pid, int timeout_ms, int* status) {
    pid_t ended = 0;
    wait_until([&] { return (ended = waitpid(pid, status, WNOHANG)) != 0; }, timeout_ms);
    if (ended == pid) return true;
    kill(pid, SIGKILL);
    waitpid(pid, status, 0);
    return false;
}

// Runs `body` in a forked child (for what must not touch the test's own process: a seccomp
// filter, a namespace, an identity) and hands back the plain record it returns, through a pipe.
// False when none came within timeout_ms (the child is killed then). The child ends with _exit.
template <class T, class F>
bool result_of_child(F body, T* out, int timeout_ms) {
    static_assert(std::is_trivially_copyable_v<T>);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    fflush(stdout);
    const pid_t child = fork();
    if (child < 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (child == 0) {
        close(fds[0]);
        const T result = body();
        fflush(stdout);
        _exit(write(fds[1], &result, sizeof result) == (ssize_t)sizeof result ? 0 : 1);
    }
    close(fds[1]);
    pollfd done = {fds[0], POLLIN, 0};
    const bool told = poll(&done, 1, timeout_ms) == 1 && read(fds[0], out, sizeof *out) == (ssize_t)sizeof *out;
    close(fds[0]);
    if (!told) kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return told;
}

// The content of a file a child writes once complete (ends in a line feed), "" on time-out.
inline std::string wait_for_line_file(const std::filesystem::path& p, int timeout_ms = 5000) {
    std::string text;
    wait_until([&] {
        std::ifstream in(p);
        text.assign(std::istreambuf_iterator<char>(in), {});
        return !text.empty() && text.back() == '\n';
    }, timeout_ms);
    return text;
}

// Makes this process the reaper of orphaned descendants (so that a test can see them end even
// where the machine's first process does not reap) and reaps those that ended.
inline void adopt_orphans() { prctl(PR_SET_CHILD_SUBREAPER, 1); }
inline void reap_adopted() {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}
