// Start and end of the whole program, p50 / p99 over a number of runs (default 20): start ->
// its IPC endpoint greets a client (connection tried every millisecond), and request_quit ->
// the process is gone (its settings saved, its children ended). The floor, measured in the same
// run: starting and reaping /bin/true, and a connection to a listening socket of this process.
//
// Run by hand, on the harness's desktop:
//   tests/harness/with-desktop.sh build/bench/start_quit_bench [runs, default 20]
#include <arpa/inet.h>
#include <fcntl.h>
#include <spawn.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "app/ipc_proto.h"
#include "bench/bench_program.h"
#include "platform/key_guardian.h"

using namespace bench;

namespace {

// Reads until the greeting has come; false after wait_ms.
bool read_greeting(int fd, int wait_ms) {
    bool got = false;
    read_ipc_messages(
        fd,
        [&](const morvane_ipc_message_t& msg) {
            got = msg.which_message == MORVANE_IPC_MESSAGE_SERVER_HELLO_TAG;
            return !got;
        },
        mono_ns() + (int64_t)wait_ms * 1000000);
    return got;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? atoi(argv[1]) : 20;
    if (!getenv("MORVANE_TEST_RUN_DIR")) {
        fprintf(stderr, "run under tests/harness/with-desktop.sh\n");
        return 2;
    }
    printf("start and quit, %d runs, load average %.2f, %ld cores\n", runs, loadavg1(), sysconf(_SC_NPROCESSORS_ONLN));
    std::vector<double> start_ms, quit_ms, true_ms, connect_ms, load_ms;
    program p(MORVANE_PROGRAM);
    // The floor of the program itself: exec, loading and linking its libraries, and an end at
    // once (as the key guardian with no program to guard and no display to reach).
    std::vector<char*> bare_env;
    for (char** e = environ; *e; e++)
        if (strncmp(*e, "DISPLAY=", 8) != 0) bare_env.push_back(*e);
    bare_env.push_back(nullptr);
    for (int i = 0; i < runs; i++) {
        int64_t l0 = mono_ns();
        pid_t l = 0;
        std::string exe = p.exe.string();
        char* largv[] = {exe.data(), (char*)KEY_GUARDIAN_OPTION, nullptr};
        posix_spawn_file_actions_t quiet;
        posix_spawn_file_actions_init(&quiet);
        for (int fd = 0; fd < 3; fd++) posix_spawn_file_actions_addopen(&quiet, fd, "/dev/null", O_RDWR, 0);
        if (posix_spawn(&l, exe.c_str(), &quiet, nullptr, largv, bare_env.data()) == 0) waitpid(l, nullptr, 0);
        posix_spawn_file_actions_destroy(&quiet);
        load_ms.push_back(ns_to_ms(mono_ns() - l0));
    }
    for (int i = 0; i < runs; i++) {
        // The floor.
        int64_t t0 = mono_ns();
        pid_t t = 0;
        char* targv[] = {(char*)"/bin/true", nullptr};
        if (posix_spawn(&t, "/bin/true", nullptr, nullptr, targv, environ) == 0) waitpid(t, nullptr, 0);
        true_ms.push_back(ns_to_ms(mono_ns() - t0));
        int lfd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(lfd, (sockaddr*)&a, sizeof a);
        listen(lfd, 1);
        socklen_t len = sizeof a;
        getsockname(lfd, (sockaddr*)&a, &len);
        t0 = mono_ns();
        int c = connect_loopback(ntohs(a.sin_port));
        connect_ms.push_back(ns_to_ms(mono_ns() - t0));
        close(c);
        close(lfd);

        // The program, on a fresh address each time.
        int port = free_loopback_port();
        write_settings(p.settings(), "tcp://127.0.0.1:" + std::to_string(port), "vmic", MORVANE_METER_TYPE_CAPTURE_API,
                       200);
        t0 = mono_ns();
        if (!p.start()) return 1;
        int fd = -1;
        while (fd < 0 && mono_ns() - t0 < 20000000000LL) {
            fd = connect_loopback(port);
            if (fd < 0) usleep(1000);
        }
        if (fd < 0 || !read_greeting(fd, 20000)) {
            fprintf(stderr, "run %d: no greeting\n", i);
            return 1;
        }
        start_ms.push_back(ns_to_ms(mono_ns() - t0));
        morvane_ipc_message_t m = MORVANE_IPC_MESSAGE_INIT_ZERO;
        m.which_message = MORVANE_IPC_MESSAGE_REQUEST_QUIT_TAG;
        ipc_buffer b = {};
        if (!ipc_message_encode(&m, &b, nullptr)) return 1;
        t0 = mono_ns();
        send(fd, b.data, b.size, MSG_NOSIGNAL);
        ipc_buffer_free(&b);
        if (!p.wait_end(20000)) {
            fprintf(stderr, "run %d: did not end\n", i);
            return 1;
        }
        quit_ms.push_back(ns_to_ms(mono_ns() - t0));
        close(fd);
    }
    printf("  %-40s p50 %7.1f ms   p99 %7.1f ms\n", "start -> IPC greeting", percentile(start_ms, 50),
           percentile(start_ms, 99));
    printf("  %-40s p50 %7.1f ms   p99 %7.1f ms\n", "request_quit -> process gone", percentile(quit_ms, 50),
           percentile(quit_ms, 99));
    printf("  %-40s p50 %7.2f ms   p99 %7.2f ms\n", "floor: start and reap /bin/true", percentile(true_ms, 50),
           percentile(true_ms, 99));
    printf("  %-40s p50 %7.2f ms   p99 %7.2f ms\n", "floor: loopback connect", percentile(connect_ms, 50),
           percentile(connect_ms, 99));
    printf("  %-40s p50 %7.1f ms   p99 %7.1f ms\n", "floor: load the program and end at once", percentile(load_ms, 50),
           percentile(load_ms, 99));
    // Where the last run's time went: the longest pauses between two lines of its log.
    std::istringstream log(read_text(p.dir / "Morvane.log"));
    std::vector<std::pair<double, std::string>> gaps;
    std::string line;
    double prev = -1;
    while (std::getline(log, line)) {
        if (line.size() < 27 || line[13] != ':') continue;
        double t =
            std::stod(line.substr(11, 2)) * 3600 + std::stod(line.substr(14, 2)) * 60 + std::stod(line.substr(17, 9));
        if (prev >= 0) gaps.push_back({(t - prev) * 1000, line.substr(11)});
        prev = t;
    }
    // With MORVANE_BENCH_START_LOG set: the last run's start, line by line with the time since the
    // line before, up to the IPC endpoint's start.
    if (getenv("MORVANE_BENCH_START_LOG")) {
        int after = -1;
        for (const auto& [ms, text] : gaps) {
            printf("  +%6.1f ms %.150s\n", ms, text.c_str());
            if (text.find("[startup] started") != std::string::npos) after = 0;
            if (after >= 0 && ++after > 12) break;
        }
    }
    std::sort(gaps.begin(), gaps.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    printf("longest pauses in the last run's log (the line after the pause):\n");
    for (size_t i = 0; i < gaps.size() && i < 6; i++)
        printf("  %7.1f ms before %.140s\n", gaps[i].first, gaps[i].second.c_str());
    printf("targets: start -> greeting <= 120 ms, request_quit -> gone <= 150 ms (p50)\n");
    return 0;
}
