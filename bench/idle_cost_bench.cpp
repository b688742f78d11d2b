// Idle cost of the whole program: a one-group voice-activity profile on a silent 48 kHz float
// stereo microphone (silence written in 10 ms chunks, as a sound card's periods), no window (the
// program starts with --minimized). Over
// the measured seconds: the program's CPU share of one core (all its processes: the program, the
// raw-input child, the key guardian), its wake-ups per second, its resident memory, and the sound
// server's extra CPU caused by the program. The floor, measured in the same run on the same
// microphone: the same seconds without the program (the sound server alone), and a bare record
// client reading the source in 10 ms fragments. Then the same seconds again with an IPC client
// that asked for levels every 50 ms (a meter widget): main sends it the level at its interval,
// and the engine must wake no more than without it.
//
// Run by hand, on the harness's desktop:
//   tests/harness/with-desktop.sh build/bench/idle_cost_bench [seconds, default 60] [capture|peak]
#include <map>

#include "app/ipc_proto.h"
#include "bench/bench_program.h"

using namespace bench;

namespace {

struct window_result {
    double cpu_percent = 0, server_percent = 0, wakeups_per_s = 0;
    uint64_t rss_kib = 0;
    std::map<std::string, std::pair<double, double>> per_thread;  // "pid/tid name" -> (cpu %, wake-ups/s)
    std::map<pid_t, uint64_t> rss_of;                              // KiB per process
};

// Samples the processes (and the sound server) over `seconds`.
window_result measure(const std::function<std::vector<pid_t>()>& pids_of, int seconds) {
    const double hz = (double)sysconf(_SC_CLK_TCK);
    pid_t server = sound_server_pid();
    fs::path server_stat = fs::path("/proc") / std::to_string(server) / "stat";
    std::vector<pid_t> pids = pids_of();
    std::vector<thread_sample> before = sample_threads(pids);
    uint64_t server_before = server ? stat_cpu_ticks(server_stat) : 0;
    int64_t t0 = mono_ns();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    std::vector<thread_sample> after = sample_threads(pids);
    uint64_t server_after = server ? stat_cpu_ticks(server_stat) : 0;
    double secs = (double)(mono_ns() - t0) / 1e9;

    window_result r;
    uint64_t ticks = 0, wakeups = 0;
    for (const thread_sample& a : after) {
        for (const thread_sample& b : before) {
            if (a.tid != b.tid) continue;
            ticks += a.ticks - b.ticks;
            wakeups += a.wakeups - b.wakeups;
            auto& t = r.per_thread[std::to_string(a.pid) + "/" + std::to_string(a.tid) + " " + a.name];
            t.first += 100.0 * (double)(a.ticks - b.ticks) / hz / secs;
            t.second += (double)(a.wakeups - b.wakeups) / secs;
        }
    }
    r.cpu_percent = 100.0 * (double)ticks / hz / secs;
    r.wakeups_per_s = (double)wakeups / secs;
    r.server_percent = 100.0 * (double)(server_after - server_before) / hz / secs;
    for (pid_t pid : pids) {
        r.rss_of[pid] = status_value(fs::path("/proc") / std::to_string(pid) / "status", "VmRSS");
        r.rss_kib += r.rss_of[pid];
    }
    return r;
}

// A bare record client reading the source in 10 ms fragments (parec, writing to /dev/null).
pid_t start_bare_reader(const std::string& source) {
    std::string cmd = "exec parec --device=" + source +
                      " --format=float32le --rate=48000 --channels=2 --latency-msec=10 >/dev/null 2>&1";
    const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return 0;
    return pid;
}

void print(const char* what, const window_result& r, bool threads) {
    printf("%-34s CPU %5.2f %% of a core, %6.0f wake-ups/s, RSS %6.1f MiB; sound server %5.2f %%\n", what,
           r.cpu_percent, r.wakeups_per_s, (double)r.rss_kib / 1024.0, r.server_percent);
    if (!threads) return;
    for (const auto& [pid, kib] : r.rss_of) {
        std::string cmdline = read_text(fs::path("/proc") / std::to_string(pid) / "cmdline");
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        printf("    process %d: RSS %.1f MiB (%s)\n", (int)pid, (double)kib / 1024.0, cmdline.c_str());
    }
    double renderer = 0;
    for (const auto& [name, v] : r.per_thread) {
        if (v.first >= 0.005 || v.second >= 1)
            printf("    %-30s %5.2f %%  %6.0f wake-ups/s\n", name.c_str(), v.first, v.second);
        if (name.find(" llvmpipe-") != std::string::npos) renderer += v.first;
    }
    // The settings window draws through Mesa's software renderer, whose threads are named so.
    if (renderer > 0) printf("    of which the window's software renderer (llvmpipe-*): %.2f %%\n", renderer);
}

// Wake-ups per second of the program's threads of that name.
double thread_wakeups(const window_result& r, const std::string& thread) {
    double sum = 0;
    for (const auto& [name, v] : r.per_thread)
        if (name.size() > thread.size() && name.compare(name.size() - thread.size() - 1, std::string::npos, " " + thread) == 0)
            sum += v.second;
    return sum;
}

// An IPC client of the program that asked for levels every interval_ms, reading on a thread of
// its own and counting the levels it gets.
struct level_reader {
    int fd = -1;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> levels{0};
    std::thread thread;
    level_reader(int port, uint64_t interval_ms) {
        for (int i = 0; i < 2000 && fd < 0; i++) {
            fd = connect_loopback(port);
            if (fd < 0) usleep(5000);
        }
        if (fd < 0) return;
        morvane_ipc_message_t hello = ipc_client_hello(interval_ms, "idle cost bench");
        ipc_buffer b = {};
        if (ipc_message_encode(&hello, &b, nullptr)) send(fd, b.data, b.size, MSG_NOSIGNAL);
        ipc_buffer_free(&b);
        thread = std::thread([this] {
            read_ipc_messages(
                fd,
                [this](const morvane_ipc_message_t& msg) {
                    if (msg.which_message == MORVANE_IPC_MESSAGE_CURRENT_VALUE_CHANGED_TAG) levels++;
                    return true;
                },
                INT64_MAX, &stop);
        });
    }
    ~level_reader() {
        stop.store(true);
        if (thread.joinable()) thread.join();
        if (fd >= 0) close(fd);
    }
};

}  // namespace

