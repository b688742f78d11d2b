// Running the real main program in tests: a copy of it in a folder of its own (where it writes
// its log and settings), a settings file with an IPC address of the test's own, its output in a
// file, bounded waits for its log, its end and its greeting, and the processes it left.
#pragma once
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/ipc_proto.h"
#include "foundation/settings_v3.h"
#include "tests/support/realtime_kit_service.h"
#include "tests/support/run_command.h"
#include "tests/support/settings_records.h"
#include "tests/support/tcp.h"
#include "tests/support/temp_files.h"

extern char** environ;

namespace program {

namespace fs = std::filesystem;
constexpr int WAIT_MS = 20000;  // bound of every wait for the program

// A loopback address nobody listens on now.
inline std::string free_loopback_addr(int* port_out = nullptr) {
    tcp::listener l;
    if (port_out) *port_out = l.port;
    return "tcp://127.0.0.1:" + std::to_string(l.port);
}

// Writes a default settings file with the given IPC address (launch count 0: a first start).
inline void write_settings(const fs::path& path, const std::string& ipc_addr) {
    settings_ptr s(settings_v3_new_defaults_v11());
    settings_v3_set_ipc_addr(s.get(), ipc_addr.c_str());
    settings_v3_save(s.get(), path.c_str());
}

inline settings_ptr read_settings(const fs::path& path) {
    std::string bytes = read_file(path);
    return settings_ptr(settings_v3_deserialize_without_migrations(bytes.data(), bytes.size()));
}

// Polls `done` every 20 ms until it holds or wait_ms pass.
template <typename F>
bool wait_for(F done, int wait_ms = WAIT_MS) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The program's processes and children: every process whose executable lies in `dir`.
inline std::vector<pid_t> processes_in(const fs::path& dir) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        fs::path exe = fs::read_symlink(entry.path() / "exe", ec);
        if (ec) continue;
        if (exe.parent_path() == dir) out.push_back((pid_t)std::stoi(name));
    }
    return out;
}

// How to run the program as an ordinary user instead of as this process's user: the user and
// the environment's additions (realtime_kit_service::spawn_as_user).
struct run_as {
    realtime_kit_service::test_user user;
    std::vector<std::string> env;
};

// A copy of the program in a folder of its own, with the helper program it runs its key
// guardian and raw-input child from when the build has one beside it (as installed).
struct installed {
    temp_dir dir;
    fs::path exe;
    std::string ipc_addr;
    const run_as* as = nullptr;  // null: run as this process's user
    explicit installed(const char* source, const std::string& addr = free_loopback_addr())
        : dir("morvane-program-"), exe(dir.path / "Morvane"), ipc_addr(addr) {
        fs::copy_file(source, exe);
        std::error_code ec;
        fs::path helper = fs::path(source).parent_path() / "Morvane_Helper";
        if (fs::exists(helper, ec)) fs::copy_file(helper, dir.path / "Morvane_Helper", ec);
        write_settings(settings_path(), ipc_addr);
    }
    fs::path settings_path() const { return dir.path / "Morvane.settings.bin"; }
    fs::path log_path() const { return dir.path / "Morvane.log"; }
    std::string log() const { return read_file(log_path()); }
    // The crash reports the program wrote beside itself, one after the other.
    std::string crash_reports() const {
        std::string all;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir.path / "crashpad", ec))
            all += "--- " + e.path().filename().string() + "\n" + read_file(e.path());
        return all;
    }
    // A program of the autostart folder beside the program that notes its pid and waits.
    fs::path add_autostart_sleeper() const {
        fs::create_directories(dir.path / "autostart");
        fs::path script = dir.path / "autostart" / "sleeper.exe", pid_file = dir.path / "sleeper.pid";
        std::ofstream(script) << "#!/bin/sh\necho $$ > '" << pid_file.string() << ".part' && mv '" << pid_file.string()
                              << ".part' '" << pid_file.string() << "'\nexec sleep 600\n";
        fs::permissions(script, fs::perms::owner_all);
        return pid_file;
    }
    bool wait_log(const std::string& text, int wait_ms = WAIT_MS) const {
        return wait_for([&] { return log().find(text) != std::string::npos; }, wait_ms);
    }
};

// One run of the program: standard output and error go to a file beside it. Killed (SIGKILL)
// when still running at the end of the scope.
struct run {
    pid_t pid = 0;
    fs::path output;
    int exit_code = -1;

