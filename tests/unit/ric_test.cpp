// The raw-input channel: the record format, the channel names, the restart delays, the child's
// translation of raw events, and the parent's side of the channel driven against a stand-in
// child (a script that only sleeps; the test plays the child's part in the rings).
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/mman.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/keys_raw.h"
#include "engine/raw_input_child.h"
#include "engine/ric.h"
#include "foundation/cli_args.h"
#include "foundation/ulid.h"
#include "foundation/util.h"
#include "platform/wakeup.h"
#include "tests/support/hotkeys.h"
#include "tests/support/temp_files.h"

namespace {

// Copies the record's raw bytes, 24 as the layouts below show, so records compare byte for byte,
// reserved bytes included.
std::vector<uint8_t> bytes_of(const ric_record& r) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&r);
    return std::vector<uint8_t>(p, p + sizeof r);
}

// Little-endian fields: device 0x0102030405060708 is stored as bytes 8,7,…,1, and code 0xE01D as
// 0x1D then 0xE0.
TEST(RicRecord, LayoutOfEachKind) {
    // kind, reserved, device (8), code (2), vk (2), down, reserved (3)
    EXPECT_EQ(bytes_of(ric_record_keyboard(0x0102030405060708ull, 0xE01D, 0xA3, true)),
              (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1, 0x1D, 0xE0, 0xA3, 0, 1, 0, 0, 0}));
    // In the mouse layout the device fills bytes 8 to 15, the button number is byte 16 and the
    // down flag is byte 18.
    EXPECT_EQ(bytes_of(ric_record_mouse(7, 5, true)),
              (std::vector<uint8_t>{2, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 5, 0, 1, 0, 0, 0, 0, 0}));
    // A switch keeps its on/off state in byte 8, the device slot, and everything after it is zero.
    EXPECT_EQ(bytes_of(ric_record_switch(true)),
              (std::vector<uint8_t>{3, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(bytes_of(ric_record_switch(false))[8], 0);

    uint64_t device = 0;
    uint32_t key = 0;
    // down starts at 9, so a 0 afterwards proves the call wrote it.
    uint8_t down = 9;
    ric_record k = ric_record_keyboard(7, 0x1E, 0x41, false);
    // The key reported for a keyboard record is the vk 0x41, not the scan code 0x1E.
    ASSERT_TRUE(ric_record_key(&k, &device, &key, &down));
    EXPECT_EQ(device, 7u);
    EXPECT_EQ(key, 0x41u);
    EXPECT_EQ(down, 0);
    ric_record m = ric_record_mouse(6, 4, true);
    ASSERT_TRUE(ric_record_key(&m, &device, &key, &down));
    EXPECT_EQ(key, 4u);
    EXPECT_EQ(down, 1);
    ric_record s = ric_record_switch(true);
    // A switch record is not a key, so the call returns false.
    EXPECT_FALSE(ric_record_key(&s, &device, &key, &down));
}

TEST(RicNames, FromBase) {
    ric_names n;
    ASSERT_TRUE(ric_names_from_base("/Morvane.RawInput.01ARZ3NDEKTSV4RRFFQ69G5FAV", &n));
    EXPECT_STREQ(n.ring1, "/Morvane.RawInput.01ARZ3NDEKTSV4RRFFQ69G5FAV.shm.1");
    EXPECT_STREQ(n.ring1_event, "/Morvane.RawInput.01ARZ3NDEKTSV4RRFFQ69G5FAV.shm.1.evt");
    EXPECT_STREQ(n.ring2, "/Morvane.RawInput.01ARZ3NDEKTSV4RRFFQ69G5FAV.shm.2");
    EXPECT_STREQ(n.ring2_event, "/Morvane.RawInput.01ARZ3NDEKTSV4RRFFQ69G5FAV.shm.2.evt");
    // Each bad base is refused: it is empty, is only "/", lacks a leading slash, has more than one
    // component, or has "..".
    for (const char* bad : {"", "/", "Morvane.RawInput.X", "/a/b", "/../x"}) EXPECT_FALSE(ric_names_from_base(bad, &n)) << bad;
    EXPECT_FALSE(ric_names_from_base(nullptr, &n));
    // A base of 256 characters is refused and one of 255 is accepted, which fixes the limit
    // between them.
    EXPECT_FALSE(ric_names_from_base(("/" + std::string(255, 'x')).c_str(), &n));
    EXPECT_TRUE(ric_names_from_base(("/" + std::string(254, 'x')).c_str(), &n));

    ric_names a, b;
    ric_names_new(&a);
    ric_names_new(&b);
    // New names are the prefix plus 26 characters, the length ulid_bin_to_str fills in char[27] at
    // 943. Two calls draw different names.
    EXPECT_EQ(strlen(a.base), strlen("/Morvane.RawInput.") + 26);
    EXPECT_EQ(strncmp(a.base, "/Morvane.RawInput.", 18), 0);
    EXPECT_STRNE(a.base, b.base);
}

// Trace: a 60 s life gives 0. Ends after 10 ms give 100, then 200. 4999 ms still counts as quick
// and gives 400, and the delay doubles to 3200. It then stays at the 5000 cap. A 5000 ms life
// gives 0 and resets, so the next quick end starts again at 100.
TEST(RicRestart, QuickEndsBackOffUpToFiveSeconds) {
    uint32_t backoff = 0;
    const struct {
        uint64_t lived_ms;
        uint32_t delay_ms;
    } steps[] = {{60000, 0}, {10, 100}, {10, 200}, {4999, 400}, {0, 800}, {0, 1600}, {0, 3200},
                 {0, 5000}, {0, 5000}, {5000, 0}, {10, 100}};
    for (const auto& s : steps) EXPECT_EQ(ric_restart_delay_ms(&backoff, s.lived_ms), s.delay_ms) << s.lived_ms;
}

// For extended keys the scan code takes the 0xE0 high byte: right Ctrl 0xA3 gives 0xE01D, keypad
// Enter gives 0xE01C. Synthetic key events get device 0. Key codes 0 and 255 and a button code of
// 0 produce no record.
TEST(RawInputChild, RecordsOfRawEvents) {
    auto key = [](int32_t device, uint16_t vk, bool extended, bool down, bool synthetic = false) {
        xi2_event e = {};
        e.type = XI2_EVENT_KEY;
        e.device = device;
        e.vk = vk;
        e.extended = extended;
        e.down = down;
        e.synthetic = synthetic;
        return e;
    };
    auto button = [](int32_t device, uint16_t vk, bool down) {
        xi2_event e = {};
        e.type = XI2_EVENT_BUTTON;
        e.device = device;
        e.vk = vk;
        e.down = down;
        return e;
    };
    const struct {
        const char* what;
        xi2_event event;
        bool passed;
        ric_record record;
    } cases[] = {
        {"right Ctrl", key(7, 0xA3, true, true), true, ric_record_keyboard(7, 0xE01D, 0xA3, true)},
        {"left Ctrl", key(7, 0xA2, false, false), true, ric_record_keyboard(7, 0x1D, 0xA2, false)},
        {"A", key(9, 0x41, false, true), true, ric_record_keyboard(9, 0x1E, 0x41, true)},
        {"keypad Enter", key(7, 0x0D, true, true), true, ric_record_keyboard(7, 0xE01C, 0x0D, true)},
        {"XTest key", key(5, 0x41, false, true, true), true, ric_record_keyboard(0, 0x1E, 0x41, true)},
        {"no key code", key(7, 0, false, true), false, {}},
        {"code 255", key(7, 255, false, true), false, {}},
        {"left button", button(6, 0x01, true), true, ric_record_mouse(6, 1, true)},
        {"back button up", button(6, 0x05, false), true, ric_record_mouse(6, 5, false)},
        {"wheel", button(6, 0, true), false, {}},
    };
    for (const auto& c : cases) {
        // r starts zeroed so that reserved bytes compare equal in the byte comparison.
        ric_record r = {};
        EXPECT_EQ(raw_input_child_record(&c.event, &r), c.passed) << c.what;
        if (c.passed) {
            EXPECT_EQ(bytes_of(r), bytes_of(c.record)) << c.what;
        }
    }
    // A hierarchy event produces no record.
    xi2_event hierarchy = {};
    hierarchy.type = XI2_EVENT_HIERARCHY;
    ric_record r;
    EXPECT_FALSE(raw_input_child_record(&hierarchy, &r));
}

// Polls one descriptor. The result is true only when it is ready within timeout_ms; 0 makes the
// check non-blocking.
bool readable(int fd, int timeout_ms) {
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) == 1;
}

// POSIX shared memory names appear as files under /dev/shm on Linux. The mode is masked down to
// its permission bits.
bool shm_exists(const char* name, mode_t* mode = nullptr) {
    struct stat st;
    if (stat((std::string("/dev/shm") + name).c_str(), &st) != 0) return false;
    if (mode) *mode = st.st_mode & 0777;
    return true;
}

// The parent's side against a child that only sleeps; the test writes and reads the rings in
// the child's place.
struct RicChannel : ::testing::Test {
    temp_dir dir{"morvane-ric-"};
    std::string program;
    ric_channel ch = {};
    ric_options options = {};
    shm_spsc* ring1 = nullptr;  // the child's producer
    shm_spsc* ring2 = nullptr;  // the child's consumer

    // The script execs sleep 60, so the child stays alive and never touches the rings; owner_all
    // makes it executable. The captured log shows the child started with "--ric <base>". The test
    // then opens the child's side of the rings that ric_init created.
    void SetUp() override {
        const char* argv[] = {"Morvane"};
        cli_args_init_at(1, argv, "/opt/morvane/Morvane");
        keys_raw_init(nullptr);
        program = (dir.path / "child.sh").string();
        std::ofstream(program) << "#!/bin/sh\nexec sleep 60\n";
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        options = {program.c_str(), dir.path.c_str(), nullptr};
        testing::internal::CaptureStdout();
        ric_init(&ch, &options, 1000);
        std::string log = testing::internal::GetCapturedStdout();
        EXPECT_NE(log.find("args: \"" + program + "\" --ric " + ch.names.base), std::string::npos) << log;
        EXPECT_NE(log.find("spawned"), std::string::npos) << log;
        open_child_side();
    }
    // Closes the child's side before ric_deinit, reversing SetUp's order.
    void TearDown() override {
        close_child_side();
        ric_deinit(&ch);
        keys_raw_deinit();
        cli_args_deinit();
    }
    void open_child_side() {
        // Both rings are opened with RIC_RING_CAPACITY. ring1 is written by the child and ring2 is
        // read by it.
        shm_spsc_args a1 = {ch.names.ring1, RIC_RING_CAPACITY}, a2 = {ch.names.ring2, RIC_RING_CAPACITY};
        ring1 = shm_spsc_producer_open(&a1);
        ring2 = shm_spsc_consumer_open(&a2);
        ASSERT_NE(ring1, nullptr);
        ASSERT_NE(ring2, nullptr);
    }
    void close_child_side() {
        shm_spsc_producer_close(ring1);
        shm_spsc_consumer_close(ring2);
        ring1 = ring2 = nullptr;
    }
    // The child's hello: everything is open.
    void hello() {
        // A wake with no records. ric_read returns 0 but takes it as the hello, and the test at
        // 717 shows the names are unlinked after it.
        platform_wakeup_signal(ch.consumer_event);
        ric_record none[1];
        EXPECT_EQ(ric_read(&ch, none, 1), 0);
    }
    // Reads up to 16 records of ric_record size from ring2. A negative result gives an empty
    // vector.
    std::vector<ric_record> switches() {
        std::vector<ric_record> out(16);
        int32_t n = shm_spsc_consumer_read(ring2, out.data(), 16, sizeof(ric_record));
        out.resize(n < 0 ? 0 : (size_t)n);
        return out;
    }
    // Writes first, then signals, so the parent's wait finds the record.
    void send(const ric_record& r) {
        ASSERT_TRUE(shm_spsc_producer_write(ring1, &r, sizeof r));
        platform_wakeup_signal(ch.consumer_event);
    }
};

// Both rings are created with mode 0600. Reading before any hello leaves the names in place.
TEST_F(RicChannel, NamesArePrivateAndGoOnceTheChildHasThem) {
    mode_t mode = 0;
    ASSERT_TRUE(shm_exists(ch.names.ring1, &mode));
    EXPECT_EQ(mode, 0600u);
    ASSERT_TRUE(shm_exists(ch.names.ring2, &mode));
    EXPECT_EQ(mode, 0600u);
    ric_record none[1];
    EXPECT_EQ(ric_read(&ch, none, 1), 0);  // no hello yet: the names stay
    EXPECT_TRUE(shm_exists(ch.names.ring1));
    hello();
    EXPECT_FALSE(shm_exists(ch.names.ring1));
    EXPECT_FALSE(shm_exists(ch.names.ring2));
}

// Two calls with the same state queue one switch record; the repeat still returns true. A readable
// producer event shows that the parent woke the child.
TEST_F(RicChannel, SwitchGoesOncePerChangeAndOffClearsPhysicalKeys) {
    EXPECT_TRUE(ric_set_raw_input(&ch, true));
    EXPECT_TRUE(ric_set_raw_input(&ch, true));
    ASSERT_TRUE(readable(ch.producer_event, 0));
    std::vector<ric_record> got = switches();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(bytes_of(got[0]), bytes_of(ric_record_switch(true)));

    testing::internal::CaptureStdout();
    // After switching off, device 7's key gives 0 while device 0's still gives 1. Switching off
    // clears keys from physical devices but not the synthetic device 0.
    keys_raw_set_down(7, VK_A, 1);
    keys_raw_set_down(0, VK_A, 1);
    EXPECT_TRUE(ric_set_raw_input(&ch, false));
    testing::internal::GetCapturedStdout();
    got = switches();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(bytes_of(got[0]), bytes_of(ric_record_switch(false)));
    EXPECT_EQ(keys_raw_set_down(7, VK_A, 1), 0);
    EXPECT_EQ(keys_raw_set_down(0, VK_A, 1), 1);  // synthetic input is not the user's
}

// Filling the parent's ring to capacity makes the switch write fail and log an error. Draining it
// from the child's side one byte at a time lets the retry succeed with exactly one record queued.
TEST_F(RicChannel, FullRingToTheChildIsToldAndTriedAgain) {
    const uint8_t filler[RIC_RING_CAPACITY] = {};
    ASSERT_TRUE(shm_spsc_producer_write(ch.producer, filler, RIC_RING_CAPACITY));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(ric_set_raw_input(&ch, true));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("ERR: shm_spsc_producer_write failed"), std::string::npos);
    std::vector<uint8_t> drain(RIC_RING_CAPACITY);
    ASSERT_EQ(shm_spsc_consumer_read(ring2, drain.data(), RIC_RING_CAPACITY, 1), (int32_t)RIC_RING_CAPACITY);
    EXPECT_TRUE(ric_set_raw_input(&ch, true));
    EXPECT_EQ(switches().size(), 1u);
}

