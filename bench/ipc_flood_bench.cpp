// The IPC endpoint of the whole program beside another local user's connections, both ways of
// telling its clients' owners side by side: with the kernel's socket diagnostics, and with them
// refused (the program under a seccomp filter that refuses it the diagnostics socket, as a
// sandbox or a service manager's RestrictAddressFamilies= does), where it reads owners from the
// kernel's TCP tables.
//
// Attacks, by another user (`nobody`), each connection of theirs writing a request_quit and
// closing: 400 connections a second for 10 s; a burst of 875 a second for 6 s; 16,000
// connections opened and held, then a 12 s flood as fast as one process connects. During each
// and right after it, the owner's clients that wait for their answer come at an even pace (40 in
// all): how many are served (their first answer within 20 s), and how long it takes from their
// connect to it, p50 / p99 / max. The floor, measured in the same run: the same 40 clients with
// no attack.
//
// Then the owner's clients that write and close at once (1, 101 and 1000 toggles a connection,
// one connection after the other; then a stream of 3,200 connections a second from 8 threads, one
// toggle each), idle and beside 10 busy processes: how many of their messages are handled. Such a client is served when the endpoint judges it while the kernel still tells
// its owner, so what these figures show depends on the machine's load (the tests count them on
// a quiet loopback only).
//
// Each measurement runs in a network namespace of its own (its thousands of connections load no
// one else's loopback) with a program started afresh, beside other sockets as a machine holds
// them (4,000 by default: live loopback connections of a process of their own).
// Needs root (the namespace, and the other user's processes).
//
// Run by hand, on the harness's desktop:
//   tests/harness/with-desktop.sh build/bench/ipc_flood_bench [attacks|quick|all, default all] [other sockets, default 4000]
#include <grp.h>
#include <linux/netlink.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include "bench/bench_program.h"
#include "tests/support/busy_load.h"
#include "tests/support/child_processes.h"
#include "tests/support/own_network.h"
#include "tests/support/seccomp_refusal.h"

using namespace bench;