    run(const installed& p, std::vector<std::string> args = {}, const std::string& name = "output") {
        output = p.dir.path / (name + ".txt");
        args.insert(args.begin(), p.exe.string());
        if (p.as) {
            // The user owns the folder: the program writes its log and settings beside itself.
            chmod(p.dir.path.c_str(), 0755);
            realtime_kit_service::give_to(p.as->user, p.dir.path);
            pid = realtime_kit_service::spawn_as_user(p.as->user, args, p.as->env, output);
            if (pid < 0) pid = 0;
            EXPECT_GT(pid, 0) << "cannot start " << p.exe << " as " << p.as->user.name;
            return;
        }
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawn(&pid, p.exe.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = 0;
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_GT(pid, 0) << "cannot start " << p.exe;
    }
    ~run() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    run(const run&) = delete;
    run& operator=(const run&) = delete;

    std::string out() const { return read_file(output); }
    // Waits for the end; true when it ended within wait_ms (exit_code then holds its code, or
    // 128 + the signal).
    bool wait_end(int wait_ms = WAIT_MS) {
        return wait_for(
            [&] {
                int status = 0;
                if (pid <= 0 || waitpid(pid, &status, WNOHANG) != pid) return pid <= 0;
                exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                pid = 0;
                return true;
            },
            wait_ms);
    }
};

// A TCP client of the program's endpoint. Connecting is retried until the program listens.
struct ipc_peer {
    std::unique_ptr<tcp::client> conn;
    morvane_pb_delimited_reader reader;
    ipc_peer() { morvane_pb_delimited_reader_init(&reader); }
    ~ipc_peer() { morvane_pb_delimited_reader_free(&reader); }

    bool connect(const std::string& addr, int wait_ms = WAIT_MS) {
        std::string hostport = addr.substr(addr.find("//") + 2);
        std::string host = hostport.substr(0, hostport.rfind(':'));
        int port = std::stoi(hostport.substr(hostport.rfind(':') + 1));
        return wait_for(
            [&] {
                conn = std::make_unique<tcp::client>(host, port);
                return conn->fd >= 0;
            },
            wait_ms);
    }
    // The next message; false when none came within wait_ms. Release it with ipc_message_release.
    bool next(morvane_ipc_message_t* msg, int wait_ms = WAIT_MS) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        for (;;) {
            if (ipc_reader_next(&reader, msg, false) == IPC_READ_MESSAGE) return true;
            int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                           .count();
            if (left <= 0) return false;
            pollfd p = {conn->fd, POLLIN, 0};
            if (poll(&p, 1, left) != 1) return false;
            uint8_t buf[65536];
            ssize_t got = ::recv(conn->fd, buf, sizeof buf, 0);
            if (got <= 0) return false;
            morvane_pb_delimited_reader_append(&reader, buf, (size_t)got);
        }
    }
    void send(const morvane_ipc_message_t& msg) {
        ipc_buffer b = {};
        ASSERT_TRUE(ipc_message_encode(&msg, &b, nullptr));
        conn->write(tcp::bytes(b.data, b.data + b.size));
        ipc_buffer_free(&b);
    }
    void send_member(pb_size_t tag) {
        morvane_ipc_message_t m = MORVANE_IPC_MESSAGE_INIT_ZERO;
        m.which_message = tag;
        send(m);
    }
};

// The next message of the given member (others are skipped); false when none came within
// wait_ms. Release it with ipc_message_release.
inline bool next_of(ipc_peer& peer, pb_size_t tag, morvane_ipc_message_t* out, int wait_ms = WAIT_MS) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                       .count();
        if (left <= 0 || !peer.next(out, left)) return false;
        if (out->which_message == tag) return true;
        ipc_message_release(out);
    }
}

// Sends the record (after the peer's client_hello) and waits until it comes back applied: true
// when the next settings the program sends are this record.
inline bool update_settings(ipc_peer& peer, const morvane_settings_t* settings) {
    morvane_ipc_message_t update = MORVANE_IPC_MESSAGE_INIT_ZERO;
    update.which_message = MORVANE_IPC_MESSAGE_REQUEST_UPDATE_SETTINGS_TAG;
    update.message.request_update_settings.has_settings = true;
    update.message.request_update_settings.settings = *settings;
    peer.send(update);
    morvane_ipc_message_t msg;
    if (!next_of(peer, MORVANE_IPC_MESSAGE_SETTINGS_CHANGED_TAG, &msg)) return false;
    bool applied = settings_v3_equal(&msg.message.settings_changed.settings, settings);
    ipc_message_release(&msg);
    return applied;
}

