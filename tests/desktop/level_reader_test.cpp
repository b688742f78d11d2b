// An IPC client that asks for levels (client_hello with a meter interval) gets the current level
// at its interval from the real program, whether the microphone is silent, steady or moving:
// a meter to draw, or a liveness check, counts on it. Each meter type. A client that asked for
// none gets none. Without a microphone (pulled while in use, or never there) the level it gets
// is silence, at its interval all the same.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/ipc_proto.h"
#include "tests/support/mic_feeder.h"
#include "tests/support/monitor_rig.h"
#include "tests/support/pipe_mic.h"
#include "tests/support/program.h"

namespace {

using Clock = std::chrono::steady_clock;

struct level_case {
    uint32_t meter_type;
    double dbfs;    // the tone in the microphone; -120: silence
    double expect;  // the level the client should be sent
};

// The current_value_changed messages the peer got within ms, with their values.
std::vector<double> levels_within(program::ipc_peer& peer, int ms) {
    std::vector<double> out;
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        morvane_ipc_message_t m;
        if (left <= 0 || !program::next_of(peer, MORVANE_IPC_MESSAGE_CURRENT_VALUE_CHANGED_TAG, &m, left)) break;
        out.push_back(m.message.current_value_changed.current_value);
        ipc_message_release(&m);
    }
    return out;
}

TEST(LevelReader, AClientGetsTheCurrentLevelAtItsInterval) {
    ASSERT_NE(mic_fifo(), nullptr) << "run under tests/harness/with-desktop.sh";
    signal(SIGPIPE, SIG_IGN);
    const level_case cases[] = {
        {MORVANE_METER_TYPE_CAPTURE_API, -120, 0},
        {MORVANE_METER_TYPE_CAPTURE_API, -30, std::pow(10.0, -30 / 20.0)},
        {MORVANE_METER_TYPE_PEAK_VALUE_API, -120, 0},
        {MORVANE_METER_TYPE_PEAK_VALUE_API, -30, std::pow(10.0, -30 / 20.0)},
    };
    for (const level_case& c : cases) {
        SCOPED_TRACE((c.meter_type == MORVANE_METER_TYPE_PEAK_VALUE_API ? "peak meter, " : "capture meter, ") +
                     std::to_string((int)c.dbfs) + " dBFS");
        program::installed p(MORVANE_PROGRAM);
        Profile prof = mic_profile(MORVANE_ACTIVATION_MODE_AUTOMATIC);
        xfree(prof.ps->device_uuid);
        prof.ps->device_uuid = xstrdup("vmic");
        prof.ps->meter_type = (morvane_meter_type_t)c.meter_type;
        prof.group("F8");
        settings_v3_set_ipc_addr(prof.s.get(), p.ipc_addr.c_str());
        prof.s->stats.launch_count = 1;
        settings_v3_save(prof.s.get(), p.settings_path().c_str());
        ToneFeeder tone(mic_fifo(), c.dbfs);
        ASSERT_TRUE(tone.ok());
        program::run r(p, {"--minimized"});
        ASSERT_TRUE(p.wait_log("grabs in place: 1 keys")) << p.log();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the level settled

        program::ipc_peer reader, deaf;
        ASSERT_TRUE(reader.connect(p.ipc_addr));
        ASSERT_TRUE(deaf.connect(p.ipc_addr));
        deaf.send(ipc_client_hello(0, "no levels"));
        reader.send(ipc_client_hello(50, "levels"));
        // The first level comes at once; then one every 50 ms, steady or not.
        std::vector<double> first = levels_within(reader, 1000);
        ASSERT_FALSE(first.empty()) << "no level at all\n" << p.log();
        std::vector<double> got = levels_within(reader, 2000);
        printf("%zu levels in 2 s\n", got.size());
        EXPECT_GE(got.size(), 30u) << "about 40 are due";
        EXPECT_LE(got.size(), 41u);
        for (double level : got) EXPECT_NEAR(level, c.expect, c.expect * 0.15 + 1e-9);
        EXPECT_EQ(levels_within(deaf, 100), std::vector<double>{});
    }
}

// The program kept sending the last level of a microphone that was pulled (speech, for good),
// and sent none at all when the profile's microphone was never there.
TEST(LevelReader, WithoutAMicrophoneAClientGetsSilenceAtItsInterval) {
    ASSERT_NE(mic_fifo(), nullptr) << "run under tests/harness/with-desktop.sh";
    signal(SIGPIPE, SIG_IGN);
    struct gone_case {
        uint32_t meter_type;
        bool pulled;  // else never there
    };
    const gone_case cases[] = {
        {MORVANE_METER_TYPE_CAPTURE_API, true},
        {MORVANE_METER_TYPE_PEAK_VALUE_API, true},
        {MORVANE_METER_TYPE_CAPTURE_API, false},
    };
    for (const gone_case& c : cases) {
        SCOPED_TRACE(std::string(c.meter_type == MORVANE_METER_TYPE_PEAK_VALUE_API ? "peak meter, " : "capture meter, ") +
                     (c.pulled ? "pulled" : "never there"));
        pipe_mic mic("reader_mic");
        ASSERT_TRUE(mic.loaded()) << mic.module;
        program::installed p(MORVANE_PROGRAM);
        Profile prof = mic_profile(MORVANE_ACTIVATION_MODE_AUTOMATIC);
        xfree(prof.ps->device_uuid);
        prof.ps->device_uuid = xstrdup(c.pulled ? mic.name.c_str() : "no_such_mic");
        prof.ps->meter_type = (morvane_meter_type_t)c.meter_type;
        prof.group("F8");
        settings_v3_set_ipc_addr(prof.s.get(), p.ipc_addr.c_str());
        prof.s->stats.launch_count = 1;
        settings_v3_save(prof.s.get(), p.settings_path().c_str());
        ToneFeeder tone(mic.fifo, -10);
        ASSERT_TRUE(tone.ok());
        program::run r(p, {"--minimized"});
        // Without a meter the engine releases nothing: no grab is placed.
        ASSERT_TRUE(p.wait_log(c.pulled ? "grabs in place: 1 keys" : "failed to create by device_name also")) << p.log();

        program::ipc_peer reader;
        ASSERT_TRUE(reader.connect(p.ipc_addr));
        reader.send(ipc_client_hello(50, "levels"));
        if (c.pulled) {
            std::vector<double> loud = levels_within(reader, 1000);
            ASSERT_FALSE(loud.empty()) << p.log();
            EXPECT_GT(loud.back(), 0.1);
            mic.unload();
            ASSERT_TRUE(p.wait_log("capture ended --> meter closed")) << p.log();
            levels_within(reader, 300);  // the last loud ones on their way
        }
        std::vector<double> got = levels_within(reader, 2000);
        printf("%zu levels in 2 s\n", got.size());
        EXPECT_GE(got.size(), 30u) << "about 40 are due\n" << p.log();
        EXPECT_LE(got.size(), 41u);
        size_t not_silence = (size_t)std::count_if(got.begin(), got.end(), [](double l) { return l != 0; });
        EXPECT_EQ(not_silence, 0u) << "e.g. " << (got.empty() ? 0 : got.back());
    }
}

}  // namespace
