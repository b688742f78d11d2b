// What every fuzz target needs once before its first input: the default settings records,
// no message boxes, and the log lines (which go to standard output while no log writer runs)
// out of the way of libFuzzer's own report on standard error.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "foundation/settings.h"
#include "foundation/settings_limits.h"

inline void fuzz_support_init(void) {
    setenv("MORVANE_NO_MESSAGE_BOX", "1", 1);
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) {
        dup2(null_fd, STDOUT_FILENO);
        close(null_fd);
    }
    settings_init_defaults();
}

// A finding: ends the run the way libFuzzer reports as a crash.
#define FUZZ_CHECK(cond) \
    do { \
        if (!(cond)) __builtin_trap(); \
    } while (0)

// What every settings record the program goes on with must hold: it passes the validator and
// its copy (which decodes its encoding) is equal to it.
inline void fuzz_check_usable(const morvane_settings_t* s) {
    FUZZ_CHECK(s != nullptr);
    FUZZ_CHECK(settings_v3_validate(s, nullptr, 0));
    morvane_settings_t* copy = settings_v3_clone(s);
    FUZZ_CHECK(settings_v3_equal(copy, s));
    settings_v3_free(copy);
}