// An X server of the test's own, so that losing it troubles no other test. A fresh Xvfb on a
// loaded machine now and then takes connections and never answers: a server that has not
// answered within WAIT_MS of its start is ended and replaced, three at most, and every call to it
// here is bounded, so that a test fails instead of waiting for good.
struct own_display {
    static constexpr int TRIES = 3;
    temp_dir x{"morvane-xvfb-"};
    pid_t xvfb = 0;
    std::string display;
    own_display() {
        for (int i = 0; i < TRIES; i++) {
            start();
            if (!display.empty() && wait_for([&] { return answers(); })) return;
            end();
        }
        ADD_FAILURE() << "no X server of the test's own answered in " << TRIES << " tries";
    }
    // The server answers a client (within 5 s).
    bool answers() const {
        return run_command("timeout -k 1 5 xdpyinfo -display '" + display + "' >/dev/null 2>&1 && echo ok") == "ok\n";
    }
    // (Its folder holds the display number only while the server starts: a death test's process
    // ends without destructors, and would leave it.)
    void start() {
        fs::path display_file = x.path / "display";
        std::error_code ec;
        fs::create_directories(x.path, ec);
        fs::remove(display_file, ec);
        display.clear();
        // Tied to the test's life: the kernel kills it when the thread that started it ends, so
        // that a test that ends without its destructors (a death test's process, a crash, a
        // time-out's SIGKILL) leaves no server behind. (Start it on the thread that outlives it.)
        std::string cmd = "exec setpriv --pdeathsig KILL -- Xvfb -displayfd 3 -screen 0 640x480x24 -nolisten tcp 3>" +
                          display_file.string() + " >/dev/null 2>&1";
        const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
        // It takes none of the test's descriptors: a server that outlived a crashed death test
        // would otherwise hold its pipe open, and the test would wait for it for good.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        EXPECT_EQ(posix_spawn(&xvfb, "/bin/sh", &actions, nullptr, const_cast<char* const*>(argv), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        const bool written = wait_for([&] { return read_file(display_file).find('\n') != std::string::npos; });
        if (written) display = ":" + read_file(display_file).substr(0, read_file(display_file).find('\n'));
        fs::remove_all(x.path, ec);
    }
    // The server ends (its connections close with it); one that does not end in 5 s is killed.
    void end() {
        if (xvfb <= 0) return;
        kill(xvfb, SIGTERM);
        kill(xvfb, SIGCONT);
        if (!wait_for([&] { return waitpid(xvfb, nullptr, WNOHANG) == xvfb; }, 5000)) {
            kill(xvfb, SIGKILL);
            waitpid(xvfb, nullptr, 0);
        }
        xvfb = 0;
    }
    ~own_display() { end(); }
    own_display(const own_display&) = delete;
    own_display& operator=(const own_display&) = delete;
};

// Starts the program with DISPLAY set to `display` (unset when it is null).
inline std::unique_ptr<run> run_with_display(const installed& p, const char* display,
                                             std::vector<std::string> args = {}) {
    const char* was = getenv("DISPLAY");
    std::string saved = was ? was : "";
    if (display) setenv("DISPLAY", display, 1);
    else unsetenv("DISPLAY");
    auto r = std::make_unique<run>(p, std::move(args));
    if (was) setenv("DISPLAY", saved.c_str(), 1);
    else unsetenv("DISPLAY");
    return r;
}

// Starts the program on the display.
inline std::unique_ptr<run> run_on(const installed& p, const own_display& x, std::vector<std::string> args = {}) {
    return run_with_display(p, x.display.c_str(), std::move(args));
}

// How many times `what` occurs in `text`.
inline size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) n++;
    return n;
}

// It ended as after a lost display, which is how every logout ends it: in order with code 0,
// the loss logged, no crash report, the settings saved (one launch more than
// `launches_before`), and none of its processes (the key guardian, the raw-input child) left.
// Its raw-input child, which lost the display too, said so in one plain line at most and was not
// started again; no assertion failed anywhere.
inline void expect_ended_after_display_loss(const installed& p, run& r, const own_display& x,
                                            uint64_t launches_before) {
    ASSERT_TRUE(r.wait_end()) << r.out() << p.log();
    EXPECT_EQ(r.exit_code, 0) << r.out() << p.log();
    EXPECT_EQ(r.out().find("ASSERTION FAILED"), std::string::npos) << r.out();
    EXPECT_EQ(r.out().find("Error:"), std::string::npos) << r.out();
    EXPECT_LE(occurrences(r.out(), "Morvane raw input:"), 1u) << r.out();
    EXPECT_EQ(p.log().find("raw input process crashed"), std::string::npos) << p.log();
    EXPECT_LE(occurrences(p.log(), "] [start] spawned"), 1u) << "the raw-input child was started again\n" << p.log();
    const std::string crashes = p.crash_reports();
    EXPECT_TRUE(crashes.empty()) << crashes.substr(0, crashes.find("memory map:"));
    EXPECT_NE(p.log().find("connection to the X server " + x.display + " lost"), std::string::npos) << p.log();
    // The key output's connection ended with the display: no loss of its own, no new one tried.
    EXPECT_EQ(p.log().find("X connection of synthetic input lost"), std::string::npos) << p.log();
    EXPECT_EQ(p.log().find("no new X connection for synthetic input"), std::string::npos) << p.log();
    settings_ptr saved = read_settings(p.settings_path());
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->stats.launch_count, launches_before + 1);
    EXPECT_TRUE(wait_for([&] { return processes_in(p.dir.path).empty(); }, 5000)) << "a process of it was left";
}

}  // namespace program
