/*
 * Runs the uninstall on two threads: a worker loads the settings, starts the statistics from a
 * copy and makes one version check, while the calling thread removes every start-on-boot entry and
 * then waits a bounded time for the worker. thread_state is held through a shared_ptr, so a worker
 * left detached still has a live mutex and flag after uninstall_run returns.
 */
#include "app/uninstall.h"

#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "app/start_on_boot.h"
#include "app/update_checker.h"
#include "foundation/cli_args.h"
#include "foundation/settings.h"
#include "foundation/stats.h"
#include "platform/thread_name.h"

namespace {

struct thread_state {
    std::mutex mutex;
    std::condition_variable cv;
    bool finished = false;
};

void uninstall_thread(const update_source* source, std::shared_ptr<thread_state> st) {
    // When curl cannot be initialised the whole send is skipped, but finished is still set so the
    // waiter is released at once.
    if (curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK) {
        settings_init_defaults();
        settings_get_result loaded = settings_get(cli_args_get()->settings_file_path_utf8);
        stats_init(settings_v3_clone(loaded.settings));
        update_check_result_free(get_latest_version_from(source));
        stats_deinit();
        settings_v3_free(loaded.settings);
        curl_global_cleanup();
    }
    std::lock_guard<std::mutex> lock(st->mutex);
    st->finished = true;
    st->cv.notify_all();
}

}  // namespace

int uninstall_run(const update_source* source) {
    auto st = std::make_shared<thread_state>();
    std::thread thread;
    try {
        thread = std::thread(uninstall_thread, source, st);
        platform_thread_name(thread, "uninstall");
    } catch (const std::system_error&) {
        // No thread to be had: the entries still go; the statistics are not sent.
    }
    start_on_boot_remove_all();
    if (thread.joinable()) {
        std::unique_lock<std::mutex> lock(st->mutex);
        // The predicate covers a worker that finished before the wait began and spurious wakeups;
        // a timeout leaves finished false.
        const bool finished = st->cv.wait_for(lock, std::chrono::milliseconds(UNINSTALL_THREAD_WAIT_MS),
                                              [&] { return st->finished; });
        lock.unlock();
        if (finished) thread.join();
        else thread.detach();  // ends with the process
    }
    return 0;
}
