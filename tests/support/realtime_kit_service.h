// The desktop's real-time service for a test, where the machine has none running: a private system
// bus (dbus-daemon on a socket in a folder of the test's own, given to the programs through
// DBUS_SYSTEM_BUS_ADDRESS), polkitd on it (RealtimeKit asks polkit whether the user may; the test
// adds a rule that lets its test user, and nobody else, and removes it at the end) and
// rtkit-daemon on it. Everything is started as this process's child and ended, by PID, at the end
// of the scope; the bus goes last, and the daemons also end when their bus goes. A test that
// cannot have the service (not root, a daemon not installed) is told why and skips.
// Also: running a program as an ordinary user (nobody, without RLIMIT_RTPRIO and RLIMIT_NICE),
// and reading the scheduling of a thread from /proc.
#pragma once
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/realtime_kit.h"
#include "tests/support/child_processes.h"
#include "tests/support/run_command.h"
#include "tests/support/temp_files.h"

extern char** environ;

namespace realtime_kit_service {

namespace fs = std::filesystem;

constexpr const char* k_dbus_daemon = "/usr/bin/dbus-daemon";
constexpr const char* k_polkitd = "/usr/lib/polkit-1/polkitd";
constexpr const char* k_rtkit_daemon = "/usr/libexec/rtkit-daemon";
constexpr const char* k_rules_dir = "/etc/polkit-1/rules.d";
constexpr int k_wait_ms = 20000;

// This process's environment with the additions ("NAME=value"), each replacing a variable of the
// same name.
inline std::vector<std::string> environment_with(const std::vector<std::string>& add) {
    std::vector<std::string> out;
    for (char** e = environ; *e; e++) {
        std::string var = *e;
        bool replaced = false;
        for (const std::string& a : add)
            replaced = replaced || var.compare(0, a.find('=') + 1, a, 0, a.find('=') + 1) == 0;
        if (!replaced) out.push_back(var);
    }
    out.insert(out.end(), add.begin(), add.end());
    return out;
}

// An argument list and an environment ready for execve, made before a fork (the child then
// allocates nothing).
struct exec_args {
    std::vector<std::string> env_text;
    std::vector<char*> argv, envp;
    exec_args(const std::vector<std::string>& args, const std::vector<std::string>& env_add)
        : env_text(environment_with(env_add)) {
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (std::string& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
    }
};

// The ordinary user the tests run the program as.
struct test_user {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;
    bool found = false;
};
inline test_user ordinary_user() {
    test_user u;
    if (passwd* pw = getpwnam("nobody")) u = {pw->pw_uid, pw->pw_gid, pw->pw_name, pw->pw_uid != 0};
    return u;
}

// A child process whose standard output and error a thread of the test collects.
class daemon_process {
public:
    daemon_process() = default;
    daemon_process(const daemon_process&) = delete;
    daemon_process& operator=(const daemon_process&) = delete;
    ~daemon_process() { stop(); }

    bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env_add) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        exec_args e(argv, env_add);
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            dup2(fds[1], 1);
            dup2(fds[1], 2);
            execve(e.argv[0], e.argv.data(), e.envp.data());
            _exit(127);
        }
        close(fds[1]);
        if (pid_ < 0) {
            close(fds[0]);
            return false;
        }
        fd_ = fds[0];
        reader_ = std::thread([this] {
            char buf[4096];
            ssize_t n;
            while ((n = read(fd_, buf, sizeof buf)) > 0) {
                std::lock_guard<std::mutex> l(lock_);
                output_.append(buf, (size_t)n);
            }
        });
        return true;
    }
    // Ends it (SIGTERM, SIGKILL after 2 s) and reaps it.
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            reap_child_within(pid_, 2000, &status);
            pid_ = -1;
        }
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    bool running() const { return pid_ > 0 && !process_gone(pid_); }
    std::string output() {
        std::lock_guard<std::mutex> l(lock_);
        return output_;
    }
    bool wait_output(const std::string& text, int wait_ms = k_wait_ms) {
        return wait_until([&] { return output().find(text) != std::string::npos || !running(); }, wait_ms) &&
               output().find(text) != std::string::npos;
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::thread reader_;
    std::mutex lock_;
    std::string output_;
};

struct service {
    temp_dir dir{"morvane-rtkit-"};
    std::string address;  // for DBUS_SYSTEM_BUS_ADDRESS
    fs::path rule;
    daemon_process bus, polkit, rtkit;
    platform_rtkit_limits limits = {};

    // Whether a name has its owner on the bus.
    bool has_owner(const std::string& name) const {
        std::string said = run_command("DBUS_SYSTEM_BUS_ADDRESS='" + address +
                                       "' dbus-send --system --print-reply --dest=org.freedesktop.DBus "
                                       "/org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner string:" + name + " 2>&1");
        return said.find("boolean true") != std::string::npos;
    }

