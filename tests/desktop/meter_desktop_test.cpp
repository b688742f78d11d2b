// The capture meter and the device list against the harness's sound server: speech made with
// espeak-ng is written into the virtual microphone in real time and the level is read back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/xmalloc.h"
#include "engine/devices.h"
#include "engine/meter.h"
#include "platform/wakeup.h"
#include "tests/support/mic_feeder.h"
#include "tests/support/run_command.h"
#include "tests/support/temp_files.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The speech cut right after its last loud sample: when the writer stops, the newest packets the
// meter saw are loud, and only the lack of new data can bring the level down.
const std::vector<char>& speech_cut_loud() {
    static std::vector<char> pcm = [] {
        const std::vector<char>& all = speech();
        size_t end = 0;
        for (size_t i = 0; i + 1 < all.size(); i += 2) {
            int16_t v = (int16_t)((uint8_t)all[i] | (uint8_t)all[i + 1] << 8);
            if (v > 16000 || v < -16000) end = i + 2;
        }
        return std::vector<char>(all.begin(), all.begin() + end);
    }();
    return pcm;
}

using LevelFn = std::function<float(meter*)>;

struct MeterKind {
    const char* name;
    LevelFn level;
    uint32_t stream;  // the stream that gives this level
};

const MeterKind kKinds[] = {
    {"PEAK_VALUE_API", meter_get_peak, METER_STREAM_PEAK},
    {"CAPTURE_API", meter_get_capture_peak, METER_STREAM_CAPTURE},
};