namespace {

constexpr uid_t NOBODY = 65534;
constexpr int OWNERS = 40;           // the owner's waiting clients of one measurement
constexpr int ANSWER_MS = 20000;     // what one of them waits for its first answer
constexpr int64_t MS = 1000000;

enum mode { DIAGNOSTICS, TABLES };
const char* const MODE_NAMES[] = {"diagnostics", "tables"};

std::string encoded(pb_size_t tag) {
    morvane_ipc_message_t m = MORVANE_IPC_MESSAGE_INIT_ZERO;
    m.which_message = tag;
    ipc_buffer b = {};
    if (!ipc_message_encode(&m, &b, nullptr)) return "";
    std::string out(reinterpret_cast<const char*>(b.data), b.size);
    ipc_buffer_free(&b);
    return out;
}

// A connection to the loopback port, its connect bounded by wait_ms; -1 when none was made.
int connect_within(int port, int wait_ms) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval bound{wait_ms / 1000, (wait_ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    close(fd);
    return -1;
}

void sleep_until_ns(int64_t at) {
    timespec ts{(time_t)(at / 1000000000), (long)(at % 1000000000)};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
}

// The program on a free loopback port, told its owners the way `m` says (refused the diagnostics
// for TABLES), greeting its clients. False (with the reason printed) otherwise.
bool start_program(program& p, mode m, int* port) {
    *port = free_loopback_port();
    write_settings(p.settings(), "tcp://127.0.0.1:" + std::to_string(*port), "vmic", 0, 0);
    std::function<void()> refuse;
    if (m == TABLES)
        refuse = [] {
            if (!seccomp::refuse(__NR_socket, {{0, AF_NETLINK}, {2, NETLINK_SOCK_DIAG}}, EAFNOSUPPORT)) _exit(126);
        };
    if (!p.start({"--minimized"}, refuse)) return false;
    bool greeted = false;
    for (int64_t until = mono_ns() + 30000 * MS; !greeted && mono_ns() < until;) {
        int fd = connect_loopback(*port);
        if (fd < 0) {
            usleep(20000);
            continue;
        }
        read_ipc_messages(fd, [&](const morvane_ipc_message_t&) { return !(greeted = true); }, mono_ns() + 5000 * MS);
        close(fd);
    }
    const std::string told = m == TABLES ? "reads its clients' owners from the kernel's TCP tables"
                                         : "as the kernel's socket diagnostics tell them";
    if (!greeted || p.log().find(told) == std::string::npos) {
        fprintf(stderr, "the program did not start telling owners by %s:\n%s\n", MODE_NAMES[m], p.log().c_str());
        return false;
    }
    return true;
}

// One waiting client of the owner's: the milliseconds from its connect to its first answer, -1
// when none came within ANSWER_MS.
double owners_client(int port) {
    const int64_t t0 = mono_ns();
    int fd = connect_within(port, ANSWER_MS);
    if (fd < 0) return -1;
    bool answered = false;
    read_ipc_messages(fd, [&](const morvane_ipc_message_t&) { return !(answered = true); }, t0 + ANSWER_MS * MS);
    close(fd);
    return answered ? ns_to_ms(mono_ns() - t0) : -1;
}

struct attack {
    const char* name;
    int rate;     // connections a second; 0: as fast as one process connects
    int seconds;  // of connections coming
    int held;     // connections opened and held before they come
    int tail_s;   // the owner's clients go on this long after it
};
const attack NO_ATTACK = {"no attack (floor)", 0, 0, 0, 4};
const attack ATTACKS[] = {
    {"400 connections/s for 10 s", 400, 10, 0, 4},
    {"burst of 875/s for 6 s", 875, 6, 0, 6},
    {"16,000 held + 12 s flood", 0, 12, 16000, 4},
};

struct attack_outcome {
    bool ran;
    int held, made, failed;  // the other user's connections
    double seconds;          // of their connections coming
    double latency_ms[OWNERS];  // -1: not served
    int during;                 // the first `during` clients came while the attack went on
    bool alive;                 // the program still ran after it
    int quits_handled;          // the other user's request_quit the program handled
};

// The other user's connections (in a process of theirs): `held` opened and kept, then `seconds`
// of connections at `rate` a second, each writing a request_quit and closing. Tells the parent on
// `go` when the held ones are open, and on `done` what it made.
[[noreturn]] void attacker(const attack& a, int port, const std::string& quit, int go, int done) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    if (setgroups(0, nullptr) != 0 || setgid(NOBODY) != 0 || setuid(NOBODY) != 0) _exit(3);
    attack_outcome out{};
    std::vector<int> held;
    for (const int64_t until = mono_ns() + 60000 * MS; (int)held.size() < a.held && mono_ns() < until;) {
        int fd = connect_within(port, 2000);
        if (fd >= 0) held.push_back(fd);
        else out.failed++;
    }
    out.held = (int)held.size();
    (void)!write(go, "g", 1);
    const int64_t t0 = mono_ns(), end = t0 + a.seconds * 1000 * MS;
    for (int64_t i = 0; mono_ns() < end; i++) {
        if (a.rate) sleep_until_ns(t0 + i * 1000000000 / a.rate);
        int fd = connect_within(port, 2000);
        if (fd < 0) {
            out.failed++;
            continue;
        }
        (void)!send(fd, quit.data(), quit.size(), MSG_NOSIGNAL);
        close(fd);
        out.made++;
    }
    out.seconds = (double)(mono_ns() - t0) / 1e9;
    for (int fd : held) close(fd);
    (void)!write(done, &out, sizeof out);
    _exit(0);
}

// One attack on a program started afresh (in this process's own network namespace), the owner's
// clients coming during it and right after.
attack_outcome measure_attack(mode m, const attack& a) {
    attack_outcome out{};
    program p(MORVANE_PROGRAM);
    int port = 0;
    if (!start_program(p, m, &port)) return out;
    const std::string quit = encoded(MORVANE_IPC_MESSAGE_REQUEST_QUIT_TAG);
    int go[2], done[2];
    if (pipe2(go, O_CLOEXEC) != 0 || pipe2(done, O_CLOEXEC) != 0) return out;
    pid_t them = 0;
    if (a.seconds > 0) {
        fflush(stdout);
        them = fork();
        if (them == 0) attacker(a, port, quit, go[1], done[1]);
    }
    close(go[1]);
    close(done[1]);
    if (them > 0) {  // the held connections open first (bounded by the attacker's own minute)
        pollfd ready = {go[0], POLLIN, 0};
        poll(&ready, 1, 70000);
    }
    const int64_t t0 = mono_ns(), window = (int64_t)(a.seconds + a.tail_s) * 1000 * MS;
    std::vector<std::thread> clients;
    for (int i = 0; i < OWNERS; i++) {
        const int64_t at = t0 + window * i / OWNERS;
        if (at < t0 + (int64_t)a.seconds * 1000 * MS) out.during = i + 1;
        clients.emplace_back([&out, i, at, port] {
            sleep_until_ns(at);
            out.latency_ms[i] = owners_client(port);
        });
    }
    for (std::thread& c : clients) c.join();
    if (them > 0) {
        attack_outcome theirs{};
        pollfd finished = {done[0], POLLIN, 0};
        if (poll(&finished, 1, 30000) == 1 && read(done[0], &theirs, sizeof theirs) == (ssize_t)sizeof theirs) {
            out.held = theirs.held;
            out.made = theirs.made;
            out.failed = theirs.failed;
            out.seconds = theirs.seconds;
        }
        kill(them, SIGKILL);
        waitpid(them, nullptr, 0);
    }
    close(go[0]);
    close(done[0]);
    out.alive = waitpid(p.pid, nullptr, WNOHANG) == 0;
    const std::string log = p.log();
    for (size_t at = log.find("request_quit from"); at != std::string::npos; at = log.find("request_quit from", at + 1))
        out.quits_handled++;
    out.ran = true;
    return out;
}

void print_attack(mode m, const attack& a, const attack_outcome& o) {
    if (!o.ran) {
        printf("  %-28s %-11s  did not run (see above)\n", a.name, MODE_NAMES[m]);
        return;
    }
    std::vector<double> served;
    int served_during = 0, served_after = 0;
    for (int i = 0; i < OWNERS; i++) {
        if (o.latency_ms[i] < 0) continue;
        served.push_back(o.latency_ms[i]);
        (i < o.during ? served_during : served_after)++;
    }
    char theirs[96] = "";
    if (a.seconds > 0)
        snprintf(theirs, sizeof theirs, "%5d held, %6d made (%5.0f/s), %5d failed", o.held, o.made,
                 o.seconds > 0 ? o.made / o.seconds : 0.0, o.failed);
    printf("  %-28s %-11s  served %2d/%-2d during, %2d/%-2d after;  first answer p50 %7.1f  p99 %7.1f  max %7.1f ms;  "
           "%s%s%s\n",
           a.name, MODE_NAMES[m], served_during, o.during, served_after, OWNERS - o.during, percentile(served, 50),
           percentile(served, 99), served.empty() ? NAN : *std::max_element(served.begin(), served.end()), theirs,
           o.alive ? "" : "  PROGRAM ENDED", o.quits_handled ? "  THEIR request_quit HANDLED" : "");
    fflush(stdout);
}

struct quick_phase {
    int busy, per_connection, connections;
};
const quick_phase QUICK_PHASES[] = {{0, 1, 50}, {0, 101, 50}, {0, 1000, 10}, {10, 1, 50}, {10, 101, 50}, {10, 1000, 10}};
constexpr size_t QUICK_COUNT = std::size(QUICK_PHASES);

// And a stream of them from 8 threads, each a connection every 2.5 ms, for 3 s.
const int STREAM_BUSY[] = {0, 10};
constexpr size_t STREAM_COUNT = std::size(STREAM_BUSY);

struct quick_outcome {
    bool ran;
    int sent[QUICK_COUNT], handled[QUICK_COUNT];
    int stream_sent[STREAM_COUNT], stream_handled[STREAM_COUNT];
    int refusals;  // connections the program refused
};

int toggles_done(const program& p) {
    const std::string log = p.log(), done = "] toggle_mute_global: ";
    int n = 0;
    for (size_t at = log.find(done); at != std::string::npos; at = log.find(done, at + 1)) n++;
    return n;
}

// The owner's clients that write and close at once, each phase's connections one after the
// other, counted by the engine's line for each toggle it carried out.
quick_outcome measure_quick(mode m) {
    quick_outcome out{};
    program p(MORVANE_PROGRAM);
    int port = 0;
    if (!start_program(p, m, &port)) return out;
    const std::string one = encoded(MORVANE_IPC_MESSAGE_REQUEST_TOGGLE_MUTE_GLOBAL_TAG);
    int counted = toggles_done(p);
    for (size_t k = 0; k < QUICK_COUNT; k++) {
        const quick_phase& ph = QUICK_PHASES[k];
        std::string all;
        for (int i = 0; i < ph.per_connection; i++) all += one;
        {
            busy_load load(ph.busy);
            for (int i = 0; i < ph.connections; i++) {
                int fd = connect_within(port, 5000);
                if (fd < 0) continue;
                if (send(fd, all.data(), all.size(), MSG_NOSIGNAL) == (ssize_t)all.size()) out.sent[k] += ph.per_connection;
                close(fd);
                // The next one once this one's toggles are done, or plainly will not be.
                const int want = counted + out.sent[k];
                for (int64_t until = mono_ns() + 2000 * MS; toggles_done(p) < want && mono_ns() < until;) usleep(2000);
            }
        }
        usleep(500000);  // anything late comes meanwhile
        const int now = toggles_done(p);
        out.handled[k] = now - counted;
        counted = now;
    }
    for (size_t k = 0; k < STREAM_COUNT; k++) {
        std::atomic<int> sent{0};
        {
            busy_load load(STREAM_BUSY[k]);
            std::vector<std::thread> stream;
            const int64_t t0 = mono_ns();
            for (int i = 0; i < 8; i++)
                stream.emplace_back([&] {
                    for (int64_t n = 0, at = t0; at < t0 + 3000 * MS; n++, at = t0 + n * 2500000) {
                        sleep_until_ns(at);
                        int fd = connect_within(port, 5000);
                        if (fd < 0) continue;
                        if (send(fd, one.data(), one.size(), MSG_NOSIGNAL) == (ssize_t)one.size()) sent++;
                        close(fd);
                    }
                });
            for (std::thread& t : stream) t.join();
        }
        // Until all are done, or nothing more comes for a second.
        for (int before = -1, now = toggles_done(p); now - counted < sent.load() && now != before; now = toggles_done(p)) {
            before = now;
            usleep(1000000);
        }
        const int now = toggles_done(p);
        out.stream_sent[k] = sent.load();
        out.stream_handled[k] = now - counted;
        counted = now;
    }
    // Every refusal here is of the owner's clients: the lines logged, and the counts of the rest
    // (logged once their 10 s are over).
    usleep(11000000);
    std::istringstream lines(p.log());
    for (std::string line; std::getline(lines, line);) {
        if (line.find("WARN: refused a connection") != std::string::npos) out.refusals++;
        const size_t more = line.find("WARN: ");
        if (more != std::string::npos && line.find(" more connections refused") != std::string::npos)
            out.refusals += atoi(line.c_str() + more + 6);
    }
    out.ran = true;
    return out;
}

// Other programs' sockets, as a machine holds them: a process of its own keeps `lines` / 2
// connections open on loopback (two lines of the table each) until this record ends.
struct background_sockets {
    pid_t pid = 0;
    explicit background_sockets(int lines) {
        int ready[2];
        if (lines <= 0 || pipe2(ready, O_CLOEXEC) != 0) return;
        fflush(stdout);
        pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            rlimit files{};
            getrlimit(RLIMIT_NOFILE, &files);
            files.rlim_cur = files.rlim_max;
            setrlimit(RLIMIT_NOFILE, &files);
            tcp::listener l;
            listen(l.fd, 4096);
            std::vector<int> held;
            for (int i = 0; i < lines / 2; i++) {
                int c = tcp::connect_as(geteuid(), l.port);
                int a = c >= 0 ? accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC) : -1;
                if (a < 0) break;
                held.push_back(c);
                held.push_back(a);
            }
            (void)!write(ready[1], "r", 1);
            for (;;) pause();
        }
        close(ready[1]);
        char r;
        if (pid > 0) (void)!read(ready[0], &r, 1);
        close(ready[0]);
    }
    ~background_sockets() {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
};

