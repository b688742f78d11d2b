// What the benchmarks of the whole program share: run under tests/harness/with-desktop.sh, they
// load a virtual microphone of fine time granularity (a 48 kHz float stereo pipe source, fed in
// 1 ms chunks at absolute deadlines from a real-time thread when the system allows it), write a
// settings file, start a copy of the program in a folder of its own, and read processes' CPU
// time, wake-ups and memory from /proc.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/ipc_proto.h"
#include "core/xmalloc.h"
#include "foundation/settings_v3.h"
#include "foundation/hotkey_v3.h"
#include "foundation/morvane_pb.h"
#include "tests/support/realtime_kit_service.h"
#include "tests/support/settings_records.h"

extern char** environ;

namespace bench {

namespace fs = std::filesystem;

inline int64_t mono_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}
inline double ns_to_ms(int64_t ns) { return (double)ns / 1e6; }

inline std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string shell(const std::string& cmd) {
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// p-th percentile (0-100) of the values, nearest rank; NAN when empty.
inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    size_t i = (size_t)std::ceil(p / 100.0 * (double)v.size());
    return v[std::min(v.size() - 1, i == 0 ? 0 : i - 1)];
}

inline fs::path make_dir(const char* prefix) {
    std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    char* made = mkdtemp(tmpl.data());
    return made ? fs::path(made) : fs::path();
}

// The 48 kHz float stereo pipe source "bench_mic48" on the harness's sound server.
struct vmic48 {
    static constexpr uint32_t RATE = 48000;
    static constexpr size_t FRAME_BYTES = 8;  // two float samples
    fs::path dir = make_dir("morvane-bench-mic-");
    std::string name = "bench_mic48", fifo = (dir / "mic48.fifo").string(), module;
    bool load() {
        module = shell("pactl load-module module-pipe-source source_name=" + name + " file=" + fifo +
                       " format=float32le rate=48000 channels=2 source_properties=device.description=Pipe_Mic_48k");
        return !module.empty() && module.find_first_not_of("0123456789") == std::string::npos;
    }
    ~vmic48() {
        if (!module.empty()) shell("pactl unload-module " + module + " 2>&1");
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// Under the harness, with the microphone loaded; false (the reason printed) otherwise.
inline bool harness_with_mic(vmic48* mic) {
    if (!getenv("MORVANE_TEST_RUN_DIR")) {
        fprintf(stderr, "run under tests/harness/with-desktop.sh\n");
        return false;
    }
    if (!mic->load()) {
        fprintf(stderr, "cannot load the 48 kHz pipe source: %s\n", mic->module.c_str());
        return false;
    }
    return true;
}

// Writes the microphone in real time: `chunk_frames` frames at absolute CLOCK_MONOTONIC
// deadlines. fill(first_frame, frames, out) makes each chunk and may note times (it is called
// right before the write; done(first_frame) right after it with the write's end time).
class feeder {
public:
    using fill_fn = std::function<void(uint64_t first_frame, uint32_t frames, float* out)>;
    using done_fn = std::function<void(uint64_t first_frame, int64_t written_ns)>;

    feeder(const std::string& fifo, uint32_t chunk_frames, fill_fn fill, done_fn done = nullptr)
        : chunk_(chunk_frames), fill_(std::move(fill)), done_(std::move(done)) {
        fd_ = open(fifo.c_str(), O_WRONLY);
        if (fd_ < 0) return;
        thread_ = std::thread([this] { run(); });
    }
    ~feeder() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    bool realtime() const { return realtime_.load(); }

private:
    void run() {
        sched_param sp{};
        sp.sched_priority = 50;
        realtime_.store(pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) == 0);
        std::vector<float> buf((size_t)chunk_ * 2);
        uint64_t frame = 0;
        int64_t period_ns = (int64_t)chunk_ * 1000000000 / vmic48::RATE;
        int64_t next = mono_ns();
        while (!stop_.load()) {
            fill_(frame, chunk_, buf.data());
            // A suspended source stops reading its pipe: wait for room without missing a stop
            // (a chunk fits in PIPE_BUF, so a write after POLLOUT never blocks).
            pollfd room{fd_, POLLOUT, 0};
            while (!stop_.load() && poll(&room, 1, 100) == 0) {
            }
            if (stop_.load()) break;
            if (write(fd_, buf.data(), buf.size() * sizeof(float)) < 0) break;
            if (done_) done_(frame, mono_ns());
            frame += chunk_;
            next += period_ns;
            timespec ts{(time_t)(next / 1000000000), (long)(next % 1000000000)};
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
        }
    }
    uint32_t chunk_;
    fill_fn fill_;
    done_fn done_;
    int fd_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false}, realtime_{false};
};

