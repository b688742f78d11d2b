// Decision logic of the capture meter: endpoint choice, packet peaks in every delivered sample
// format, the ring that must not hold a stale level, the peak meter's first value after a gap,
// and the wake-up when speech starts.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/meter.h"

TEST(MeterFindEndpoint, FirstMatchOfNameOrIdWins) {
    std::vector<plat_capture_endpoint> eps = {
        {"alsa_input.usb", "Headset"},
        {"Headset2", "Webcam"},        // id equal to the third endpoint's friendly name
        {"alsa_input.pci", "Headset2"},
    };
    EXPECT_EQ(meter_find_endpoint(eps, "Headset"), 0);
    EXPECT_EQ(meter_find_endpoint(eps, "alsa_input.pci"), 2);
    EXPECT_EQ(meter_find_endpoint(eps, "Headset2"), 1);  // earlier in the order wins
    EXPECT_EQ(meter_find_endpoint(eps, "headset"), -1);  // exact bytes only
    EXPECT_EQ(meter_find_endpoint(eps, "Head"), -1);
    EXPECT_EQ(meter_find_endpoint(eps, nullptr), -1);
    EXPECT_EQ(meter_find_endpoint({}, "Headset"), -1);
}

struct PeakCase {
    const char* what;
    plat_sample_format format;
    std::vector<uint8_t> bytes;  // two mono samples; the second is the louder
    float expected;
};

TEST(MeterPacketPeak, ReadsEachDeliveredFormat) {
    float f = -0.75f, g = 0.25f;
    uint8_t fb[4], gb[4];
    memcpy(fb, &f, 4);
    memcpy(gb, &g, 4);
    const PeakCase cases[] = {
        {"u8", PLAT_SAMPLE_U8, {0x90, 0x20}, 0.75f},
        {"s16le", PLAT_SAMPLE_S16LE, {0x00, 0x10, 0x00, 0xc0}, 0.5f},
        {"s16be", PLAT_SAMPLE_S16BE, {0x10, 0x00, 0xc0, 0x00}, 0.5f},
        {"s16le full scale", PLAT_SAMPLE_S16LE, {0x00, 0x00, 0x00, 0x80}, 1.0f},
        {"s24le", PLAT_SAMPLE_S24LE, {0, 0, 0x10, 0, 0, 0xa0}, 0.75f},
        {"s24be", PLAT_SAMPLE_S24BE, {0x10, 0, 0, 0xa0, 0, 0}, 0.75f},
        {"s24-32le ignores the top byte", PLAT_SAMPLE_S24_32LE, {0, 0, 0x10, 0x7f, 0, 0, 0xa0, 0xff}, 0.75f},
        {"s24-32be", PLAT_SAMPLE_S24_32BE, {0, 0x10, 0, 0, 0xff, 0xa0, 0, 0}, 0.75f},
        {"s32le", PLAT_SAMPLE_S32LE, {0, 0, 0, 0x10, 0, 0, 0, 0xc0}, 0.5f},
        {"s32be", PLAT_SAMPLE_S32BE, {0x10, 0, 0, 0, 0xc0, 0, 0, 0}, 0.5f},
        {"float32le", PLAT_SAMPLE_F32LE, {gb[0], gb[1], gb[2], gb[3], fb[0], fb[1], fb[2], fb[3]}, 0.75f},
        {"float32be", PLAT_SAMPLE_F32BE, {gb[3], gb[2], gb[1], gb[0], fb[3], fb[2], fb[1], fb[0]}, 0.75f},
        {"unknown format", PLAT_SAMPLE_UNKNOWN, {0xff, 0xff, 0xff, 0xff}, 0.0f},
    };
    for (const PeakCase& c : cases) {
        plat_sample_spec spec{c.format, 48000, 1};
        EXPECT_FLOAT_EQ(meter_packet_peak(c.bytes.data(), 2, spec), c.expected) << c.what;
    }
}