// Record streams on the sound server, by their names.
std::vector<std::string> meter_streams_on_server() {
    std::vector<std::string> names;
    std::string out = run_command("pactl list source-outputs");
    size_t at = 0;
    while ((at = out.find("media.name = \"", at)) != std::string::npos) {
        at += 14;
        names.push_back(out.substr(at, out.find('"', at) - at));
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Polls the level every 5 ms until pred holds or timeout_ms passes; the last value read.
bool wait_level(meter* m, const LevelFn& level, const std::function<bool(float)>& pred, int timeout_ms,
                float* last = nullptr) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    float v = 0;
    for (;;) {
        v = level(m);
        if (pred(v)) break;
        if (Clock::now() >= deadline) {
            if (last) *last = v;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (last) *last = v;
    return true;
}

// Stays at or under max for the whole time.
bool stays_quiet(meter* m, const LevelFn& level, float max, int ms, float* seen) {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    *seen = 0;
    while (Clock::now() < end) {
        float v = level(m);
        if (v > *seen) *seen = v;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return *seen <= max;
}

// Waits, with a bound, until pred holds.
bool eventually(const std::function<bool()>& pred, int timeout_ms = 3000) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A mute change shows once the server has made it.
bool wait_muted(meter* m, bool want) {
    return eventually([&] { return meter_is_muted(m) == want; });
}

// Milliseconds fn takes.
template <typename Fn>
long long ms_taken(Fn fn) {
    auto start = Clock::now();
    fn();
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class MeterDesktop : public ::testing::Test {
protected:
    static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }
    void SetUp() override {
        ASSERT_NE(mic_fifo(), nullptr) << "run under tests/harness/with-desktop.sh";
        ASSERT_GT(speech().size(), 16000u) << "espeak-ng or sox failed";
    }
};

}  // namespace

TEST_F(MeterDesktop, DeviceListShowsTheMicrophoneNotTheMonitor) {
    std::vector<devices_list_entry>* list = devices_list_get();
    ASSERT_NE(list, nullptr);
    ASSERT_GE(list->size(), 2u);
    EXPECT_STREQ((*list)[0].name, "NONE");
    EXPECT_STREQ((*list)[0].uuid, "NONE");
    EXPECT_EQ((*list)[0].index, 0);
    bool mic = false;
    for (size_t i = 1; i < list->size(); i++) {
        const devices_list_entry& e = (*list)[i];
        EXPECT_EQ(e.index, (int32_t)i);
        EXPECT_EQ(std::string(e.uuid).find(".monitor"), std::string::npos) << e.uuid;
        if (std::string(e.uuid) == "vmic") {
            mic = true;
            EXPECT_STREQ(e.name, "Pipe_Mic");
        }
    }
    EXPECT_TRUE(mic);
    devices_list_free(list);
    devices_list_free(nullptr);

    char* def = devices_get_default_id();
    ASSERT_NE(def, nullptr);
    EXPECT_STREQ(def, "vmic");
    xfree(def);
}

TEST_F(MeterDesktop, OpensOnlyCaptureEndpoints) {
    EXPECT_EQ(meter_create_by_name_or_uuid(nullptr), nullptr);
    EXPECT_EQ(meter_create_by_name_or_uuid("vsink.monitor"), nullptr);  // a speaker's monitor
    EXPECT_EQ(meter_create_by_name_or_uuid("Monitor of Virtual_Speaker"), nullptr);
    EXPECT_EQ(meter_create_by_name_or_uuid("no such microphone"), nullptr);
    meter* by_id = meter_create_by_name_or_uuid("vmic");
    ASSERT_NE(by_id, nullptr);
    EXPECT_EQ(by_id->device, "vmic");
    EXPECT_EQ(by_id->mix_format.format, PLAT_SAMPLE_F32LE);
    EXPECT_EQ(by_id->mix_format.channels, 1u);
    EXPECT_GT(by_id->buffer_frames, 0u);
    meter_destroy(by_id);
    meter_destroy(nullptr);
    // Null meters read as silent and unmuted.
    EXPECT_EQ(meter_get_peak(nullptr), 0.0f);
    EXPECT_EQ(meter_get_capture_peak(nullptr), 0.0f);
    EXPECT_FALSE(meter_is_muted(nullptr));
    meter_set_muted(nullptr, true);
}

// A failed open releases what it made through the destroy path, with the destroy's own lines.
TEST_F(MeterDesktop, FailedOpenLogsTheWholeTeardown) {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(meter_create_by_name_or_uuid("no such microphone"), nullptr);
    std::string log = ::testing::internal::GetCapturedStdout();
    size_t at = 0;
    for (const char* line : {"] name_or_uuid: no such microphone\n", "] pDevice is NULL\n", "] wait for exit\n",
                             "] ok, cleanup\n", "] done\n"}) {
        size_t found = log.find(line, at);
        EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line << "in:\n" << log;
        if (found != std::string::npos) at = found;
    }
}

// A meter opens on the server only the streams asked for (each one's packets cost a wake-up of
// the connection's thread), and closes them with it.
TEST_F(MeterDesktop, OpensOnlyTheStreamsAskedFor) {
    const std::vector<std::string> none = meter_streams_on_server();
    const struct {
        uint32_t streams;
        std::vector<std::string> opened;
    } cases[] = {
        {METER_STREAM_PEAK, {"Morvane peak meter"}},
        {METER_STREAM_CAPTURE, {"Morvane capture meter"}},
        {METER_STREAMS_BOTH, {"Morvane capture meter", "Morvane peak meter"}},
        {0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.streams);
        meter* m = meter_create_by_name_or_uuid("Pipe_Mic", c.streams);
        ASSERT_NE(m, nullptr);
        std::vector<std::string> want = none;
        want.insert(want.end(), c.opened.begin(), c.opened.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(meter_streams_on_server(), want);
        meter_destroy(m);
        EXPECT_TRUE(eventually([&] { return meter_streams_on_server() == none; }));
    }
}

// Speech makes the level rise above 0.1; when the writer goes away (right after a loud part) the
// source delivers nothing at all, and the level must fall to silence rather than hold the last peak.
// Each level comes from a meter with only its own stream; the other level stays 0.
TEST_F(MeterDesktop, LevelFollowsSpeechAndFallsWhenItStops) {
    for (const MeterKind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        meter* m = meter_create_by_name_or_uuid("Pipe_Mic", kind.stream);
        ASSERT_NE(m, nullptr);
        const MeterKind& other = kKinds[&kind == &kKinds[0] ? 1 : 0];
        EXPECT_LE(kind.level(m), 0.01f) << "level before any speech";

        float max_seen = 0, other_seen = 0;
        {
            MicFeeder feeder(mic_fifo(), speech_cut_loud(), false);
            ASSERT_TRUE(feeder.ok());
            while (!feeder.done()) {
                max_seen = std::max(max_seen, kind.level(m));
                other_seen = std::max(other_seen, other.level(m));
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            EXPECT_GT(max_seen, 0.1f);
            EXPECT_EQ(other_seen, 0.0f) << "a level without its stream";
            float v = 1;
            EXPECT_TRUE(wait_level(m, kind.level, [](float x) { return x <= 0.01f; }, 600, &v))
                << "still " << v << " after the speech ended";
            auto fell = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - feeder.finished());
            EXPECT_LT(fell.count(), 600);
        }
        float seen;
        EXPECT_TRUE(stays_quiet(m, kind.level, 0.01f, 400, &seen)) << "level came back: " << seen;
        meter_destroy(m);
    }
}

// Whether the wake-up is signalled within timeout_ms; consumes it.
bool woken(int fd, int timeout_ms) {
    pollfd p = {fd, POLLIN, 0};
    bool in = poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN);
    platform_wakeup_consume(fd);
    return in;
}

TEST_F(MeterDesktop, SpeechStartingWakesTheMonitorOnlyForTheLevelItWaitsOn) {
    struct {
        const char* name;
        float capture, peak;
        bool wakes;
    } const cases[] = {
        {"capture level", 0.1f, INFINITY, true},
        {"peak meter", INFINITY, 0.1f, true},
        {"nobody waits", INFINITY, INFINITY, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        meter* m = meter_create_by_name_or_uuid("Pipe_Mic");
        ASSERT_NE(m, nullptr);
        int fd = meter_wake_fd(m);
        ASSERT_GE(fd, 0);
        meter_wake_above(m, c.capture, c.peak);
        EXPECT_FALSE(woken(fd, 0)) << "woken in silence";
        {
            MicFeeder feeder(mic_fifo(), speech_cut_loud(), false);
            ASSERT_TRUE(feeder.ok());
            bool seen = false;
            while (!feeder.done() && !seen) seen = woken(fd, 50);
            EXPECT_EQ(seen, c.wakes);
        }
        meter_destroy(m);
    }
}

// A reader of levels is woken when the level leaves what it was sent, falling as well as rising:
// the pauses of speech bring the capture level under the band's lower edge.
TEST_F(MeterDesktop, ALevelFallingUnderTheBandWakesTheMonitor) {
    meter* m = meter_create_by_name_or_uuid("Pipe_Mic", METER_STREAM_CAPTURE);
    ASSERT_NE(m, nullptr);
    int fd = meter_wake_fd(m);
    {
        MicFeeder feeder(mic_fifo(), speech(), true);
        ASSERT_TRUE(feeder.ok());
        float loud = 0;
        for (auto end = Clock::now() + std::chrono::seconds(10); loud < 0.1f && Clock::now() < end;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            loud = meter_get_capture_peak(m);
        }
        ASSERT_GE(loud, 0.1f);
        meter_wake_band(m, loud / 4, INFINITY, 0, INFINITY);
        bool seen = false;
        for (auto end = Clock::now() + std::chrono::seconds(10); !seen && Clock::now() < end;) seen = woken(fd, 50);
        EXPECT_TRUE(seen);
    }
    meter_destroy(m);
}

// The monitor sleeps while nothing changes: a change of the endpoint's mute (by anyone) wakes
// it, so that it reads the new state at once.
TEST_F(MeterDesktop, AMuteChangeWakesTheMonitor) {
    meter* m = meter_create_by_name_or_uuid("Pipe_Mic");
    ASSERT_NE(m, nullptr);
    int fd = meter_wake_fd(m);
    meter_wake_above(m, INFINITY, INFINITY);
    woken(fd, 0);
    for (bool muted : {true, false}) {
        meter_set_muted(m, muted);
        EXPECT_TRUE(woken(fd, 3000)) << "mute " << muted;
        EXPECT_EQ(meter_is_muted(m), muted);
    }
    meter_destroy(m);
}

TEST_F(MeterDesktop, MuteReadsBackAndSilencesTheLevel) {
    meter* m = meter_create_by_name_or_uuid("Pipe_Mic");
    ASSERT_NE(m, nullptr);
    EXPECT_FALSE(meter_is_muted(m));
    MicFeeder feeder(mic_fifo(), speech(), true);
    ASSERT_TRUE(feeder.ok());
    for (const MeterKind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        EXPECT_TRUE(wait_level(m, kind.level, [](float x) { return x > 0.1f; }, 3000));

        meter_set_muted(m, true);
        EXPECT_TRUE(wait_muted(m, true));
        EXPECT_EQ(run_command("pactl get-source-mute vmic"), "Mute: yes\n");
        float v = 1, seen = 0;
        EXPECT_TRUE(wait_level(m, kind.level, [](float x) { return x <= 0.01f; }, 600, &v)) << v;
        EXPECT_TRUE(stays_quiet(m, kind.level, 0.01f, 500, &seen)) << seen;

        meter_set_muted(m, false);
        EXPECT_TRUE(wait_muted(m, false));
        EXPECT_TRUE(wait_level(m, kind.level, [](float x) { return x > 0.1f; }, 3000));
    }
    feeder.stop();
    meter_destroy(m);
}

// The engine unmutes the microphone right before it lets go of the meter (on every
// reconfiguration and at exit): that last change reaches the server although nobody waits for it.
TEST_F(MeterDesktop, ChangeSentRightBeforeDestroyIsNotLost) {
    meter* m = meter_create_by_name_or_uuid("Pipe_Mic");
    ASSERT_NE(m, nullptr);
    meter_set_muted(m, true);
    ASSERT_TRUE(wait_muted(m, true));
    meter_set_muted(m, false);
    meter_destroy(m);
    EXPECT_EQ(run_command("pactl get-source-mute vmic"), "Mute: no\n");
    // The same on a bare connection, closed at once (where a dropped change shows most often).
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE(round);
        plat_audio_conn* conn = plat_audio_connect("mute test", nullptr);
        ASSERT_NE(conn, nullptr);
        EXPECT_EQ(plat_audio_set_mute(conn, "vmic", round % 2 == 0), 0);
        plat_audio_disconnect(conn);
        EXPECT_EQ(run_command("pactl get-source-mute vmic"), round % 2 == 0 ? "Mute: yes\n" : "Mute: no\n");
    }
}

// A microphone that disappears while in use: the meter's level stream ends (the capture stream,
// or the peak meter's alone when it has no other), and both levels read as silence, not as the
// last speech peak.
TEST_F(MeterDesktop, RemovedDeviceReadsAsSilence) {
    const char* run_dir = getenv("MORVANE_TEST_RUN_DIR");
    ASSERT_NE(run_dir, nullptr);
    std::string fifo = std::string(run_dir) + "/mic2.fifo";
    for (uint32_t streams : {(uint32_t)METER_STREAMS_BOTH, (uint32_t)METER_STREAM_PEAK}) {
        SCOPED_TRACE(streams);
        std::string module =
            run_command("pactl load-module module-pipe-source source_name=vmic2 file=" + fifo +
                        " format=s16le rate=16000 channels=1 source_properties=device.description=Second_Mic");
        ASSERT_FALSE(module.empty());
        meter* m = meter_create_by_name_or_uuid("Second_Mic", streams);
        ASSERT_NE(m, nullptr);
        {
            MicFeeder feeder(fifo, speech(), true);
            ASSERT_TRUE(feeder.ok());
            for (const MeterKind& kind : kKinds) {
                if (!(streams & kind.stream)) continue;
                EXPECT_TRUE(wait_level(m, kind.level, [](float x) { return x > 0.1f; }, 3000)) << kind.name;
            }
            run_command("pactl unload-module " + module);
            auto gone = Clock::now() + std::chrono::seconds(3);
            while (!m->capture_ended.load() && Clock::now() < gone)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            EXPECT_TRUE(m->capture_ended.load()) << "the level stream did not end";
            float seen;
            for (const MeterKind& kind : kKinds) {
                SCOPED_TRACE(kind.name);
                float v = 1;
                EXPECT_TRUE(wait_level(m, kind.level, [](float x) { return x == 0.0f; }, 600, &v)) << v;
                EXPECT_TRUE(stays_quiet(m, kind.level, 0.0f, 300, &seen)) << seen;
            }
            EXPECT_FALSE(meter_is_muted(m));  // the read fails: unmuted
        }
        meter_destroy(m);
    }
}

namespace {

// A sound server of the test's own, with one pipe microphone (described as mic_description;
// none when that is null), so that it can be taken away.
class OwnSoundServer {
public:
    explicit OwnSoundServer(const char* mic_description = "Gone_Mic") {
        // Inside the harness's run directory, which goes away with the harness whatever happens.
        const char* run_dir = getenv("MORVANE_TEST_RUN_DIR");
        dir_ = fs::path(run_dir ? run_dir : fs::temp_directory_path().c_str()) /
               ("meter-server-" + std::to_string(getpid()));
        fs::create_directories(dir_);
        fs::permissions(dir_, fs::perms::owner_all);
        socket_ = "unix:" + (dir_ / "native").string();
        fifo_ = (dir_ / "mic.fifo").string();
        std::string d = dir_.string();
        std::vector<std::string> args = {
            "pulseaudio", "--daemonize=no", "--system=false", "--exit-idle-time=-1", "-n", "--disallow-exit",
            "--use-pid-file=no", "--log-target=stderr",
            "--load=module-native-protocol-unix auth-anonymous=1 socket=" + d + "/native"};
        if (mic_description)
            args.push_back("--load=module-pipe-source source_name=gonemic file=" + fifo_ +
                           " format=s16le rate=16000 channels=1 source_properties=device.description=" +
                           mic_description);
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);  // dies with the test, also when that is killed
            setenv("HOME", d.c_str(), 1);
            setenv("XDG_RUNTIME_DIR", d.c_str(), 1);
            // No session bus: the harness's server holds the sound server's bus name there, and a
            // second server that finds it taken exits.
            unsetenv("DISPLAY");
            setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execvp("pulseaudio", argv.data());
            _exit(127);
        }
        for (int i = 0; i < 200 && !ready(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~OwnSoundServer() {
        stop();
        fs::remove_all(dir_);
    }
    bool ready() {
        // (Bounded: a server that takes the connection and never answers would hold pactl.)
        return pid_ > 0 &&
               run_command("PULSE_SERVER=" + socket_ + " timeout -k 1 5 pactl info >/dev/null 2>&1 && echo up") == "up\n";
    }
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);  // gone at once, as in a crash
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // A server that stops answering (stalled, swapped out), and runs on again.
    void pause() { kill(pid_, SIGSTOP); }
    void resume() { kill(pid_, SIGCONT); }
    // pactl against this server; its output.
    std::string pactl(const std::string& args) {
        return run_command("PULSE_SERVER=" + socket_ + " pactl " + args + " 2>&1");
    }
    const std::string& socket() const { return socket_; }
    const std::string& fifo() const { return fifo_; }

private:
    fs::path dir_;
    std::string socket_, fifo_;
    pid_t pid_ = -1;
};

// Points the code under test at another server for the scope; the device list's connection is
// made again on entry and on exit.
class PulseServerEnv {
public:
    explicit PulseServerEnv(const std::string& server) : old_(getenv("PULSE_SERVER") ? getenv("PULSE_SERVER") : "") {
        setenv("PULSE_SERVER", server.c_str(), 1);
        devices_deinit();
    }
    ~PulseServerEnv() {
        setenv("PULSE_SERVER", old_.c_str(), 1);
        devices_deinit();
    }

private:
    std::string old_;
};

}  // namespace

// No sound server at all: nothing to list or open, and nothing waits long for it.
TEST_F(MeterDesktop, NoServerGivesNullQuickly) {
    PulseServerEnv env("unix:/nonexistent/morvane-no-server");
    auto start = Clock::now();
    EXPECT_EQ(devices_list_get(), nullptr);
    EXPECT_EQ(devices_get_default_id(), nullptr);
    EXPECT_EQ(meter_create_by_name_or_uuid("Pipe_Mic"), nullptr);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(), 3000);
}

// The server goes away while the meter runs: both levels read as silence, the mute reads as
// unmuted, and the meter is destroyed cleanly afterwards.
TEST_F(MeterDesktop, ServerGoneReadsAsSilence) {
    OwnSoundServer server;
    ASSERT_TRUE(server.ready());
    meter* m;
    {
        PulseServerEnv env(server.socket());
        m = meter_create_by_name_or_uuid("Gone_Mic");
    }
    ASSERT_NE(m, nullptr);
    {
        MicFeeder feeder(server.fifo(), speech(), true);
        ASSERT_TRUE(feeder.ok());
        EXPECT_TRUE(wait_level(m, meter_get_capture_peak, [](float x) { return x > 0.1f; }, 3000));
        EXPECT_TRUE(wait_level(m, meter_get_peak, [](float x) { return x > 0.1f; }, 3000));
        server.stop();
        auto gone = Clock::now() + std::chrono::seconds(3);
        while (!m->capture_ended.load() && Clock::now() < gone) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(m->capture_ended.load()) << "the capture stream did not end";
        for (const MeterKind& kind : kKinds) {
            SCOPED_TRACE(kind.name);
            float v = 1, seen;
            EXPECT_TRUE(wait_level(m, kind.level, [](float x) { return x == 0.0f; }, 600, &v)) << v;
            EXPECT_TRUE(stays_quiet(m, kind.level, 0.0f, 300, &seen)) << seen;
        }
        EXPECT_FALSE(meter_is_muted(m));
        meter_set_muted(m, true);  // fails with a log line, nothing more
        EXPECT_FALSE(meter_is_muted(m));
    }
    meter_destroy(m);
}

// A microphone without a usable name is listed by its id; a server without microphones still
// gives the "NONE" entry, and no default.
TEST_F(MeterDesktop, DeviceListNamesAndEmptyServer) {
    {
        OwnSoundServer server("X");
        ASSERT_TRUE(server.ready());
        PulseServerEnv env(server.socket());
        std::vector<devices_list_entry>* list = devices_list_get();
        ASSERT_NE(list, nullptr);
        ASSERT_EQ(list->size(), 2u);
        EXPECT_STREQ((*list)[1].name, "GUID gonemic");
        EXPECT_STREQ((*list)[1].uuid, "gonemic");
        EXPECT_EQ((*list)[1].index, 1);
        devices_list_free(list);
    }
    {
        OwnSoundServer server(nullptr);
        ASSERT_TRUE(server.ready());
        PulseServerEnv env(server.socket());
        std::vector<devices_list_entry>* list = devices_list_get();
        ASSERT_NE(list, nullptr);
        ASSERT_EQ(list->size(), 1u);
        EXPECT_STREQ((*list)[0].name, "NONE");
        EXPECT_STREQ((*list)[0].uuid, "NONE");
        EXPECT_EQ((*list)[0].index, 0);
        devices_list_free(list);
        EXPECT_EQ(devices_get_default_id(), nullptr);
    }
}

namespace {

bool lists_endpoint(const char* id, const char* name) {
    std::vector<devices_list_entry>* list = devices_list_get();
    bool found = false;
    for (size_t i = 1; list && i < list->size(); i++)
        found = found || (std::string((*list)[i].uuid) == id && std::string((*list)[i].name) == name);
    devices_list_free(list);
    return found;
}

std::string default_id() {
    char* id = devices_get_default_id();
    std::string s = id ? id : "";
    xfree(id);
    return s;
}

}  // namespace

// The sound server stops answering (SIGSTOP): the mute reads and writes of every tick and the
// device queries of the window answer at once from what the server last said. Once it runs again
// the values follow it: the last write made during the stall wins, and changes made by others
// arrive too.
TEST_F(MeterDesktop, StalledServerHoldsUpNoCall) {
    OwnSoundServer server("Stall_Mic");
    ASSERT_TRUE(server.ready());
    PulseServerEnv env(server.socket());
    meter* m = meter_create_by_name_or_uuid("Stall_Mic");
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(lists_endpoint("gonemic", "Stall_Mic"));

    const long long kQuick = 50;
    server.pause();
    bool muted = true;
    EXPECT_LT(ms_taken([&] { muted = meter_is_muted(m); }), kQuick);
    EXPECT_FALSE(muted);
    EXPECT_LT(ms_taken([&] { meter_set_muted(m, true); }), kQuick);
    // A second of engine ticks, each reading and writing, as the engine does until the mute shows.
    EXPECT_LT(ms_taken([&] {
                  for (int tick = 0; tick < 200; tick++) {
                      if (!meter_is_muted(m)) meter_set_muted(m, true);
                  }
              }),
              kQuick);
    EXPECT_FALSE(meter_is_muted(m)) << "the server has not made the change yet";
    bool listed = false;
    std::string def;
    EXPECT_LT(ms_taken([&] { listed = lists_endpoint("gonemic", "Stall_Mic"); }), kQuick);
    EXPECT_TRUE(listed);
    EXPECT_LT(ms_taken([&] { def = default_id(); }), kQuick);
    EXPECT_EQ(def, "gonemic");
    server.resume();
    EXPECT_TRUE(wait_muted(m, true));
    EXPECT_EQ(server.pactl("get-source-mute gonemic"), "Mute: yes\n");

    server.pause();
    meter_set_muted(m, false);
    meter_set_muted(m, true);
    meter_set_muted(m, false);
    server.resume();
    EXPECT_TRUE(wait_muted(m, false));
    EXPECT_EQ(server.pactl("get-source-mute gonemic"), "Mute: no\n");

    server.pactl("set-source-mute gonemic 1");
    EXPECT_TRUE(wait_muted(m, true)) << "a change made by another program";
    meter_destroy(m);
}

// Microphones that come and go, and a new default, show in the list without asking the server,
// and each moves the change count.
TEST_F(MeterDesktop, DeviceListFollowsTheServer) {
    const char* run_dir = getenv("MORVANE_TEST_RUN_DIR");
    ASSERT_NE(run_dir, nullptr);
    uint64_t count = devices_change_count();
    ASSERT_TRUE(lists_endpoint("vmic", "Pipe_Mic"));
    EXPECT_FALSE(lists_endpoint("vmic3", "Third_Mic"));
    EXPECT_NE(devices_change_count(), 0u) << "the connection's start counts";
    count = devices_change_count();

    std::string module = run_command("pactl load-module module-pipe-source source_name=vmic3 file=" +
                                     std::string(run_dir) + "/mic3.fifo format=s16le rate=16000 channels=1 " +
                                     "source_properties=device.description=Third_Mic");
    ASSERT_FALSE(module.empty());
    EXPECT_TRUE(eventually([] { return lists_endpoint("vmic3", "Third_Mic"); }));
    EXPECT_NE(devices_change_count(), count);

    count = devices_change_count();
    run_command("pactl set-default-source vmic3");
    EXPECT_TRUE(eventually([] { return default_id() == "vmic3"; }));
    EXPECT_NE(devices_change_count(), count);

    count = devices_change_count();
    run_command("pactl unload-module " + module);
    EXPECT_TRUE(eventually([] { return !lists_endpoint("vmic3", "Third_Mic"); }));
    EXPECT_NE(devices_change_count(), count);
    EXPECT_TRUE(eventually([] { return default_id() == "vmic"; })) << "the server chose another default";
}

// The device list's connection is lost with its server and made again when a server answers.
TEST_F(MeterDesktop, DeviceListComesBackWithTheServer) {
    std::string socket;
    {
        OwnSoundServer server("Back_Mic");
        ASSERT_TRUE(server.ready());
        socket = server.socket();
    }
    PulseServerEnv env(socket);
    EXPECT_EQ(devices_list_get(), nullptr) << "no server";
    uint64_t count = devices_change_count();
    OwnSoundServer server("Back_Mic");  // the same socket again
    ASSERT_TRUE(server.ready());
    ASSERT_EQ(server.socket(), socket);
    EXPECT_TRUE(eventually([] { return lists_endpoint("gonemic", "Back_Mic"); }));
    EXPECT_NE(devices_change_count(), count);
}