// A loopback port nobody listens on now (the system's choice: a port of the test's own choosing
// may be the local port of some outgoing connection, and the program would then run without its
// endpoint).
inline int free_loopback_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (sockaddr*)&a, sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, (sockaddr*)&a, &len);
    close(fd);
    return ntohs(a.sin_port);
}

// A TCP connection to a loopback port; -1 when nobody listens there.
inline int connect_loopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (sockaddr*)&a, sizeof a) == 0) return fd;
    close(fd);
    return -1;
}

// Hands each IPC message that comes on fd to `on` (which returns whether to read on) until the
// monotonic clock passes until_ns, *stop is set, or the connection ends. (The benchmarks that
// call it link the program's IPC code.)
template <typename On>
void read_ipc_messages(int fd, On on, int64_t until_ns = INT64_MAX, const std::atomic<bool>* stop = nullptr) {
    morvane_pb_delimited_reader reader;
    morvane_pb_delimited_reader_init(&reader);
    for (bool more = true; more && mono_ns() < until_ns && !(stop && stop->load());) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 10) != 1) continue;
        uint8_t buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        morvane_pb_delimited_reader_append(&reader, buf, (size_t)n);
        morvane_ipc_message_t msg;
        while (more && ipc_reader_next(&reader, &msg, false) == IPC_READ_MESSAGE) {
            more = on(msg);
            ipc_message_release(&msg);
        }
    }
    morvane_pb_delimited_reader_free(&reader);
}

// Settings with a one-group voice-activity profile on the source, F8 on the synthetic route; the
// overlay on when asked.
inline void write_settings(const fs::path& path, const std::string& ipc_addr, const std::string& source,
                           uint32_t meter_type, uint32_t release_delay_ms, bool overlay = false) {
    morvane_settings_t* s = settings_v3_new_defaults_v11();
    settings_v3_set_ipc_addr(s, ipc_addr.c_str());
    s->stats.launch_count = 1;  // no first-time setup, which holds the engine back
    morvane_profile_settings_t* ps = &s->profiles[0].settings;
    ps->activation_mode = MORVANE_ACTIVATION_MODE_AUTOMATIC;
    ps->meter_type = static_cast<morvane_meter_type_t>(meter_type);
    xfree(ps->device_uuid);
    ps->device_uuid = xstrdup(source.c_str());
    ps->threshold = 0.1;
    ps->release_delay_ms = release_delay_ms;
    ps->has_sound_on_toggle_mute_global_on = false;
    ps->has_sound_on_toggle_mute_global_off = false;
    ps->has_mic_inactivity_sound = false;
    append_push_to_talk_key(ps, 10, 0x77);  // F8
    ps->overlay_enabled = overlay;  // the defaults' overlay: shown while inactive, locked, at (10, 10)
    settings_v3_save(s, path.c_str());
    settings_v3_free(s);
}

