// A recorder on a capture endpoint of the test's sound server, as any program that records the
// microphone (a call, a game's voice chat) has one: parec, started beside the test's threads
// (posix_spawn), its samples (s16le 16 kHz mono, as the harness's microphone) in a file of its
// own. A muted endpoint gives it silence, digital zeros; what it got of the user's sound is what
// a listener heard.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/child_processes.h"
#include "tests/support/temp_files.h"

extern char** environ;

struct mic_recorder {
    temp_dir dir{"morvane-recorder-"};
    std::string file;
    pid_t pid = -1;

    // Starts recording the endpoint (its id); running() says whether it did.
    explicit mic_recorder(const std::string& source) : file((dir.path / "recorded.raw").string()) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::string device = "--device=" + source;
        const char* argv[] = {"parec", device.c_str(), "--raw", "--format=s16le", "--rate=16000", "--channels=1",
                              "--latency-msec=20", nullptr};
        if (posix_spawnp(&pid, "parec", &actions, nullptr, const_cast<char* const*>(argv), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~mic_recorder() { stop(); }
    bool running() const { return pid > 0 && !process_gone(pid); }
    // Waits (bounded) until it records: its first 50 ms are in its file (parec connects and its
    // stream starts only then, which takes a while on a busy machine).
    bool recording(int timeout_ms = 5000) {
        return wait_until(
            [&] {
                std::error_code ec;
                return running() && std::filesystem::file_size(file, ec) >= 16 * 2 * 50 && !ec;
            },
            timeout_ms);
    }
    // Ends the recording (bounded) and gives what it got.
    std::vector<int16_t> stop() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            int status = 0;
            reap_child_within(pid, 3000, &status);
            pid = -1;
        }
        std::string bytes = read_file(file);
        std::vector<int16_t> samples(bytes.size() / 2);
        if (!samples.empty()) memcpy(samples.data(), bytes.data(), samples.size() * 2);
        return samples;
    }
    // Milliseconds of the recording that are not digital silence: each 1 ms (16 samples) with a
    // sample above `floor`.
    static int sound_ms(const std::vector<int16_t>& samples, int floor = 0) {
        int ms = 0;
        for (size_t at = 0; at < samples.size(); at += 16) {
            bool sound = false;
            for (size_t i = at; i < samples.size() && i < at + 16 && !sound; i++) sound = std::abs((int)samples[i]) > floor;
            ms += sound;
        }
        return ms;
    }
};
