// Running a shell command from a test.
#pragma once
#include <cstdio>
#include <string>

// Runs `cmd` through /bin/sh and returns everything it wrote to standard output ("" when it
// cannot be started). *status, when given, receives pclose's status (-1 when not started).
inline std::string run_command(const std::string& cmd, int* status = nullptr) {
    std::string out;
    if (status) *status = -1;
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    int rc = pclose(f);
    if (status) *status = rc;
    return out;
}