// Records arrive in the order sent. A lost record counting 12 logs the count, comes back from the
// read as one record, and clears device 7's key.
TEST_F(RicChannel, RecordsArriveAndLostOnesReleaseEveryPhysicalKey) {
    hello();
    send(ric_record_keyboard(7, 0x1E, 0x41, true));
    send(ric_record_mouse(6, 4, true));
    ric_record got[64];
    ASSERT_EQ(ric_read(&ch, got, 64), 2);
    EXPECT_EQ(bytes_of(got[1]), bytes_of(ric_record_mouse(6, 4, true)));

    testing::internal::CaptureStdout();
    keys_raw_set_down(7, VK_A, 1);
    send(ric_record_lost(12));
    ASSERT_EQ(ric_read(&ch, got, 64), 1);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("lost 12 records"), std::string::npos) << log;
    EXPECT_EQ(keys_raw_set_down(7, VK_A, 1), 0);
}

// Writing -5 into ring1's shared memory corrupts it. The read returns nothing and the parent kills
// the child. It started at 1000, so ending at 1300 means 300 ms, a quick end. The delay is 100 ms,
// so the restart is due at 1400; at 1399 it is not.
TEST_F(RicChannel, CorruptRingAndDeadChildRestartWithBackOffAndNewNames) {
    hello();
    EXPECT_TRUE(ric_set_raw_input(&ch, true));
    testing::internal::CaptureStdout();
    keys_raw_set_down(7, VK_A, 1);
    *reinterpret_cast<int32_t*>(static_cast<uint8_t*>(ring1->shm.data) + 68) = -5;  // a faulty child
    platform_wakeup_signal(ch.consumer_event);
    ric_record got[64];
    EXPECT_EQ(ric_read(&ch, got, 64), 0);
    ASSERT_TRUE(readable(ric_child_fd(&ch), 5000));  // killed
    ric_on_child_ended(&ch, 1300);                   // it lived 300 ms
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("corrupt --> restart"), std::string::npos) << log;
    EXPECT_NE(log.find("WARN: raw input process crashed --> restart"), std::string::npos) << log;
    EXPECT_NE(log.find("restart in 100 ms"), std::string::npos) << log;
    // After the end, both the child and consumer descriptors read -1.
    EXPECT_EQ(ric_child_fd(&ch), -1);
    EXPECT_EQ(ric_consumer_fd(&ch), -1);
    EXPECT_EQ(keys_raw_set_down(7, VK_A, 1), 0);  // the key state started over

    std::string old_base = ch.names.base;
    // The child side is closed first because the restart takes new names, which the test reopens
    // at 800.
    close_child_side();
    EXPECT_EQ(ric_restart_timeout_ms(&ch, 1300), 100);
    EXPECT_FALSE(ric_restart_if_due(&ch, 1399));
    testing::internal::CaptureStdout();
    EXPECT_TRUE(ric_restart_if_due(&ch, 1400));
    testing::internal::GetCapturedStdout();
    // Once restarted, no restart is pending (-1). The old name is unlinked and the new child is
    // sent the raw-input state at once.
    EXPECT_EQ(ric_restart_timeout_ms(&ch, 1400), -1);
    EXPECT_NE(old_base, ch.names.base);
    EXPECT_FALSE(shm_exists((old_base + ".shm.1").c_str()));
    open_child_side();
    std::vector<ric_record> sw = switches();  // the new child is asked for raw input at once
    ASSERT_EQ(sw.size(), 1u);
    EXPECT_EQ(bytes_of(sw[0]), bytes_of(ric_record_switch(true)));

    // A second quick end waits longer.
    platform_child_signal(&ch.child, SIGKILL);
    ASSERT_TRUE(readable(ric_child_fd(&ch), 5000));
    testing::internal::CaptureStdout();
    ric_on_child_ended(&ch, 1500);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(ric_restart_timeout_ms(&ch, 1500), 200);
}