// A copy of the program in a folder of its own, started with its output in a file there.
struct program {
    fs::path dir = make_dir("morvane-bench-");
    fs::path exe = dir / "Morvane";
    pid_t pid = 0;
    // MORVANE_BENCH_PROGRAM names another build of the program to measure (say, one made before
    // a change, to compare in the same conditions).
    explicit program(const char* source) {
        const char* other = getenv("MORVANE_BENCH_PROGRAM");
        fs::path from = other && *other ? other : source;
        fs::copy_file(from, exe);
        // The helper processes' and the overlay's executables, when the build has them beside the
        // program.
        std::error_code ec;
        for (const char* beside : {"Morvane_Helper", "Morvane_Overlay"}) {
            fs::path helper = from.parent_path() / beside;
            if (fs::exists(helper, ec)) fs::copy_file(helper, dir / beside, ec);
        }
    }
    fs::path settings() const { return dir / "Morvane.settings.bin"; }
    std::string log() const { return read_text(dir / "Morvane.log"); }
    // Starts it with its output in output.txt; `in_child` (when given) runs in the new process
    // before the program is executed (a seccomp filter it is to run under, say).
    bool start(std::vector<std::string> args = {}, const std::function<void()>& in_child = nullptr) {
        std::string out = (dir / "output.txt").string(), e = exe.string();
        std::vector<char*> argv{e.data()};
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (in_child) {
            fflush(stdout);
            pid = fork();
            if (pid == 0) {
                int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
                if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(127);
                in_child();
                execve(e.c_str(), argv.data(), environ);
                _exit(127);
            }
            if (pid < 0) pid = 0;
            return pid > 0;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        int rc = posix_spawn(&pid, e.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) pid = 0;
        return rc == 0;
    }
    // Started as an ordinary user instead (the folder is given to the user; see
    // tests/support/realtime_kit_service.h), with the environment's additions.
    bool start_as(const realtime_kit_service::test_user& u, const std::vector<std::string>& env_add) {
        chmod(dir.c_str(), 0755);
        realtime_kit_service::give_to(u, dir);
        pid = realtime_kit_service::spawn_as_user(u, {exe.string()}, env_add, dir / "output.txt");
        if (pid < 0) pid = 0;
        return pid > 0;
    }
    // What the log says each thread got for its priority (one line each).
    std::string priorities() const {
        std::istringstream in(log());
        std::string line, out;
        while (std::getline(in, line)) {
            size_t at = line.find("[serve] ");
            if (at != std::string::npos) out += "    " + line.substr(at + 8) + "\n";
        }
        return out;
    }
    // Waits for its end (bounded); true when it ended.
    bool wait_end(int wait_ms) {
        for (int i = 0; i < wait_ms; i++) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = 0;
                return true;
            }
            usleep(1000);
        }
        return false;
    }
    void stop() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        if (!wait_end(5000)) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        pid = 0;
    }
    ~program() {
        stop();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // Its processes: the program and every process whose executable is its copy (the helpers
    // and the overlay included).
    std::vector<pid_t> processes() const {
        std::vector<pid_t> out;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/proc", ec)) {
            std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            fs::path running = fs::read_symlink(entry.path() / "exe", ec);
            if (!ec && (running == exe || running == dir / "Morvane_Helper" || running == dir / "Morvane_Overlay")) out.push_back((pid_t)std::stoi(name));
        }
        return out;
    }
};

// CPU time (user + system, in clock ticks) of a process or thread stat file.
inline uint64_t stat_cpu_ticks(const fs::path& stat) {
    std::string s = read_text(stat);
    size_t close = s.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream in(s.substr(close + 2));
    std::string field;
    uint64_t utime = 0, stime = 0;
    for (int i = 3; in >> field; i++) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    return utime + stime;
}

// A value of a /proc status file ("VmRSS", "voluntary_ctxt_switches"...), as a number.
inline uint64_t status_value(const fs::path& status, const std::string& key) {
    std::istringstream in(read_text(status));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key + ":", 0) == 0) return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10);
    }
    return 0;
}

// Per thread of a set of processes: name, CPU ticks, context switches (voluntary ones are the
// thread's wake-ups after sleeping).
struct thread_sample {
    pid_t pid, tid;
    std::string name;
    uint64_t ticks, wakeups;
};

inline std::vector<thread_sample> sample_threads(const std::vector<pid_t>& pids) {
    std::vector<thread_sample> out;
    for (pid_t pid : pids) {
        std::error_code ec;
        fs::path task = fs::path("/proc") / std::to_string(pid) / "task";
        for (const auto& t : fs::directory_iterator(task, ec)) {
            thread_sample s;
            s.pid = pid;
            s.tid = (pid_t)std::stoi(t.path().filename());
            s.name = read_text(t.path() / "comm");
            if (!s.name.empty() && s.name.back() == '\n') s.name.pop_back();
            s.ticks = stat_cpu_ticks(t.path() / "stat");
            s.wakeups = status_value(t.path() / "status", "voluntary_ctxt_switches");
            out.push_back(s);
        }
    }
    return out;
}

// The harness's sound server (MORVANE_TEST_SOUND_SERVER_PID); 0 when none is named.
inline pid_t sound_server_pid() {
    const char* pid = getenv("MORVANE_TEST_SOUND_SERVER_PID");
    return pid ? (pid_t)atoi(pid) : 0;
}

inline double loadavg1() {
    double l = 0;
    std::ifstream("/proc/loadavg") >> l;
    return l;
}

}  // namespace bench
