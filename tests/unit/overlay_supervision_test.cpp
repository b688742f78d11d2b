// Main's supervision of the overlay program in virtual time: starts, retries, the child's
// announcement, stopping, and starting again after a lost overlay; and the launcher's argument
// vector as the started program receives it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/overlay_supervision.h"
#include "platform/child_registry.h"

namespace fs = std::filesystem;

namespace {

// Collects what the supervisor does through its callbacks: the virtual time of each start and the
// number of stops. start_ok is what the start callback returns, and now is set by tick so the
// callback can stamp the start.
struct recorder {
    std::vector<uint64_t> starts;
    int stops = 0;
    bool start_ok = true;
    uint64_t now = 0;
};

// The supervisor reaches the recorder only through io: its user pointer, then the start callback,
// then the stop callback.
class OverlaySupervision : public ::testing::Test {
protected:
    // Turns of 8 ms from `from` up to `to` (included) with the overlay wanted or not.
    void run(uint64_t from, uint64_t to, bool wanted) {
        // Steps of 8 ms from 0 land exactly on 3000, 5000, 10000 and so on, which the expected
        // start times rely on.
        for (uint64_t t = from; t <= to; t += 8) tick(t, wanted);
    }
    void tick(uint64_t t, bool wanted) {
        rec.now = t;
        overlay_supervision_tick(&sup, t, wanted, &io);
    }

    recorder rec;
    overlay_supervision sup{};
    overlay_supervision_io io{&rec,
                              [](void* u) {
                                  auto* r = static_cast<recorder*>(u);
                                  r->starts.push_back(r->now);
                                  return r->start_ok;
                              },
                              [](void* u) { ++static_cast<recorder*>(u)->stops; }};
};

}  // namespace

// Started at 0 with no hello, it stays STARTING through 3000. The first tick after that gives up
// (STOPPED), and new starts come 5 s after each previous start: 5000, 10000. A start that fails is
// retried on the same 5 s rhythm, and no stop is ever asked for.
TEST_F(OverlaySupervision, AnOverlayThatNeverAnnouncesItselfIsStartedEvery5Seconds) {
    run(0, 2000, true);
    EXPECT_EQ(sup.overlay_state, OVERLAY_STARTING);
    run(2008, 3000, true);
    EXPECT_EQ(sup.overlay_state, OVERLAY_STARTING);
    tick(3008, true);  // past the 3 s wait for its child_hello
    EXPECT_EQ(sup.overlay_state, OVERLAY_STOPPED);
    run(3016, 12000, true);
    EXPECT_EQ(rec.starts, (std::vector<uint64_t>{0, 5000, 10000}));

    rec.start_ok = false;  // a failed start waits its 5 s too
    run(12008, 20000, true);
    EXPECT_EQ(rec.starts, (std::vector<uint64_t>{0, 5000, 10000, 15000, 20000}));
    EXPECT_EQ(rec.stops, 0);
}

// After a hello there are no further starts while wanted. Switching off stops it exactly once, and
// wanting it again starts it on the very next tick (20108) with no 5 s wait.
TEST_F(OverlaySupervision, RunningUntilSwitchedOffThenStartedAgainAtOnce) {
    run(0, 1000, true);
    EXPECT_TRUE(overlay_supervision_child_hello(&sup));
    run(1008, 20000, true);
    EXPECT_EQ(rec.starts.size(), 1u);
    EXPECT_EQ(sup.overlay_state, OVERLAY_RUNNING);

    run(20008, 20100, false);
    EXPECT_EQ(rec.stops, 1);
    EXPECT_EQ(sup.overlay_state, OVERLAY_STOPPED);
    tick(20108, true);
    EXPECT_EQ(rec.starts, (std::vector<uint64_t>{0, 20108}));
}

// Started at 0 and lost near 2000, it is started again at 5000, not at once. Started at 5000 and
// lost at 30000, long past 5 s, it is started again on the next tick (30008).
TEST_F(OverlaySupervision, ALostOverlayIsStartedAgainNoSoonerThan5SecondsAfterItsStart) {
    run(0, 1000, true);
    overlay_supervision_child_hello(&sup);
    run(1008, 2000, true);
    overlay_supervision_child_gone(&sup);  // it crashed: its connection closed
    EXPECT_EQ(sup.overlay_state, OVERLAY_STOPPED);
    run(2008, 6000, true);
    EXPECT_EQ(rec.starts, (std::vector<uint64_t>{0, 5000}));
    EXPECT_EQ(rec.stops, 0);

    // Lost long after its start: started again at once.
    overlay_supervision_child_hello(&sup);
    run(6008, 30000, true);
    overlay_supervision_child_gone(&sup);
    tick(30008, true);
    EXPECT_EQ(rec.starts.back(), 30008u);
}