TEST_F(RicChannel, CorruptRingToTheChildEndsIt) {
    *reinterpret_cast<int32_t*>(ring2->shm.data) = RIC_RING_CAPACITY + 1;  // its read_pos
    testing::internal::CaptureStdout();
    EXPECT_FALSE(ric_set_raw_input(&ch, true));
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("corrupt --> restart"), std::string::npos) << log;
    ASSERT_TRUE(readable(ric_child_fd(&ch), 5000));
    testing::internal::CaptureStdout();
    ric_on_child_ended(&ch, 1100);
    EXPECT_TRUE(ric_restart_if_due(&ch, 1200));
    testing::internal::GetCapturedStdout();
    close_child_side();
    open_child_side();
    EXPECT_EQ(switches().size(), 1u);  // the new child is asked at once
}

// deinit unlinks both names and ends the child, so kill with signal 0 finds no such process, and
// the descriptor reads -1.
TEST_F(RicChannel, DeinitLeavesNothing) {
    std::string r1 = ch.names.ring1, r2 = ch.names.ring2;
    pid_t pid = ch.child.pid;
    ric_deinit(&ch);
    EXPECT_FALSE(shm_exists(r1.c_str()));
    EXPECT_FALSE(shm_exists(r2.c_str()));
    EXPECT_NE(kill(pid, 0), 0);
    EXPECT_EQ(ric_child_fd(&ch), -1);
}