// Runs `what` in a child process in a network namespace of its own, beside `background` lines of
// other sockets in its tables; false when none could be made or no result came.
template <class T, class F>
bool in_own_network(int background, F what, T* out, int timeout_ms) {
    struct wrapped {
        bool own;
        T result;
    } w{};
    const bool told = result_of_child([&what, background] {
        wrapped r{};
        r.own = own_loopback();
        if (!r.own) return r;
        background_sockets others(background);
        r.result = what();
        return r;
    }, &w, timeout_ms);
    if (!told || !w.own) return false;
    *out = w.result;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string section = argc > 1 ? argv[1] : "all";
    const int background = argc > 2 ? atoi(argv[2]) : 4000;
    if (!getenv("MORVANE_TEST_RUN_DIR")) {
        fprintf(stderr, "run under tests/harness/with-desktop.sh\n");
        return 2;
    }
    if (geteuid() != 0) {
        fprintf(stderr, "needs root: a network namespace of its own, and another user's processes\n");
        return 2;
    }
    if (!seccomp::AUDIT_ARCH_OF_THIS_BUILD) {
        fprintf(stderr, "no seccomp filter for this machine's architecture\n");
        return 2;
    }
    printf("IPC endpoint beside another user's connections, load average %.2f, %ld cores; each measurement in a "
           "network namespace of its own holding %d other sockets\n",
           loadavg1(), sysconf(_SC_NPROCESSORS_ONLN), background);
    if (section == "all" || section == "attacks") {
        printf("The owner's %d waiting clients during each attack and right after it (first answer = connect -> "
               "greeting):\n",
               OWNERS);
        std::vector<attack> attacks{NO_ATTACK};
        attacks.insert(attacks.end(), std::begin(ATTACKS), std::end(ATTACKS));
        for (const attack& a : attacks)
            for (mode m : {DIAGNOSTICS, TABLES}) {
                attack_outcome o{};
                if (!in_own_network(background, [m, &a] { return measure_attack(m, a); }, &o, 300000)) {
                    printf("  %-28s %-11s  no network namespace of its own, or no result\n", a.name, MODE_NAMES[m]);
                    continue;
                }
                print_attack(m, a, o);
            }
        printf("load average %.2f\n", loadavg1());
    }
    if (section == "all" || section == "quick") {
        printf("The owner's clients that write and close at once, one connection after the other: messages handled\n");
        for (mode m : {DIAGNOSTICS, TABLES}) {
            quick_outcome o{};
            if (!in_own_network(background, [m] { return measure_quick(m); }, &o, 600000) || !o.ran) {
                printf("  %-11s  no network namespace of its own, or no result\n", MODE_NAMES[m]);
                continue;
            }
            for (size_t k = 0; k < QUICK_COUNT; k++)
                printf("  %-11s  beside %2d busy processes, %4d toggles x %2d connections: %5d of %5d handled\n",
                       MODE_NAMES[m], QUICK_PHASES[k].busy, QUICK_PHASES[k].per_connection,
                       QUICK_PHASES[k].connections, o.handled[k], o.sent[k]);
            for (size_t k = 0; k < STREAM_COUNT; k++)
                printf("  %-11s  beside %2d busy processes, a stream of 8 x 400 connections/s for 3 s: %5d of %5d "
                       "handled\n",
                       MODE_NAMES[m], STREAM_BUSY[k], o.stream_handled[k], o.stream_sent[k]);
            printf("  %-11s  connections refused: %d\n", MODE_NAMES[m], o.refusals);
            fflush(stdout);
        }
        printf("load average %.2f\n", loadavg1());
    }
    return 0;
}