TEST(MeterPacketPeak, CountsEveryChannelOfEveryFrame) {
    // Stereo, 3 frames: the loudest sample is the right channel of the last frame.
    float frames[6] = {0.1f, -0.2f, 0.0f, 0.3f, -0.1f, -0.9f};
    plat_sample_spec spec{PLAT_SAMPLE_F32LE, 48000, 2};
    EXPECT_FLOAT_EQ(meter_packet_peak(frames, 3, spec), 0.9f);
    EXPECT_FLOAT_EQ(meter_packet_peak(frames, 2, spec), 0.3f);
    EXPECT_FLOAT_EQ(meter_packet_peak(nullptr, 3, spec), 0.0f);  // a gap is silence
    EXPECT_FLOAT_EQ(meter_packet_peak(frames, 0, spec), 0.0f);
    float odd[4] = {NAN, -0.4f, INFINITY * 0.0f, 0.2f};  // NaN samples never count
    EXPECT_FLOAT_EQ(meter_packet_peak(odd, 2, spec), 0.4f);
}

TEST(MeterPacketWakes, OnlyAPacketThatLiftsTheLevelOverTheMark) {
    struct {
        float before, peak, above;
        bool wakes;
    } const cases[] = {
        {0.0f, 0.2f, 0.1f, true},        // speech starts
        {0.1f, 0.11f, 0.1f, true},       // from exactly the mark
        {0.0f, 0.1f, 0.1f, false},       // reaching the mark is not over it
        {0.15f, 0.3f, 0.1f, false},      // already over: no wake-up for every louder packet
        {0.3f, 0.05f, 0.1f, false},      // falling
        {0.0f, 1.0f, INFINITY, false},   // nobody waits
        {0.0f, NAN, 0.1f, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(meter_packet_wakes(c.before, c.peak, c.above), c.wakes) << c.before << " " << c.peak << " " << c.above;
}

// A reader is woken when the level leaves what it was last sent, either way, once.
TEST(MeterPacketWakes, ALevelLeavingTheBandFromInside) {
    struct {
        float before, after, below, above;
        bool wakes;
    } const cases[] = {
        {0.10f, 0.12f, 0.09f, 0.11f, true},   // up
        {0.10f, 0.08f, 0.09f, 0.11f, true},   // down
        {0.10f, 0.105f, 0.09f, 0.11f, false},  // inside
        {0.08f, 0.07f, 0.09f, 0.11f, false},  // already under: woken before
        {0.09f, 0.0f, 0.09f, 0.11f, true},    // from the edge to silence
        {0.10f, 0.0f, 0.0f, 0.11f, false},    // no lower edge (0): a fall wakes nobody
        {0.10f, NAN, 0.09f, 0.11f, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(meter_level_leaves(c.before, c.after, c.below, c.above), c.wakes) << c.before << " " << c.after;
}

// A peak meter value is judged against the level the monitor read until it came: the value
// before it while fresh, silence once that is older than the stale age (the monitor then read 0,
// and a reader was sent silence). A value that comes back after a gap in the sound data must wake
// the monitor as a rise from silence, even when it equals the value before the gap.
TEST(MeterPacketWakes, APeakMeterValueAfterAGapIsARiseFromSilence) {
    const uint64_t now = 100000;
    const float reader_low = 0.0099f, reader_high = 0.0101f;  // a reader was sent -40 dBFS
    struct {
        const char* what;
        float last;
        uint64_t last_ms;
        float value, below, above;
        bool wakes;
    } const cases[] = {
        {"a steady quiet tone, shown to a reader", 0.01f, now - 10, 0.01f, reader_low, reader_high, false},
        {"the tone comes back after the reader was shown silence", 0.01f, now - 600, 0.01f, 0, 0, true},
        {"the value before is just fresh: the monitor read it", 0.01f, now - METER_STALE_MS, 0.01f, 0, 0, false},
        {"one millisecond older: it read silence", 0.01f, now - METER_STALE_MS - 1, 0.01f, 0, 0, true},
        {"speech that went on across the gap, no reader", 0.3f, now - 1000, 0.3f, 0, 0.1f, true},
        {"speech going on, no gap: the steps follow it", 0.3f, now - 10, 0.3f, 0, 0.1f, false},
        {"quiet after the gap, no reader: nothing to do", 0.3f, now - 1000, 0.05f, 0, 0.1f, false},
        {"the first value of all", 0, 0, 0.3f, 0, 0.1f, true},
        {"a fall under what a reader shows", 0.01f, now - 10, 0.005f, reader_low, reader_high, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(meter_peak_value_wakes(c.last, c.last_ms, c.value, now, METER_STALE_MS, c.below, c.above), c.wakes)
            << c.what;
}

// The peak meter's packets one after the other, as the platform keeps them: the first value of a
// packet as meter_peak_value_level judges it (it may follow a gap), the loudest of the packet kept;
// and the wake-ups they cause for a monitor that waits for the threshold. Where the source's data
// stopped for longer than the stale age, the first value after the gap also holds the loudest
// sample from before it (the server finishes the period the data stopped in): it counts as
// silence, and the values after it, of the new data alone, decide.
TEST(MeterPeakValue, AValueAfterAGapIsJudgedOnTheNewDataOnly) {
    const uint64_t base = 100000;
    const float threshold = 0.1f;
    struct {
        uint64_t at;  // from base
        std::vector<float> values;
        float level;
        bool wakes;
        const char* what;
    } const packets[] = {
        {0, {0.3f, 0.3f}, 0.3f, true, "speech: the first packet of all"},
        {20, {0.3f, 0.3f}, 0.3f, false, "speech goes on"},
        {2020, {0.3f}, 0.0f, false, "the data came back as silence after 2 s: the period it stopped in"},
        {2020, {0.0f}, 0.0f, false, "the silence after it"},
        {2040, {0.0f, 0.0f}, 0.0f, false, "silence"},
        {2060, {0.0f, 0.3f}, 0.3f, true, "speech after the silence"},
        {2160, {0.3f, 0.3f}, 0.3f, false, "a stop shorter than the stale age: the level was held meanwhile"},
        {2360, {0.3f}, 0.3f, false, "exactly the stale age: the monitor still read the value before"},
        {3360, {0.3f, 0.3f}, 0.3f, true, "speech across a gap: the value after the first is of the new data"},
        {4360, {0.3f, 0.0f}, 0.0f, false, "silence after a gap, the first value from before it"},
        {4380, {0.05f, 0.02f}, 0.05f, false, "quiet"},
    };
    float last = 0;
    uint64_t last_ms = 0;
    for (const auto& p : packets) {
        const uint64_t now = base + p.at;
        float level = 0;
        for (size_t i = 0; i < p.values.size(); i++)
            level = std::max(level, i == 0 ? meter_peak_value_level(p.values[i], last_ms, now, METER_STALE_MS) : p.values[i]);
        EXPECT_FLOAT_EQ(level, p.level) << p.at << ": " << p.what;
        EXPECT_EQ(meter_peak_value_wakes(last, last_ms, level, now, METER_STALE_MS, 0, threshold), p.wakes)
            << p.at << ": " << p.what;
        last = level;
        last_ms = now;
    }
}

TEST(MeterRingPeak, OnlyFreshPacketsCount) {
    const uint64_t now = 100000;
    float peaks[METER_PEAK_COUNT] = {0.9f, 0.2f, 0.4f, 0, 0, 0, 0, 0, 0, 0.7f};
    uint64_t ticks[METER_PEAK_COUNT] = {now - METER_STALE_MS - 1, now - 5, now - METER_STALE_MS, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_FLOAT_EQ(meter_ring_peak(peaks, ticks, METER_PEAK_COUNT, now, METER_STALE_MS), 0.4f);  // 0.9 too old, 0.7 never stamped
    ticks[0] = now;
    EXPECT_FLOAT_EQ(meter_ring_peak(peaks, ticks, METER_PEAK_COUNT, now, METER_STALE_MS), 0.9f);
    // Nothing arrives any more: a little later every entry is stale and the level is silence.
    EXPECT_FLOAT_EQ(meter_ring_peak(peaks, ticks, METER_PEAK_COUNT, now + METER_STALE_MS + 10, METER_STALE_MS), 0.0f);
    EXPECT_FLOAT_EQ(meter_ring_peak(peaks, ticks, METER_PEAK_COUNT, now + METER_STALE_MS + 10, 400), 0.9f);
    uint64_t none[METER_PEAK_COUNT] = {};
    EXPECT_FLOAT_EQ(meter_ring_peak(peaks, none, METER_PEAK_COUNT, now, METER_STALE_MS), 0.0f);
}