// The child leads a process group of its own (a terminal's Ctrl+C reaches the program, not it).
// Once the program ends, no child is started again: a restart planned before is dropped, and a
// child that ends afterwards is not replaced.
TEST_F(RicChannel, NoChildIsStartedAgainOnceTheProgramEnds) {
    // The child's process group id is its own pid, not the test's group.
    EXPECT_EQ(getpgid(ch.child.pid), ch.child.pid);
    EXPECT_NE(getpgid(ch.child.pid), getpgrp());

    // A restart is already planned 100 ms after 1300. ric_stop_restarts drops it, so no restart
    // happens even at 9000.
    platform_child_signal(&ch.child, SIGKILL);
    ASSERT_TRUE(readable(ric_child_fd(&ch), 5000));
    testing::internal::CaptureStdout();
    ric_on_child_ended(&ch, 1300);
    EXPECT_EQ(ric_restart_timeout_ms(&ch, 1300), 100);
    ric_stop_restarts(&ch);
    EXPECT_EQ(ric_restart_timeout_ms(&ch, 1400), -1);
    EXPECT_FALSE(ric_restart_if_due(&ch, 9000));
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("the program ends --> raw input process not restarted"), std::string::npos) << log;

    close_child_side();
    testing::internal::CaptureStdout();
    // The ended channel is initialised again in place at 10000. Restarts are stopped before the
    // child is signalled.
    ric_init(&ch, &options, 10000);
    testing::internal::GetCapturedStdout();
    open_child_side();
    ric_stop_restarts(&ch);
    platform_child_signal(&ch.child, SIGTERM);
    ASSERT_TRUE(readable(ric_child_fd(&ch), 5000));
    testing::internal::CaptureStdout();
    // 143 is the shell's 128 plus SIGTERM's 15. The log calls it an end during shutdown, not a
    // crash, and nothing is scheduled.
    ric_on_child_ended(&ch, 20000);
    log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("raw input process ended (exit code 143) while the program ends --> not restarted"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("crashed"), std::string::npos) << log;
    EXPECT_EQ(ric_restart_timeout_ms(&ch, 20000), -1);
    EXPECT_FALSE(ric_restart_if_due(&ch, 30000));
    EXPECT_EQ(ric_child_fd(&ch), -1);
}