    // Why the service cannot be had here ("" when it can).
    static std::string unavailable_reason() {
        if (geteuid() != 0) return "not root: a private system bus with polkitd and rtkit-daemon needs root";
        for (const char* p : {k_dbus_daemon, k_polkitd, k_rtkit_daemon})
            if (access(p, X_OK) != 0) return std::string(p) + " not installed (scripts/install-deps.sh installs it)";
        if (access(k_rules_dir, W_OK) != 0) return std::string(k_rules_dir) + " not writable";
        if (!ordinary_user().found) return "no user \"nobody\" to run the program as";
        return "";
    }

    static void remove_rules_of_ended_tests() {
        std::error_code ec;
        for (const fs::directory_entry& e : fs::directory_iterator(k_rules_dir, ec)) {
            const std::string name = e.path().filename().string(), head = "49-morvane-test-", tail = ".rules";
            if (name.size() <= head.size() + tail.size() || name.compare(0, head.size(), head) != 0 ||
                name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
                continue;
            const std::string digits = name.substr(head.size(), name.size() - head.size() - tail.size());
            if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9) continue;
            const pid_t pid = static_cast<pid_t>(std::stol(digits));
            if (kill(pid, 0) != 0 && errno == ESRCH) fs::remove(e.path(), ec);
        }
    }

    // Starts the bus, polkitd with the test user's rule and rtkit-daemon (with extra arguments);
    // false with *why when one did not come up.
    bool start(const std::vector<std::string>& rtkit_args, std::string* why) {
        if (dir.path.empty()) return *why = "no folder", false;
        chmod(dir.path.c_str(), 0755);
        fs::path conf = dir.path / "bus.conf", socket = dir.path / "system_bus_socket";
        std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                               "<busconfig>\n  <type>system</type>\n  <listen>unix:path="
                            << socket.string()
                            << "</listen>\n  <auth>EXTERNAL</auth>\n"
                               "  <policy context=\"default\">\n    <allow user=\"*\"/>\n    <allow own=\"*\"/>\n"
                               "    <allow send_destination=\"*\"/>\n    <allow receive_sender=\"*\"/>\n"
                               "  </policy>\n</busconfig>\n";
        address = "unix:path=" + socket.string();
        if (!bus.start({k_dbus_daemon, "--config-file=" + conf.string(), "--nofork", "--nopidfile"}, {}) ||
            !wait_until([&] { return fs::exists(socket) || !bus.running(); }, k_wait_ms) || !fs::exists(socket))
            return *why = "dbus-daemon did not start: " + bus.output(), false;

        // Only the test user, only RealtimeKit's actions; the file goes at the end of the scope.
        // A test killed before its end (SIGKILL, a time-out) left its own: the rules of processes
        // that are gone go first.
        remove_rules_of_ended_tests();
        rule = fs::path(k_rules_dir) / ("49-morvane-test-" + std::to_string(getpid()) + ".rules");
        std::ofstream(rule) << "polkit.addRule(function(action, subject) {\n"
                               "    if (action.id.indexOf(\"org.freedesktop.RealtimeKit1.\") == 0 && subject.user == \""
                            << ordinary_user().name << "\") return polkit.Result.YES;\n});\n";
        const std::string bus_env = "DBUS_SYSTEM_BUS_ADDRESS=" + address;
        if (!polkit.start({k_polkitd}, {bus_env}) ||
            !wait_until([&] { return has_owner("org.freedesktop.PolicyKit1") || !polkit.running(); }, k_wait_ms) ||
            !has_owner("org.freedesktop.PolicyKit1"))
            return *why = "polkitd did not start: " + polkit.output(), false;

        // Without its own resource limits: it caps the processes of its user (rtkit), so that a
        // second daemon (another test's, or the machine's own) could not start its threads.
        std::vector<std::string> argv = {k_rtkit_daemon, "--stderr", "--no-limit-resources"};
        argv.insert(argv.end(), rtkit_args.begin(), rtkit_args.end());
        if (!rtkit.start(argv, {bus_env}) || !rtkit.wait_output("Running."))
            return *why = "rtkit-daemon did not start: " + rtkit.output(), false;
        // It answers on the bus (its limits are what the program will be held to).
        std::string e;
        bool answered = wait_until(
            [&] {
                setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
                platform_rtkit* r = platform_rtkit_open(2000, &limits, &e);
                unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
                platform_rtkit_close(r);
                return r != nullptr;
            },
            k_wait_ms);
        if (!answered) return *why = "RealtimeKit does not answer on the bus: " + e, false;
        return true;
    }

    ~service() {
        rtkit.stop();
        polkit.stop();
        bus.stop();
        std::error_code ec;
        if (!rule.empty()) fs::remove(rule, ec);
    }
};

