// A terminal window of the test's own, as a user has one: a pseudo-terminal whose session leader
// is an interactive shell (bash, which runs the command line as its foreground job with job
// control, in a process group of its own, and on a hang-up sends SIGHUP to its jobs). The test
// types the terminal's interrupt and quit characters (the tty sends SIGINT or SIGQUIT to the
// foreground process group), closes the window (the pseudo-terminal's master: a hang-up), and
// reads what the window shows. The shell prints "[ended with <code>]" when the command line has
// ended.
#pragma once
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

struct terminal {
    int master = -1;
    pid_t shell = 0;
    std::string shown;  // everything the window showed so far
    int ended_with = -1;

    // Runs `command_line` in the shell with these changes of the environment ("NAME=value", or
    // "-NAME" to unset it).
    terminal(const std::string& command_line, const std::vector<std::string>& env_changes) {
        struct winsize size = {40, 160, 0, 0};
        pid_t pid = forkpty(&master, nullptr, nullptr, &size);
        if (pid == 0) {
            for (const std::string& change : env_changes) {
                if (change.rfind('-', 0) == 0) {
                    unsetenv(change.c_str() + 1);
                } else {
                    size_t eq = change.find('=');
                    setenv(change.substr(0, eq).c_str(), change.substr(eq + 1).c_str(), 1);
                }
            }
            // Signals as a fresh login has them (a test runner may ignore or block some).
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGPIPE}) signal(sig, SIG_DFL);
            const std::string script = command_line + "; echo \"[ended with $?]\"";
            execlp("bash", "bash", "--norc", "--noprofile", "-i", "-c", script.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        shell = pid;
        EXPECT_GT(shell, 0) << "no pseudo-terminal";
        if (master >= 0) fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    }
    ~terminal() {
        close_window();
        if (shell > 0) {
            kill(shell, SIGKILL);
            waitpid(shell, nullptr, 0);
        }
    }
    terminal(const terminal&) = delete;
    terminal& operator=(const terminal&) = delete;

    // Reads what the window shows until `text` is among it (true) or wait_ms pass.
    bool wait_for_text(const std::string& text, int wait_ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        for (;;) {
            if (shown.find(text) != std::string::npos) return true;
            int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                           .count();
            if (left <= 0 || !read_some(left)) return shown.find(text) != std::string::npos;
        }
    }
    // Reads until the command line has ended (true: ended_with holds its code) or wait_ms pass.
    bool wait_end(int wait_ms) {
        if (!wait_for_text("[ended with ", wait_ms)) return false;
        wait_for_text("]", 1000);
        size_t at = shown.rfind("[ended with ");
        ended_with = std::atoi(shown.c_str() + at + 12);
        return true;
    }

    // The keys a user types: the terminal's interrupt (Ctrl+C) and quit (Ctrl+\) characters.
    void type_interrupt() { type_control(VINTR); }
    void type_quit() { type_control(VQUIT); }

    // Closing the window ends the pseudo-terminal: a hang-up for everything running in it.
    void close_window() {
        if (master >= 0) close(master);
        master = -1;
    }

    // The foreground process group (the job the shell runs).
    pid_t foreground_group() const { return master >= 0 ? tcgetpgrp(master) : -1; }
    // The device number of the terminal, as /proc/<pid>/stat gives a process's controlling one.
    long device() const {
        char name[128] = {};
        if (master < 0 || ptsname_r(master, name, sizeof name) != 0) return -1;
        struct stat st = {};
        return stat(name, &st) == 0 ? (long)st.st_rdev : -1;
    }

private:
    void type_control(int which) {
        termios t = {};
        ASSERT_EQ(tcgetattr(master, &t), 0);
        char c = (char)t.c_cc[which];
        ASSERT_EQ(write(master, &c, 1), 1);
    }
    // False when nothing more can come (the window closed, or every program in it has ended).
    bool read_some(int wait_ms) {
        if (master < 0) return false;
        pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, wait_ms) <= 0) return true;
        char buf[4096];
        ssize_t n = read(master, buf, sizeof buf);
        if (n > 0) {
            shown.append(buf, (size_t)n);
            return true;
        }
        return n < 0 && (errno == EAGAIN || errno == EINTR);
    }
};

// What /proc/<pid>/stat tells of a process: its parent, process group, session and the device
// number of its controlling terminal (0: none). False when it has ended.
struct proc_stat {
    pid_t ppid = 0, pgrp = 0, session = 0;
    long tty = 0;
};
inline bool read_proc_stat(pid_t pid, proc_stat* out) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return false;
    size_t close_paren = line.rfind(')');
    if (close_paren == std::string::npos) return false;
    char state = 0;
    int ppid = 0, pgrp = 0, session = 0, tty = 0;
    if (sscanf(line.c_str() + close_paren + 1, " %c %d %d %d %d", &state, &ppid, &pgrp, &session, &tty) != 5)
        return false;
    if (state == 'Z') return false;
    *out = {ppid, pgrp, session, tty};
    return true;
}

// Every process below `root`, read from /proc.
inline std::set<pid_t> descendants_of(pid_t root) {
    std::multimap<pid_t, pid_t> children;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        proc_stat st;
        if (read_proc_stat((pid_t)std::stoi(name), &st)) children.emplace(st.ppid, (pid_t)std::stoi(name));
    }
    std::set<pid_t> out;
    std::vector<pid_t> todo{root};
    while (!todo.empty()) {
        pid_t p = todo.back();
        todo.pop_back();
        auto [b, e] = children.equal_range(p);
        for (auto it = b; it != e; ++it)
            if (out.insert(it->second).second) todo.push_back(it->second);
    }
    return out;
}

// The command line of a process, its arguments joined by blanks ("" when it has ended).
inline std::string command_line_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    for (char& c : text)
        if (c == '\0') c = ' ';
    return text;
}
