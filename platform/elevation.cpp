/*
 * Tells whether the process runs as root and runs a program through pkexec. The exit code goes to
 * a callback from a detached waiter thread. The callback runs on the caller's thread instead when
 * pkexec is absent, cannot be spawned, or no thread can be created.
 */
#include "platform/elevation.h"

#include <unistd.h>

#include <cstdint>
#include <system_error>
#include <thread>

#include "platform/process.h"
#include "platform/thread_name.h"

bool platform_is_elevated(void) { return geteuid() == 0; }

void platform_elevation_run(const std::vector<std::string>& argv, platform_elevation_done_fn done, void* ctx) {
    if (access(PLATFORM_ELEVATION_PROGRAM, X_OK) != 0) {
        if (done) done(PLATFORM_ELEVATION_MISSING, ctx);
        return;
    }
    std::vector<const char*> args{PLATFORM_ELEVATION_PROGRAM};
    for (const std::string& a : argv) args.push_back(a.c_str());
    args.push_back(nullptr);
    platform_process proc{};
    if (platform_process_spawn(PLATFORM_ELEVATION_PROGRAM, args.data(), nullptr, &proc) != 0) {
        if (done) done(127, ctx);
        return;
    }
    // The lambda holds its own copy of proc, so the waiter keeps the handle after this function
    // returns. code starts at -1.
    auto wait = [proc, done, ctx]() mutable {
        int code = -1;
        platform_process_wait(&proc, UINT32_MAX, &code);
        if (done) done(code, ctx);
    };
    try {
        std::thread t(wait);
        platform_thread_name(t, "elevation");
        t.detach();
    } catch (const std::system_error&) {
        wait();  // no thread to be had: wait here rather than leave the run unreaped
    }
}