// A child that had no X display (it ends with RIC_CHILD_EXIT_NO_DISPLAY: at a logout, or when its
// connection was dropped) is started again only while the program's own connection to the display
// is usable: at a logout the whole display is gone, and a new child would find none.
TEST(RicRestart, AChildWithoutDisplayIsStartedAgainOnceTheDisplayIsUsable) {
    temp_dir dir{"morvane-ric-"};
    const char* argv[] = {"Morvane"};
    cli_args_init_at(1, argv, "/opt/morvane/Morvane");
    keys_raw_init(nullptr);
    // A stand-in child that ends as one without a display does when told (SIGUSR1).
    std::string program = (dir.path / "child.sh").string();
    // The trap exits with RIC_CHILD_EXIT_NO_DISPLAY. Short sleeps let the shell run the trap soon,
    // since a trap waits for the running command to end.
    std::ofstream(program) << "#!/bin/sh\ntrap 'exit " << RIC_CHILD_EXIT_NO_DISPLAY
                           << "' USR1\nwhile :; do sleep 0.05; done\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    ric_options options = {program.c_str(), dir.path.c_str(), nullptr};
    ric_channel ch = {};
    testing::internal::CaptureStdout();
    ric_init(&ch, &options, 1000);
    testing::internal::GetCapturedStdout();

    // SIGUSR1 before the trap is set would end the shell with the default action rather than the
    // exit code.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // its trap is set
    platform_child_signal(&ch.child, SIGUSR1);
    ASSERT_TRUE(readable(ric_child_fd(&ch), 5000));
    testing::internal::CaptureStdout();
    // Started at 1000 and ended at 10000, the child lived 9 s, so backoff adds no delay.
    ric_on_child_ended(&ch, 10000);  // it lived 9 s: no delay of its own
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("raw input process has no X display --> restart once the display is usable"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("crashed"), std::string::npos) << log;
    // While it waits for the display, no timeout is set (-1), and with the display unusable no
    // restart happens even at 60000.
    EXPECT_TRUE(ric_waits_for_display(&ch));
    EXPECT_EQ(ric_restart_timeout_ms(&ch, 10000), -1);
    ric_set_display_usable(&ch, false);
    EXPECT_FALSE(ric_restart_if_due(&ch, 60000));
    ric_set_display_usable(&ch, true);
    // Once the display is usable the restart is due at once (0), and after it the channel no
    // longer waits.
    EXPECT_EQ(ric_restart_timeout_ms(&ch, 60000), 0);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(ric_restart_if_due(&ch, 60000));
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(ric_waits_for_display(&ch));
    EXPECT_GT(ric_child_fd(&ch), 0);
    ric_deinit(&ch);
    keys_raw_deinit();
    cli_args_deinit();
}