// What the kernel says of a thread: its policy (0 normal, 1 FIFO, 2 RR) and priority as
// /proc/<pid>/task/<tid>/sched shows them, and its nice level from its stat.
struct sched_view {
    int policy = -1;
    int prio = -1;  // the kernel's: 99 - real-time priority for real-time threads, 120 + nice otherwise
    int nice = 0;
    bool read = false;
};
inline sched_view read_sched(pid_t pid, pid_t tid) {
    sched_view v;
    const std::string base = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
    std::ifstream in(base + "/sched");
    std::string line;
    while (std::getline(in, line)) {
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string key = line.substr(0, line.find_first_of(" \t"));
        if (key == "policy") v.policy = std::atoi(line.c_str() + colon + 1);
        if (key == "prio") v.prio = std::atoi(line.c_str() + colon + 1);
    }
    std::string stat = read_file(base + "/stat");
    size_t close = stat.rfind(')');
    if (close != std::string::npos) {
        std::istringstream fields(stat.substr(close + 2));
        std::string f;
        for (int i = 3; fields >> f; i++)
            if (i == 19) {
                v.nice = std::atoi(f.c_str());
                break;
            }
    }
    v.read = v.policy >= 0;
    return v;
}

// The name (comm) of thread tid of process pid; "" when there is no such thread.
inline std::string thread_name(pid_t pid, pid_t tid) {
    std::string comm = read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    return comm;
}

// Starts argv as the ordinary user, without RLIMIT_RTPRIO and RLIMIT_NICE (the defaults of a
// desktop user without the audio group's limits), with the environment's additions; its output
// goes to `output`. The pid, or -1.
inline pid_t spawn_as_user(const test_user& u, const std::vector<std::string>& argv,
                           const std::vector<std::string>& env_add, const fs::path& output) {
    exec_args e(argv, env_add);
    int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        rlimit none = {0, 0};
        setrlimit(RLIMIT_RTPRIO, &none);
        setrlimit(RLIMIT_NICE, &none);
        dup2(out, 1);
        dup2(out, 2);
        if (setgroups(0, nullptr) != 0 || setgid(u.gid) != 0 || setuid(u.uid) != 0) _exit(126);
        execve(e.argv[0], e.argv.data(), e.envp.data());
        _exit(127);
    }
    close(out);
    return pid;
}

// A way for the ordinary user to the harness's sound server (whose own socket lies in root's
// folder): an anonymous socket in a folder of its own, unloaded at the end of the scope.
struct user_sound_socket {
    temp_dir dir{"morvane-user-pulse-"};
    std::string module;
    // False, with the server's answer in `module`, when it could not be made.
    bool open() {
        chmod(dir.path.c_str(), 0755);
        module = run_command("pactl load-module module-native-protocol-unix auth-anonymous=1 socket=" +
                             (dir.path / "native").string() + " 2>&1");
        while (!module.empty() && module.back() == '\n') module.pop_back();
        bool ok = !module.empty() && module.find_first_not_of("0123456789") == std::string::npos;
        if (!ok) module = "cannot open a sound socket for the user: " + module;
        return ok;
    }
    // For PULSE_SERVER.
    std::string server() const { return "unix:" + (dir.path / "native").string(); }
    ~user_sound_socket() {
        if (!module.empty() && module.find_first_not_of("0123456789") == std::string::npos)
            run_command("pactl unload-module " + module + " 2>&1");
    }
};

// What a benchmark needs to run the program as the ordinary user, with RealtimeKit and without
// it: the service and the user's sound socket.
struct user_session {
    service svc;
    user_sound_socket sound;
    // False, with *why, when either cannot be had here.
    bool start(std::string* why) {
        *why = service::unavailable_reason();
        if (!why->empty()) return false;
        if (!svc.start({}, why)) return false;
        if (!sound.open()) return *why = sound.module, false;
        return true;
    }
    // The program's environment: the private system bus, or one that is not there.
    std::vector<std::string> env(bool with_rtkit) const {
        return {"DBUS_SYSTEM_BUS_ADDRESS=" + (with_rtkit ? svc.address : "unix:path=" + (svc.dir.path / "none").string()),
                "PULSE_SERVER=" + sound.server(), "HOME=/nonexistent", "XDG_RUNTIME_DIR=", "MORVANE_NO_MESSAGE_BOX=1"};
    }
};

// Gives the tree to the user (the program writes its log and settings beside itself).
inline void give_to(const test_user& u, const fs::path& root) {
    std::error_code ec;
    if (chown(root.c_str(), u.uid, u.gid) != 0) return;
    for (const auto& e : fs::recursive_directory_iterator(root, ec)) {
        if (chown(e.path().c_str(), u.uid, u.gid) != 0) return;
    }
}

}  // namespace realtime_kit_service
