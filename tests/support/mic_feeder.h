// The harness's virtual microphone (a pipe source, MORVANE_TEST_MIC_FIFO) and sound server
// (MORVANE_TEST_SOUND_SERVER_PID, which a test may stop and continue as a busy machine stalls
// it): speech made with espeak-ng, and writers that play audio (or a tone at a level that
// changes) into the microphone in real time.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/run_command.h"
#include "tests/support/temp_files.h"

inline const char* mic_fifo() { return getenv("MORVANE_TEST_MIC_FIFO"); }
// The harness's sound server; 0 when none is named.
inline pid_t sound_server_pid() {
    const char* pid = getenv("MORVANE_TEST_SOUND_SERVER_PID");
    return pid ? (pid_t)atoi(pid) : 0;
}

// s16le 16 kHz mono speech, made once per run.
inline const std::vector<char>& speech() {
    static std::vector<char> pcm = [] {
        temp_dir dir("speech-");
        if (dir.path.empty()) return std::vector<char>();  // the failure is reported
        std::string wav = (dir.path / "speech.wav").string(), raw = (dir.path / "speech.raw").string();
        run_command("espeak-ng -w '" + wav + "' 'hello, this is the microphone speaking' 2>&1");
        run_command("sox '" + wav + "' -r 16000 -c 1 -b 16 -e signed-integer -t raw '" + raw + "' 2>&1");
        std::string bytes = read_file(raw);
        return std::vector<char>(bytes.begin(), bytes.end());
    }();
    return pcm;
}

// 1 s of a 440 Hz tone at half scale (s16 16 kHz mono, whole periods: it loops without a seam).
inline const std::vector<char>& tone_pcm() {
    static const std::vector<char> pcm = [] {
        std::vector<char> out(32000);
        for (int i = 0; i < 16000; i++) {
            int16_t v = (int16_t)std::lround(16384 * std::sin(2 * M_PI * 440 * i / 16000.0));
            memcpy(&out[2 * i], &v, 2);
        }
        return out;
    }();
    return pcm;
}

// Writes audio into a pipe source in 20 ms chunks at the pace of the clock; when the audio ends
// it closes the pipe (the source then delivers nothing), or starts over when looping. With a
// switch, silence goes in while it is off and the audio goes on where it stood when it is on.
class MicFeeder {
public:
    MicFeeder(const std::string& fifo, const std::vector<char>& pcm, bool loop, const std::atomic<bool>* on = nullptr) {
        fd_ = open(fifo.c_str(), O_WRONLY);
        if (fd_ < 0) return;
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
        thread_ = std::thread([this, &pcm, loop, on] {
            const size_t chunk = 640;  // 20 ms of s16le at 16 kHz
            static const char quiet[chunk] = {};
            auto next = std::chrono::steady_clock::now();
            size_t pos = 0;
            while (!stop_.load()) {
                if (pos >= pcm.size()) {
                    if (!loop) break;
                    pos = 0;
                }
                const bool sound = !on || on->load();
                size_t n = sound ? std::min(chunk, pcm.size() - pos) : chunk;
                // The sound server stops reading a source nobody records: the write waits for room
                // only while the feeder is not told to stop (a chunk is below PIPE_BUF, so it goes
                // whole or not at all).
                ssize_t w = write(fd_, sound ? pcm.data() + pos : quiet, n);
                if (w < 0 && errno == EAGAIN) {
                    pollfd p = {fd_, POLLOUT, 0};
                    poll(&p, 1, 50);
                    continue;
                }
                if (w < 0) break;
                if (sound) pos += n;
                next += std::chrono::milliseconds(20);
                std::this_thread::sleep_until(next);
            }
            close(fd_);
            fd_ = -1;
            finished_ = std::chrono::steady_clock::now();
            done_.store(true);
        });
    }
    ~MicFeeder() { stop(); }
    bool ok() const { return thread_.joinable(); }
    bool done() const { return done_.load(); }
    void stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    std::chrono::steady_clock::time_point finished() const { return finished_; }

private:
    int fd_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false}, done_{false};
    std::chrono::steady_clock::time_point finished_;
};

// A 440 Hz tone written into a pipe source in 20 ms chunks at the pace of the clock (s16le 16 kHz
// mono, as the harness's), at a level in dBFS that may change while it plays (at or below -120:
// digital silence). A stalled reader loses nothing: what it did not take waits in the pipe. The
// data can stop while the pipe stays open, as a microphone's does when its device stalls (the
// source then delivers nothing, and the sound server lives on), and go on again.
class ToneFeeder {
public:
    ToneFeeder(const std::string& fifo, double dbfs) : dbfs_(dbfs) {
        fd_ = open(fifo.c_str(), O_WRONLY);
        if (fd_ < 0) return;
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
        thread_ = std::thread([this] {
            constexpr size_t frames = 320;  // 20 ms at 16 kHz
            int16_t chunk[frames];
            uint64_t at = 0;  // frames written: the tone goes on without a seam
            size_t rest = 0;  // of a chunk the data stopped in
            auto next = std::chrono::steady_clock::now();
            while (!stop_.load()) {
                if (stopped_.load()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    next = std::chrono::steady_clock::now();  // no catching up once it goes on
                    continue;
                }
                // The last chunk before the data stops is the one asked for, and the first after
                // it the rest of that chunk (the chunks keep their 20 ms grid).
                const size_t last = last_frames_.load();
                const size_t n = last > 0 ? std::min(last, frames) : rest > 0 ? rest : frames;
                rest = 0;
                const double db = dbfs_.load();
                const double amplitude = db <= -120 ? 0 : 32767 * std::pow(10.0, db / 20);
                for (size_t i = 0; i < n; i++)
                    chunk[i] = (int16_t)std::lround(amplitude * std::sin(2 * M_PI * 440.0 * (double)(at + i) / 16000.0));
                ssize_t w = write(fd_, chunk, n * sizeof chunk[0]);
                if (w < 0 && errno == EAGAIN) {
                    pollfd p = {fd_, POLLOUT, 0};
                    poll(&p, 1, 50);
                    continue;
                }
                if (w < 0) break;
                at += n;
                if (last > 0) {
                    rest = frames - n;
                    last_frames_.store(0);
                    stopped_.store(true);
                    continue;
                }
                next += std::chrono::milliseconds(20);
                std::this_thread::sleep_until(next);
            }
            close(fd_);
        });
    }
    ~ToneFeeder() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    bool ok() const { return thread_.joinable(); }
    void set_level(double dbfs) { dbfs_.store(dbfs); }
    // The data stops after one more chunk of `last_frames` frames (1 to 320: a chunk that ends
    // inside a 10 ms period leaves that period unfinished at the server); nothing is written
    // until it goes on, with the rest of that chunk.
    void stop_data(size_t last_frames) { last_frames_.store(std::max<size_t>(1, last_frames)); }
    bool data_stopped() const { return stopped_.load(); }
    void resume_data() { stopped_.store(false); }

private:
    int fd_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false}, stopped_{false};
    std::atomic<size_t> last_frames_{0};
    std::atomic<double> dbfs_;
};