// Another process that drew the same names (same seed, same millisecond) or guessed them: the
// start takes new names instead of failing its assertion.
TEST(RicStart, TakenNamesAreSkipped) {
    temp_dir dir{"morvane-ric-"};
    const char* argv[] = {"Morvane"};
    cli_args_init_at(1, argv, "/opt/morvane/Morvane");
    keys_raw_init(nullptr);
    std::string program = (dir.path / "child.sh").string();
    std::ofstream(program) << "#!/bin/sh\nexec sleep 60\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    ric_options options = {program.c_str(), dir.path.c_str(), nullptr};

    // The names the next start draws, for every millisecond of the next 2 s, taken first.
    seed_rand_once();
    srand(7);
    uint8_t bin[16];
    // Bytes 6 to 15 come from rand.
    for (int i = 6; i < 16; i++) bin[i] = (uint8_t)(rand() & 0xff);
    std::vector<std::string> taken;
    const uint64_t from = get_unix_time_ms();
    // Every millisecond of the next 2 s is taken, so a start anywhere in that window collides.
    for (uint64_t ms = from; ms < from + 2000; ms++) {
        // Bytes 0 to 5 hold the 48-bit millisecond time, high byte first: byte 0 takes bits 40 to
        // 47 and byte 5 bits 0 to 7.
        for (int i = 0; i < 6; i++) bin[i] = (uint8_t)(ms >> (40 - 8 * i));
        char ulid[27];
        ulid_bin_to_str(bin, ulid);
        std::string name = std::string("/Morvane.RawInput.") + ulid + ".shm.1";
        // O_EXCL fails when the name already exists, so the assertion proves the test itself holds
        // each name.
        int fd = shm_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
        ASSERT_GE(fd, 0) << name;
        close(fd);
        taken.push_back(name);
    }
    srand(7);
    ric_channel ch = {};
    testing::internal::CaptureStdout();
    ric_init(&ch, &options, 1000);
    std::string log = testing::internal::GetCapturedStdout();
    // The taken names are unlinked right after init, before any check can stop the test.
    for (const std::string& name : taken) shm_unlink(name.c_str());
    EXPECT_NE(log.find("ring names not free --> new names"), std::string::npos) << log;
    EXPECT_NE(log.find("spawned"), std::string::npos) << log;
    EXPECT_TRUE(shm_exists(ch.names.ring1));
    // The ring name in use is none of the taken ones.
    EXPECT_EQ(std::find(taken.begin(), taken.end(), ch.names.ring1), taken.end());
    ric_deinit(&ch);
    keys_raw_deinit();
    cli_args_deinit();
}

}  // namespace