int main(int argc, char** argv) {
    int seconds = argc > 1 ? atoi(argv[1]) : 60;
    bool peak = argc > 2 && std::string(argv[2]) == "peak";
    setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure shows as soon as it is measured
    vmic48 mic;
    if (!harness_with_mic(&mic)) return 1;
    feeder silence(mic.fifo, 480, [](uint64_t, uint32_t frames, float* out) {
        std::fill(out, out + 2 * frames, 0.0f);
    });
    if (!silence.ok()) return 1;
    printf("idle cost over %d s, meter %s, load average %.2f, %ld cores, feeder %s\n", seconds,
           peak ? "PEAK_VALUE_API" : "CAPTURE_API", loadavg1(), sysconf(_SC_NPROCESSORS_ONLN),
           silence.realtime() ? "SCHED_FIFO" : "not real-time");
    std::this_thread::sleep_for(std::chrono::seconds(1));

    // Floor: the sound server with only the feeder, then with a bare 10 ms reader.
    window_result alone = measure([] { return std::vector<pid_t>{}; }, seconds);
    print("no client (sound server alone)", alone, false);
    window_result bare;
    {
        pid_t reader = start_bare_reader(mic.name);
        if (!reader) return 1;
        std::this_thread::sleep_for(std::chrono::seconds(1));
        bare = measure([&] { return std::vector<pid_t>{reader}; }, seconds);
        kill(reader, SIGTERM);
        waitpid(reader, nullptr, 0);
        print("bare 10 ms reader (parec)", bare, false);
        printf("    sound server extra: %.2f %%\n", bare.server_percent - alone.server_percent);
    }

    program p(MORVANE_PROGRAM);
    const int port = free_loopback_port();
    write_settings(p.settings(), "tcp://127.0.0.1:" + std::to_string(port), mic.name,
                   peak ? MORVANE_METER_TYPE_PEAK_VALUE_API : MORVANE_METER_TYPE_CAPTURE_API, 200);
    if (!p.start({"--minimized"})) return 1;  // the settings window starts hidden: no window
    printf("program started, pid %d\n", (int)p.pid);
    std::this_thread::sleep_for(std::chrono::seconds(5));  // started, meter open, first save behind
    window_result prog = measure([&] { return p.processes(); }, seconds);
    print("Morvane (all its processes)", prog, true);
    printf("    sound server extra: %.2f %%\n", prog.server_percent - alone.server_percent);
    // The helpers: every process of the program but the first (the key guardian, the raw-input child).
    double helper_max_mib = 0;
    for (const auto& [pid, kib] : prog.rss_of)
        if (pid != p.pid) helper_max_mib = std::max(helper_max_mib, (double)kib / 1024.0);
    printf("    over the bare reader: CPU %.2fx, wake-ups %.2fx; largest helper process RSS %.1f MiB\n",
           bare.cpu_percent > 0 ? prog.cpu_percent / bare.cpu_percent : 0.0,
           bare.wakeups_per_s > 0 ? prog.wakeups_per_s / bare.wakeups_per_s : 0.0, helper_max_mib);
    printf("targets: CPU and wake-ups at most 1.5x the bare reader's, each helper process under 8 MiB RSS\n");

    level_reader reader(port, 50);
    if (reader.fd < 0) {
        fprintf(stderr, "no IPC client: the program does not answer on port %d\n", port);
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));  // asked for levels, first level behind
    uint64_t levels_before = reader.levels.load();
    int64_t r0 = mono_ns();
    window_result read = measure([&] { return p.processes(); }, seconds);
    double levels_per_s = (double)(reader.levels.load() - levels_before) / ((double)(mono_ns() - r0) / 1e9);
    print("Morvane, an IPC client reading levels", read, true);
    printf("    the client got %.1f levels/s (its interval: 50 ms)\n", levels_per_s);
    printf("    engine thread: %.1f wake-ups/s without a reader, %.1f with it; main thread: %.1f, %.1f\n",
           thread_wakeups(prog, "engine"), thread_wakeups(read, "engine"), thread_wakeups(prog, "Morvane"),
           thread_wakeups(read, "Morvane"));
    printf("target: the engine wakes no more with the reader than without it\n");
    return 0;
}
