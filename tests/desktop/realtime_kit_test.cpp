// The priority the real program gets as an ordinary user (nobody, no RLIMIT_RTPRIO, no
// RLIMIT_NICE), with the desktop's RealtimeKit on a private system bus and without any: what each
// thread is given (read from /proc, as a user would check it) and what the log says of it. With the
// service, a run of speech and key use beside busy processes never trips the service's watchdog
// (which demotes every real-time thread when normal threads starve) nor the program's own
// RLIMIT_RTTIME (SIGXCPU), and the program ends in order.
#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <regex>

#include "foundation/settings_v3.h"
#include "tests/support/busy_load.h"
#include "tests/support/mic_feeder.h"
#include "tests/support/program.h"
#include "tests/support/realtime_kit_service.h"
#include "tests/support/run_command.h"
#include "tests/support/settings_records.h"
#include "tests/support/test_window.h"

namespace {

namespace fs = std::filesystem;
namespace rks = realtime_kit_service;
using std::chrono::milliseconds;

constexpr int k_busy = 8;

// Voice activity on the harness's microphone, F8 on the synthetic route.
void write_settings(const fs::path& path, const std::string& ipc_addr) {
    morvane_settings_t* s = settings_v3_new_defaults_v11();
    settings_v3_set_ipc_addr(s, ipc_addr.c_str());
    s->stats.launch_count = 1;
    morvane_profile_settings_t* ps = &s->profiles[0].settings;
    ps->activation_mode = MORVANE_ACTIVATION_MODE_AUTOMATIC;
    ps->meter_type = MORVANE_METER_TYPE_CAPTURE_API;
    xfree(ps->device_uuid);
    ps->device_uuid = xstrdup("vmic");
    ps->threshold = 0.1;
    ps->release_delay_ms = 200;
    append_push_to_talk_key(ps, 10, 0x77);  // F8
    settings_v3_save(s, path.c_str());
    settings_v3_free(s);
}

// The program, copied into a folder the user owns, run as that user with its own way to the sound
// server (an anonymous socket in that folder) and the given system bus.
struct user_run {
    rks::test_user user = rks::ordinary_user();
    temp_dir dir{"morvane-rtkit-program-"};
    fs::path exe = dir.path / "Morvane";
    rks::user_sound_socket sound;
    pid_t pid = -1;
    int status = -1;

    bool start(const std::string& bus_address, std::string* why) {
        fs::copy_file(MORVANE_PROGRAM, exe);
        fs::copy_file(fs::path(MORVANE_PROGRAM).parent_path() / "Morvane_Helper", dir.path / "Morvane_Helper");
        write_settings(dir.path / "Morvane.settings.bin", program::free_loopback_addr());
        fs::create_directories(dir.path / "run");
        chmod(dir.path.c_str(), 0755);
        chmod((dir.path / "run").c_str(), 0700);
        rks::give_to(user, dir.path);
        if (!sound.open()) return *why = sound.module, false;
        pid = rks::spawn_as_user(user, {exe.string()},
                                 {"DBUS_SYSTEM_BUS_ADDRESS=" + bus_address, "PULSE_SERVER=" + sound.server(),
                                  "HOME=" + dir.path.string(), "XDG_RUNTIME_DIR=" + (dir.path / "run").string(),
                                  "XDG_CONFIG_HOME=" + (dir.path / "config").string(), "MORVANE_NO_MESSAGE_BOX=1"},
                                 dir.path.parent_path() / (dir.path.filename().string() + ".out"));
        if (pid <= 0) return *why = "cannot start the program", false;
        return true;
    }
    std::string log() const { return read_file(dir.path / "Morvane.log"); }
    std::string output() const { return read_file(dir.path.parent_path() / (dir.path.filename().string() + ".out")); }
    // Waits for a log line that matches; the thread id it names (its first group) in *tid.
    bool wait_log(const std::regex& re, pid_t* tid) {
        return program::wait_for([&] {
            const std::string text = log();
            std::smatch m;
            if (!std::regex_search(text, m, re)) return false;
            *tid = (pid_t)std::stoi(m[1].str());
            return true;
        });
    }
    // SIGTERM; true when it ended in order (exit code 0) within the bound.
    bool stop() {
        if (pid <= 0) return false;
        kill(pid, SIGTERM);
        bool ended = reap_child_within(pid, program::WAIT_MS, &status);
        pid = -1;
        return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    ~user_run() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        // What it left (its helpers in a group of their own) ends with the folder.
        for (pid_t p : program::processes_in(dir.path)) kill(p, SIGKILL);
        std::error_code ec;
        fs::remove(dir.path.parent_path() / (dir.path.filename().string() + ".out"), ec);
    }
};

class RealtimeKit : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(getenv("MORVANE_TEST_MIC_FIFO"), nullptr) << "run under tests/harness/with-desktop.sh";
        if (!rks::ordinary_user().found) GTEST_SKIP() << "no user \"nobody\" to run the program as";
        if (geteuid() != 0) GTEST_SKIP() << "not root: cannot run the program as another user";
    }
};

