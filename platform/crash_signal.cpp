// Everything the handler itself runs is async-signal-safe: raw system calls (openat, write,
// read, clock_gettime, getpid, gettid, prctl) and formatting into stack buffers. backtrace()
// is called once at install time so that its lazy loading of the unwinder happens then and
// not inside the handler; backtrace_symbols_fd writes straight to the descriptor.
#include "platform/crash_signal.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "core/strxcpy.h"

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};
constexpr size_t kAltStackSize = 64 * 1024;

std::atomic<int> g_dir_fd{-1};
char g_product[128];
char g_version[128];
std::atomic<int> g_handling{0};
std::atomic<crash_signal_fault_hook> g_fault_hook{nullptr};
std::atomic<bool> g_installed{false};

// A fixed buffer that collects text and goes to the file in one write when full or flushed.
struct report_writer {
    int fd;
    char buf[1024];
    size_t len;

    void flush() {
        size_t off = 0;
        while (off < len) {
            ssize_t n = write(fd, buf + off, len - off);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            off += (size_t)n;
        }
        len = 0;
    }
    void put(const char* s, size_t n) {
        while (n > 0) {
            if (len == sizeof buf) flush();
            size_t take = sizeof buf - len < n ? sizeof buf - len : n;
            memcpy(buf + len, s, take);
            len += take;
            s += take;
            n -= take;
        }
    }
    void str(const char* s) { put(s, strlen(s)); }
    void dec(uint64_t v, int min_digits = 1) {
        char tmp[24];
        int i = 0;
        do {
            tmp[i++] = (char)('0' + v % 10);
            v /= 10;
        } while (v != 0 || i < min_digits);
        while (i > 0) put(&tmp[--i], 1);
    }
    void sdec(int64_t v) {
        if (v < 0) {
            put("-", 1);
            dec((uint64_t)0 - (uint64_t)v);
        } else {
            dec((uint64_t)v);
        }
    }
    void hex(uint64_t v) {
        char tmp[16];
        int i = 0;
        do {
            tmp[i++] = "0123456789abcdef"[v & 15];
            v >>= 4;
        } while (v != 0);
        put("0x", 2);
        while (i > 0) put(&tmp[--i], 1);
    }
};

const char* signal_name(int sig) {
    switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    case SIGTRAP: return "SIGTRAP";
    case SIGSYS: return "SIGSYS";
    default: return "?";
    }
}

