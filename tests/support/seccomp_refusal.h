// A seccomp filter that refuses one system call to the process that installs it, as a sandbox,
// a service manager's restriction or a security module's policy would: the kernel's own filter
// (no way back for the process and its children), so install it in a forked child.
#pragma once
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace seccomp {

// The machine's audit architecture; 0 where these tests do not know it (skip then).
constexpr uint32_t AUDIT_ARCH_OF_THIS_BUILD =
#if defined(__x86_64__)
    AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    AUDIT_ARCH_AARCH64;
#else
    0;
#endif

// An argument the refused call must have: the low 32 bits of argument `index` equal `value`.
struct arg_is {
    unsigned index;
    uint32_t value;
};

// Refuses the system call `nr` with `error` when every one of `args` holds; everything else is
// allowed. With all_threads, the process's other threads get the filter too (they have it
// otherwise only when made after). False when the kernel did not take it.
inline bool refuse(long nr, const std::vector<arg_is>& args, int error, bool all_threads = false) {
    std::vector<sock_filter> f;
    f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_OF_THIS_BUILD, 1, 0));
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    // Each check jumps past the rest to the final allow when it fails.
    const unsigned checks = 1 + (unsigned)args.size();
    unsigned left = checks;
    f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (uint32_t)nr, 0, (uint8_t)(2 * (left - 1) + 1)));
    for (const arg_is& a : args) {
        left--;
        // The low half of the argument (little-endian).
        f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, (uint32_t)(offsetof(seccomp_data, args) + 8 * a.index)));
        f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, a.value, 0, (uint8_t)(2 * (left - 1) + 1)));
    }
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ((uint32_t)error & SECCOMP_RET_DATA)));
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog program{(unsigned short)f.size(), f.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, all_threads ? SECCOMP_FILTER_FLAG_TSYNC : 0u, &program) == 0;
}

}  // namespace seccomp