TEST_F(RealtimeKit, AnOrdinaryUserGetsRealTimeForTheKeyThreadsAndNeverTripsTheWatchdog) {
    const std::string reason = rks::service::unavailable_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    rks::service svc;
    std::string why;
    // A watchdog quicker than the service's default (10 s): normal threads starved for 3 s trip it.
    if (!svc.start({"--canary-cheep-msec=1000", "--canary-watchdog-msec=3000"}, &why))
        GTEST_SKIP() << "RealtimeKit cannot be started here: " << why;

    user_run run;
    ASSERT_TRUE(run.start(svc.address, &why)) << why;
    pid_t hooks_tid = 0, grab_tid = 0, child_pid = 0, engine_tid = 0, pulse_tid = 0;
    ASSERT_TRUE(run.wait_log(std::regex(R"(hooks \(thread (\d+) of \d+\): real-time priority 10 from RealtimeKit)"), &hooks_tid))
        << run.log() << run.output() << svc.rtkit.output();
    ASSERT_TRUE(run.wait_log(std::regex(R"(grab \(thread (\d+) of \d+\): real-time priority 11 from RealtimeKit)"), &grab_tid))
        << run.log();
    ASSERT_TRUE(run.wait_log(std::regex(R"(raw input child \(thread (\d+) of \d+\): nice -5 from RealtimeKit)"), &child_pid))
        << run.log();
    // The level path: the engine's thread and the meter's sound connection.
    ASSERT_TRUE(run.wait_log(std::regex(R"(engine \(thread (\d+) of \d+\): real-time priority 9 from RealtimeKit)"), &engine_tid))
        << run.log();
    ASSERT_TRUE(run.wait_log(std::regex(R"(pulse \(thread (\d+) of \d+\): real-time priority 9 from RealtimeKit)"), &pulse_tid))
        << run.log();
    const pid_t pid = run.pid;

    // As /proc shows it: round-robin real-time (RealtimeKit's policy) at the kernel's priority
    // 99 - 10 and 99 - 11 (99 - 9 for the level path), and the child's main thread at nice -5.
    auto expect_granted = [&](const char* when) {
        SCOPED_TRACE(when);
        for (auto [tid, prio] : {std::pair{hooks_tid, 89}, std::pair{grab_tid, 88}, std::pair{engine_tid, 90},
                                 std::pair{pulse_tid, 90}}) {
            rks::sched_view v = rks::read_sched(pid, tid);
            EXPECT_EQ(v.policy, 2) << "thread " << tid;
            EXPECT_EQ(v.prio, prio) << "thread " << tid;
        }
        rks::sched_view c = rks::read_sched(child_pid, child_pid);
        EXPECT_EQ(c.policy, 0);
        EXPECT_EQ(c.nice, -5);
    };
    expect_granted("after the start");
    // Each line names the thread it is about.
    EXPECT_EQ(rks::thread_name(pid, hooks_tid), "hooks");
    EXPECT_EQ(rks::thread_name(pid, grab_tid), "grab");
    EXPECT_EQ(rks::thread_name(pid, engine_tid), "engine");
    EXPECT_EQ(rks::thread_name(pid, pulse_tid), "pulse");

    // Speech and the push-to-talk key, again and again, beside busy processes.
    {
        test_window w;
        ASSERT_TRUE(w.open("realtime kit"));
        ToneFeeder tone(getenv("MORVANE_TEST_MIC_FIFO"), -120);
        ASSERT_TRUE(tone.ok());
        busy_load busy(k_busy);
        const unsigned f8 = XKeysymToKeycode(w.dpy, XK_F8);
        for (int i = 0; i < 12; i++) {
            tone.set_level(-6);
            std::this_thread::sleep_for(milliseconds(400));
            w.physical_key(f8, true);
            std::this_thread::sleep_for(milliseconds(300));
            w.physical_key(f8, false);
            tone.set_level(-120);
            std::this_thread::sleep_for(milliseconds(500));
        }
        w.drain();
        w.close();
    }
    // Normal threads were never starved long enough for the watchdog, and no real-time thread ran
    // its RLIMIT_RTTIME out.
    const std::string rtkit_said = svc.rtkit.output();
    EXPECT_EQ(rtkit_said.find("starving"), std::string::npos) << rtkit_said;
    EXPECT_EQ(rtkit_said.find("Demot"), std::string::npos) << rtkit_said;
    EXPECT_EQ(run.log().find("SIGXCPU"), std::string::npos) << run.log();
    expect_granted("after speech and key use beside busy processes");
    EXPECT_NE(run.log().find("--> active"), std::string::npos) << "the engine never heard the speech\n" << run.log();
    EXPECT_TRUE(run.stop()) << "status " << run.status << "\n" << run.output();
}

TEST_F(RealtimeKit, WithoutTheServiceTheThreadsRunAtNormalPriorityAndTheLogSaysWhy) {
    temp_dir none("morvane-no-bus-");
    user_run run;
    std::string why;
    ASSERT_TRUE(run.start("unix:path=" + (none.path / "no_bus").string(), &why)) << why;
    pid_t hooks_tid = 0, grab_tid = 0, child_pid = 0;
    ASSERT_TRUE(run.wait_log(std::regex(R"(hooks \(thread (\d+) of \d+\): real-time priority not granted --> normal )"
                                        R"(priority \(SCHED_FIFO: Operation not permitted; RealtimeKit: no system bus)"),
                             &hooks_tid))
        << run.log() << run.output();
    ASSERT_TRUE(run.wait_log(std::regex(R"(grab \(thread (\d+) of \d+\): real-time priority not granted --> normal)"), &grab_tid))
        << run.log();
    ASSERT_TRUE(run.wait_log(std::regex(R"(raw input child \(thread (\d+) of \d+\): raised priority not granted --> normal )"
                                        R"(priority \(nice: Permission denied)"),
                             &child_pid))
        << run.log();
    for (auto [p, t] : {std::pair{run.pid, hooks_tid}, std::pair{run.pid, grab_tid}, std::pair{child_pid, child_pid}}) {
        rks::sched_view v = rks::read_sched(p, t);
        EXPECT_TRUE(v.read);
        EXPECT_EQ(v.policy, 0);
        EXPECT_EQ(v.nice, 0);
    }
    EXPECT_TRUE(run.stop()) << "status " << run.status << "\n" << run.output();
}

}  // namespace