// Calendar date of a day count since 1970-01-01 (proleptic Gregorian), without the C library.
void civil_from_days(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = (unsigned)(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = (int64_t)yoe + era * 400 + (*m <= 2 ? 1 : 0);
}

void write_time(report_writer& w, const timespec& ts) {
    const int64_t secs = ts.tv_sec;
    int64_t days = secs / 86400;
    int64_t rem = secs % 86400;
    if (rem < 0) {
        rem += 86400;
        days -= 1;
    }
    int64_t y;
    unsigned m, d;
    civil_from_days(days, &y, &m, &d);
    w.sdec(y);
    w.str("-");
    w.dec(m, 2);
    w.str("-");
    w.dec(d, 2);
    w.str("T");
    w.dec((uint64_t)rem / 3600, 2);
    w.str(":");
    w.dec((uint64_t)rem / 60 % 60, 2);
    w.str(":");
    w.dec((uint64_t)rem % 60, 2);
    w.str(".");
    w.dec((uint64_t)ts.tv_nsec / 1000000, 3);
    w.str("Z");
}

void copy_file_into(report_writer& w, const char* path) {
    int in = open(path, O_RDONLY | O_CLOEXEC);
    if (in < 0) return;
    char chunk[512];
    for (;;) {
        ssize_t n = read(in, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        w.put(chunk, (size_t)n);
    }
    close(in);
}

void write_report(int sig, const siginfo_t* info) {
    const int dir_fd = g_dir_fd.load();
    if (dir_fd < 0) return;

    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const uint64_t now_ms = (uint64_t)now.tv_sec * 1000u + (uint64_t)now.tv_nsec / 1000000u;
    const pid_t pid = getpid();

    report_writer name{-1, {}, 0};
    name.str("crash-");
    name.dec(now_ms);
    name.str("-");
    name.dec((uint64_t)pid);
    name.str(".txt");
    name.buf[name.len] = '\0';

    int fd = openat(dir_fd, name.buf, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return;

    report_writer w{fd, {}, 0};
    w.str("product: ");
    w.str(g_product);
    w.str("\nversion: ");
    w.str(g_version);
    w.str("\nsignal: ");
    w.dec((uint64_t)sig);
    w.str(" (");
    w.str(signal_name(sig));
    w.str(")\ncode: ");
    w.sdec(info ? info->si_code : 0);
    if (info && (sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE)) {
        w.str("\naddress: ");
        w.hex((uint64_t)(uintptr_t)info->si_addr);
    }
    w.str("\ntime: ");
    write_time(w, now);
    w.str(" (");
    w.dec(now_ms);
    w.str(" ms)\npid: ");
    w.dec((uint64_t)pid);
    w.str("\nthread: ");
    w.dec((uint64_t)gettid());
    char thread_name[17] = {};
    if (prctl(PR_GET_NAME, thread_name, 0, 0, 0) == 0) {
        w.str(" (");
        w.str(thread_name);
        w.str(")");
    }
    w.str("\n\nbacktrace of the faulting thread:\n");
    w.flush();

    void* frames[128];
    const int count = backtrace(frames, 128);
    backtrace_symbols_fd(frames, count, fd);

    w.str("\nmemory map:\n");
    copy_file_into(w, "/proc/self/maps");
    w.flush();
    close(fd);
}

void on_fatal_signal(int sig, siginfo_t* info, void*) {
    const int saved_errno = errno;
    if (sig == SIGSEGV || sig == SIGBUS) {
        crash_signal_fault_hook hook = g_fault_hook.load();
        if (hook) hook(sig);
    }
    int expected = 0;
    if (!g_handling.compare_exchange_strong(expected, 1)) {
        // Another thread is writing its report and will end the process; wait for that.
        for (;;) pause();
    }
    write_report(sig, info);

    // Let the signal do what it would have done without us: the default action ends the
    // process with the signal (and a core dump where those are enabled).
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    errno = saved_errno;
    raise(sig);
    // A fault raised by an instruction comes back when the handler returns, now with the
    // default action; a signal sent from outside is still pending and is delivered then.
}

// Loads the unwinder now, outside any handler.
void backtrace_warm_up(void) {
    void* warm[2];
    backtrace(warm, 2);
}

int install_handler(void) {
    struct sigaction sa {};
    sa.sa_sigaction = on_fatal_signal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int sig : kSignals) sigaddset(&sa.sa_mask, sig);
    for (int sig : kSignals) {
        if (sigaction(sig, &sa, nullptr) != 0) return errno;
    }
    g_installed.store(true);
    return 0;
}

}  // namespace

int crash_signal_prepare_thread(void) {
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) && current.ss_sp != nullptr)
        return 0;
    void* mem = malloc(kAltStackSize);
    if (mem == nullptr) return ENOMEM;
    stack_t ss{};
    ss.ss_sp = mem;
    ss.ss_size = kAltStackSize;
    ss.ss_flags = 0;
    if (sigaltstack(&ss, nullptr) != 0) {
        const int err = errno;
        free(mem);
        return err;
    }
    return 0;  // The stack belongs to the thread for the life of the process.
}

int crash_signal_install(const char* report_dir, const char* product, const char* version) {
    if (report_dir == nullptr) return EINVAL;
    const int dir_fd = open(report_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return errno;

    backtrace_warm_up();

    strxcpy(g_product, product ? product : "", (int32_t)sizeof g_product);
    strxcpy(g_version, version ? version : "", (int32_t)sizeof g_version);
    const int old_fd = g_dir_fd.exchange(dir_fd);
    if (old_fd >= 0) close(old_fd);

    const int stack_err = crash_signal_prepare_thread();
    (void)stack_err;  // Without its own stack the handler still works for all but stack overflows.

    return install_handler();
}

int crash_signal_set_fault_hook(crash_signal_fault_hook hook) {
    g_fault_hook.store(hook);
    if (!hook || g_installed.load()) return 0;
    // Without crash reports the handler still serves the hook; a fault it leaves ends the
    // process as before, through the default action.
    backtrace_warm_up();
    return install_handler();
}