// A hello after the start's wait ran out is still accepted when no overlay runs. A second hello
// while one runs is refused, and losing an overlay that is already stopped changes nothing.
TEST_F(OverlaySupervision, OneOverlayAtATime) {
    run(0, 4000, true);  // the first start's wait ran out
    EXPECT_TRUE(overlay_supervision_child_hello(&sup));   // it announces itself late
    EXPECT_FALSE(overlay_supervision_child_hello(&sup));  // a second one is turned away
    EXPECT_EQ(sup.overlay_state, OVERLAY_RUNNING);
    overlay_supervision_child_gone(&sup);
    EXPECT_EQ(sup.overlay_state, OVERLAY_STOPPED);
    overlay_supervision_child_gone(&sup);  // nothing more to lose
    EXPECT_EQ(sup.overlay_state, OVERLAY_STOPPED);
}

// Switched off while STARTING, nothing can be stopped until the child says hello. The first tick
// after the hello with wanted false stops it, and no second start happens.
TEST_F(OverlaySupervision, SwitchedOffWhileStartingItIsStoppedOnceItAnnouncesItself) {
    run(0, 500, true);
    run(508, 1000, false);
    EXPECT_EQ(rec.stops, 0);
    overlay_supervision_child_hello(&sup);
    tick(1008, false);
    EXPECT_EQ(rec.stops, 1);
    EXPECT_EQ(rec.starts.size(), 1u);
}

// The program is the folder joined with "/Morvane_Overlay". --exit-if-disconnected, --child and
// the address always come first. --debug-ipc follows when the third field is true, and --cip with
// its path when the fourth is set; a path with a space stays one element.
TEST(OverlayLaunch, TheArgumentVector) {
    overlay_launch_options plain{"/opt/morvane", "tcp://127.1.2.3:4000", false, nullptr, true};
    EXPECT_EQ(overlay_start_argv(&plain),
              (std::vector<std::string>{"/opt/morvane/Morvane_Overlay", "--exit-if-disconnected", "--child",
                                        "tcp://127.1.2.3:4000"}));
    overlay_launch_options all{"/opt/morvane", "tcp://127.0.0.1:9", true, "/opt/morvane/crash pad", false};
    EXPECT_EQ(overlay_start_argv(&all),
              (std::vector<std::string>{"/opt/morvane/Morvane_Overlay", "--exit-if-disconnected", "--child",
                                        "tcp://127.0.0.1:9", "--debug-ipc", "--cip", "/opt/morvane/crash pad"}));
}

// A script under the overlay's name writes each argument it receives on its own line. The crash
// path holds "; $(touch injected)", so if the arguments were ever read by a shell, a file named
// injected would appear.
TEST(OverlayLaunch, TheProgramGetsItsArgumentsUnchangedAndIsReaped) {
    fs::path dir = fs::temp_directory_path() / ("overlay-launch-" + std::to_string(getpid()));
    fs::create_directories(dir);
    {
        std::ofstream script(dir / "Morvane_Overlay");
        script << "#!/bin/sh\nprintf '%s\\n' \"$@\" > args.txt\n";
    }
    chmod((dir / "Morvane_Overlay").c_str(), 0755);
    std::string crash = (dir / "crash; $(touch injected)").string();
    overlay_launch_options options{dir.c_str(), "tcp://127.0.0.1:9", false, crash.c_str(), true};
    ASSERT_EQ(child_registry_open(), 0);
    overlay_children children;
    ASSERT_TRUE(overlay_launch(&children, &options));
    // Up to 500 rounds of 10 ms (5 s) of reaping. Afterwards both the launcher's id list and the
    // child registry must be empty.
    for (int i = 0; i < 500 && !children.ids.empty(); ++i) {
        overlay_reap(&children);
        usleep(10000);
    }
    EXPECT_TRUE(children.ids.empty());
    EXPECT_EQ(child_registry_count(), 0u);
    std::ifstream f(dir / "args.txt");
    std::stringstream text;
    text << f.rdbuf();
    EXPECT_EQ(text.str(), "--exit-if-disconnected\n--child\ntcp://127.0.0.1:9\n--cip\n" + crash + "\n");
    EXPECT_FALSE(fs::exists(dir / "injected"));

    // Launching fails when no program exists in the given folder.
    overlay_launch_options missing{"/nonexistent", "tcp://127.0.0.1:9", false, nullptr, true};
    EXPECT_FALSE(overlay_launch(&children, &missing));
    child_registry_close(0);
    fs::remove_all(dir);
}
