// Sound effects, checked sample by sample: SDL's disk audio driver writes exactly what the mixer
// produced into a file, which is compared with the sound's own samples.
#include <gtest/gtest.h>
#include <SDL_mixer.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/sfx.h"
#include "engine/sfx_engine.h"
#include "tests/support/desktop_bounds.h"
#include "tests/support/temp_files.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRate = 48000;

void sleep_for_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A stereo s16 sound in the device's own format, so the mixer plays its samples unchanged:
// pseudo-random values that never repeat a window and never hit 0.
std::vector<int16_t> test_pcm(int ms) {
    std::vector<int16_t> pcm((size_t)kRate * ms / 1000 * 2);
    uint32_t x = 12345;
    for (int16_t& v : pcm) {
        x = x * 1103515245u + 12345u;
        int r = (int)((x >> 16) % 16000) - 8000;
        v = (int16_t)(r == 0 ? 1 : r);
    }
    return pcm;
}

void put32(std::ofstream& o, uint32_t v) { o.write((const char*)&v, 4); }
void put16(std::ofstream& o, uint16_t v) { o.write((const char*)&v, 2); }

void write_wav(const fs::path& path, const std::vector<int16_t>& pcm) {
    std::ofstream o(path, std::ios::binary);
    uint32_t bytes = (uint32_t)(pcm.size() * 2);
    o.write("RIFF", 4);
    put32(o, 36 + bytes);
    o.write("WAVEfmt ", 8);
    put32(o, 16);
    put16(o, 1);
    put16(o, 2);
    put32(o, kRate);
    put32(o, kRate * 4);
    put16(o, 4);
    put16(o, 16);
    o.write("data", 4);
    put32(o, bytes);
    o.write((const char*)pcm.data(), bytes);
}

long first_nonzero(const std::vector<int16_t>& v, size_t from = 0) {
    for (size_t i = from; i < v.size(); i++)
        if (v[i] != 0) return (long)i;
    return -1;
}

// Number of leading samples where out (from `at`) equals want; want.size() when all match.
size_t matching(const std::vector<int16_t>& out, size_t at, const std::vector<int16_t>& want) {
    size_t i = 0;
    while (i < want.size() && at + i < out.size() && out[at + i] == want[i]) i++;
    return i;
}

bool all_zero(const std::vector<int16_t>& v, size_t from, size_t to) {
    for (size_t i = from; i < to && i < v.size(); i++)
        if (v[i] != 0) return false;
    return true;
}

class SfxDisk : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("sfx-desktop-" + std::to_string(getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
        out_ = dir_ / "out.raw";
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", out_.c_str(), 1);
        sfx_engine_init();
        ASSERT_NE(sfx_engine_get(), nullptr);
        ASSERT_EQ(sfx_engine_get()->frequency, kRate);
        ASSERT_EQ(sfx_engine_get()->channels, 2);
        ASSERT_EQ(sfx_engine_get()->format, AUDIO_S16SYS);
    }
    void TearDown() override {
        sfx_engine_deinit();
        unsetenv("SDL_AUDIODRIVER");
        unsetenv("SDL_DISKAUDIOFILE");
        fs::remove_all(dir_);
    }
    // Closes the device (the driver then has written everything) and reads what was played.
    std::vector<int16_t> played() {
        sfx_engine_deinit();
        std::string bytes = read_file(out_);
        std::vector<int16_t> out(bytes.size() / 2);
        if (!out.empty()) memcpy(out.data(), bytes.data(), out.size() * 2);  // nothing played: no buffer
        return out;
    }
    fs::path wav(const std::vector<int16_t>& pcm) {
        fs::path p = dir_ / "sound.wav";
        write_wav(p, pcm);
        return p;
    }
    fs::path dir_, out_;
};

}  // namespace

TEST_F(SfxDisk, FileSoundPlaysExactlyThenSilence) {
    std::vector<int16_t> pcm = test_pcm(200);
    sfx s{};
    ASSERT_TRUE(sfx_create_from_file_utf_8(&s, wav(pcm).c_str()));
    EXPECT_EQ(s.kind, SFX_KIND_FILE);
    EXPECT_EQ(s.volume, 1.0f);
    sfx_play(&s);
    sleep_for_ms(500);
    std::vector<int16_t> out = played();
    long start = first_nonzero(out);
    ASSERT_GE(start, 0) << "nothing was played";
    EXPECT_EQ(start % 2, 0) << "starts on a frame";
    EXPECT_EQ(matching(out, start, pcm), pcm.size());
    EXPECT_TRUE(all_zero(out, start + pcm.size(), out.size()));
    sfx_destroy(&s);
    EXPECT_EQ(s.kind, SFX_KIND_NONE);
    EXPECT_EQ(s.sound, nullptr);
}

TEST_F(SfxDisk, VolumeScalesEverySample) {
    std::vector<int16_t> pcm = test_pcm(150);
    sfx s{};
    ASSERT_TRUE(sfx_create_from_file_utf_8(&s, wav(pcm).c_str()));
    sfx_set_volume(&s, 0.25f);
    EXPECT_EQ(s.volume, 0.25f);
    sfx_play(&s);
    sleep_for_ms(400);
    std::vector<int16_t> out = played();
    std::vector<int16_t> quarter(pcm.size());
    for (size_t i = 0; i < pcm.size(); i++) quarter[i] = (int16_t)(pcm[i] * 32 / 128);  // 0.25 of 128 steps
    long start = first_nonzero(out);
    ASSERT_GE(start, 0);
    EXPECT_EQ(matching(out, start, quarter), quarter.size());
    sfx_destroy(&s);
}

TEST_F(SfxDisk, PlayingAgainRestartsFromTheBeginning) {
    std::vector<int16_t> pcm = test_pcm(2000);
    sfx s{};
    ASSERT_TRUE(sfx_create_from_file_utf_8(&s, wav(pcm).c_str()));
    sfx_play(&s);
    sleep_for_ms(300);
    sfx_play(&s);
    sleep_for_ms(2300);
    std::vector<int16_t> out = played();
    long start = first_nonzero(out);
    ASSERT_GE(start, 0);
    // The first play is cut off where the second begins, from sample 0 again and to its end.
    size_t first = matching(out, start, pcm);
    ASSERT_LT(first, pcm.size()) << "the first play was not cut off";
    EXPECT_GT(first, pcm.size() / 20);
    size_t second = start + first;
    EXPECT_EQ(matching(out, second, pcm), pcm.size()) << "the second play did not start from the beginning";
    EXPECT_TRUE(all_zero(out, second + pcm.size(), out.size()));
    sfx_destroy(&s);
}

TEST_F(SfxDisk, StopSilencesAtOnce) {
    std::vector<int16_t> pcm = test_pcm(2000);
    sfx s{};
    ASSERT_TRUE(sfx_create_from_file_utf_8(&s, wav(pcm).c_str()));
    sfx_play(&s);
    sleep_for_ms(300);
    sfx_stop(&s);
    sleep_for_ms(500);
    std::vector<int16_t> out = played();
    long start = first_nonzero(out);
    ASSERT_GE(start, 0);
    size_t heard = matching(out, start, pcm);
    EXPECT_GT(heard, pcm.size() / 20);
    EXPECT_LT(heard, pcm.size());
    EXPECT_TRUE(all_zero(out, start + heard, out.size())) << "sound after the stop";
    sfx_stop(&s);  // stopping again, or a stopped sound, is harmless
    sfx_destroy(&s);
}

TEST_F(SfxDisk, BuiltInSoundsLoadAndPlayTheirDecodedSamples) {
    sfx all[SFX_SLOT_COUNT] = {};
    std::vector<int32_t> ids;
    for (uint32_t slot = 0; slot < SFX_SLOT_COUNT; slot++) {
        int32_t id = sfx_slot_builtin_resource(slot);
        sfx& s = all[slot];
        if (id == 0) {
            EXPECT_TRUE(slot >= SFX_SLOT_push_to_mute_down && slot <= SFX_SLOT_push_to_mute_global_up) << slot;
            continue;
        }
        ids.push_back(id);
        ASSERT_TRUE(sfx_create_from_resource_id(&s, id)) << id;
        EXPECT_EQ(s.kind, SFX_KIND_RESOURCE);
        EXPECT_EQ(s.resource_id, id);
        ASSERT_NE(s.sound, nullptr);
        EXPECT_GT(s.sound->alen, 4000u) << id;
        EXPECT_LT(s.sound->alen, (uint32_t)kRate * 4 * 3) << id << ": a cue is short";
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<int32_t>{126, 127, 128, 129, 130, 131, 132, 133, 134, 135, 136, 137}));
    EXPECT_EQ(sfx_slot_builtin_resource(SFX_SLOT_COUNT), 0);
    sfx none{};
    EXPECT_FALSE(sfx_create_from_resource_id(&none, 125));
    EXPECT_EQ(none.kind, SFX_KIND_NONE);
    EXPECT_FALSE(sfx_create_from_resource_id(&none, 138));
    EXPECT_FALSE(sfx_create_from_resource_id(nullptr, 134));

    sfx& ptt_down = all[SFX_SLOT_ptt_down];
    ASSERT_EQ(ptt_down.resource_id, 134);
    std::vector<int16_t> pcm(ptt_down.sound->alen / 2);
    memcpy(pcm.data(), ptt_down.sound->abuf, pcm.size() * 2);
    sfx_play(&ptt_down);
    sleep_for_ms(600);
    std::vector<int16_t> out = played();
    long lead = first_nonzero(pcm), start = first_nonzero(out);
    ASSERT_GE(lead, 0);
    ASSERT_GE(start, lead);
    EXPECT_EQ(matching(out, start - lead, pcm), pcm.size());
    EXPECT_TRUE(all_zero(out, start - lead + pcm.size(), out.size()));
    for (sfx& s : all) sfx_destroy(&s);
}

TEST_F(SfxDisk, MissingFileStaysSilent) {
    sfx s{};
    std::string path = (dir_ / "no such sound.mp3").string();
    EXPECT_FALSE(sfx_create_from_file_utf_8(&s, path.c_str()));
    // It remembers what it tried, so that the next configuration tries again.
    EXPECT_EQ(s.kind, SFX_KIND_FILE);
    EXPECT_STREQ(s.path, path.c_str());
    EXPECT_EQ(s.loaded, 0);
    sfx_set_volume(&s, 0.5f);
    EXPECT_EQ(s.volume, 1.0f) << "volume of an unloaded sound";
    sfx_play(&s);
    sfx_stop(&s);

    // A file that is not a sound fails the same way; a null path empties the record.
    fs::path junk = dir_ / "junk.mp3";
    std::ofstream(junk) << "not a sound";
    EXPECT_FALSE(sfx_create_from_file_utf_8(&s, junk.c_str()));
    EXPECT_FALSE(sfx_create_from_file_utf_8(&s, nullptr));
    EXPECT_EQ(s.kind, SFX_KIND_NONE);
    EXPECT_FALSE(sfx_create_from_file_utf_8(nullptr, junk.c_str()));
    sleep_for_ms(200);
    EXPECT_FALSE(sfx_engine_device_open()) << "opened with nothing to play";
    std::vector<int16_t> out = played();
    EXPECT_EQ(first_nonzero(out), -1);
}

namespace {

// Waits up to `ms` for the device to be open (or closed); returns how long it took, or -1.
long wait_device(bool open, int ms) {
    auto t0 = std::chrono::steady_clock::now();
    for (;;) {
        long waited = (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        if (sfx_engine_device_open() == open) return waited;
        if (waited > ms) return -1;
        sleep_for_ms(10);
    }
}

}  // namespace

// Idle, the program keeps no sound device open: it opens for a sound, closes a while after the
// last one ended, and opens again, whole, for the next.
TEST_F(SfxDisk, DeviceOpensForASoundAndClosesWhenIdle) {
    EXPECT_FALSE(sfx_engine_device_open());
    std::vector<int16_t> pcm = test_pcm(200);
    sfx s{};
    ASSERT_TRUE(sfx_create_from_file_utf_8(&s, wav(pcm).c_str()));
    EXPECT_FALSE(sfx_engine_device_open()) << "loading opened the device";
    sfx_play(&s);
    ASSERT_GE(wait_device(true, 5000), 0);
    long closed_after = wait_device(false, 10000);
    ASSERT_GE(closed_after, 0) << "the device stayed open";
    // The end of a sound is seen within a quarter second.
    EXPECT_GE(closed_after, (long)SFX_ENGINE_IDLE_CLOSE_MS - 300) << "closed while playing or too soon after";

    // Loaded while closed, and played again: both are heard whole after the device reopens (the
    // disk driver starts its file again at each open).
    std::vector<int16_t> other = test_pcm(100);
    fs::path p2 = dir_ / "other.wav";
    write_wav(p2, other);
    sfx s2{};
    ASSERT_TRUE(sfx_create_from_file_utf_8(&s2, p2.c_str()));
    sfx_play(&s);
    sfx_play(&s);  // asked twice while opening: plays once
    ASSERT_GE(wait_device(true, 5000), 0);
    sleep_for_ms(500);
    sfx_play(&s2);
    sleep_for_ms(400);
    std::vector<int16_t> out = played();
    long start = first_nonzero(out);
    ASSERT_GE(start, 0);
    EXPECT_EQ(matching(out, start, pcm), pcm.size());
    long second = first_nonzero(out, start + pcm.size());
    ASSERT_GT(second, 0) << "the second sound was not heard";
    EXPECT_GE(second - start, (long)pcm.size() + kRate / 10) << "the first sound played twice";
    EXPECT_EQ(matching(out, second, other), other.size());
    sfx_destroy(&s);
    sfx_destroy(&s2);
}

// A device that does not open drops the waiting sound with a log line; the next sound tries again.
TEST_F(SfxDisk, FailedOpenDropsTheSoundAndTheNextTriesAgain) {
    std::vector<int16_t> pcm = test_pcm(100);
    sfx s{};
    ASSERT_TRUE(sfx_create_from_file_utf_8(&s, wav(pcm).c_str()));
    setenv("SDL_DISKAUDIOFILE", (dir_ / "no such folder" / "out.raw").c_str(), 1);
    ::testing::internal::CaptureStdout();
    sfx_play(&s);
    std::string log;
    for (int i = 0; i < 500 && log.find("not played") == std::string::npos; i++) {
        sleep_for_ms(10);
        if (i % 50 == 49) {  // the capture ends with each read
            log += ::testing::internal::GetCapturedStdout();
            ::testing::internal::CaptureStdout();
        }
    }
    log += ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("the sound device did not open: 1 sound(s) not played"), std::string::npos) << log;
    EXPECT_FALSE(sfx_engine_device_open());
    setenv("SDL_DISKAUDIOFILE", out_.c_str(), 1);
    sfx_play(&s);
    ASSERT_GE(wait_device(true, 5000), 0);
    sleep_for_ms(300);
    std::vector<int16_t> out = played();
    long start = first_nonzero(out);
    ASSERT_GE(start, 0);
    EXPECT_EQ(matching(out, start, pcm), pcm.size());
    sfx_destroy(&s);
}

// Quitting while a long sound plays cuts it off instead of waiting for its end.
TEST_F(SfxDisk, DeinitDoesNotWaitForAPlayingSound) {
    std::vector<int16_t> pcm = test_pcm(10000);
    sfx s{};
    ASSERT_TRUE(sfx_create_from_file_utf_8(&s, wav(pcm).c_str()));
    sfx_play(&s);
    ASSERT_GE(wait_device(true, 5000), 0);
    sfx_destroy(&s);  // freed while playing
    ASSERT_TRUE(sfx_create_from_file_utf_8(&s, wav(pcm).c_str()));
    sfx_play(&s);
    sleep_for_ms(200);
    auto t0 = std::chrono::steady_clock::now();
    sfx_engine_deinit();
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(took, 2000) << "waited for the sound to end";
    EXPECT_FALSE(sfx_engine_device_open());
    sfx_destroy(&s);  // after the engine is gone, still freed
    EXPECT_EQ(s.sound, nullptr);
}

// A broken file is tried again on every configuration: the failed loads must not leave files open.
TEST_F(SfxDisk, FailedLoadsCloseTheFile) {
    fs::path junk = dir_ / "junk.mp3";
    std::ofstream(junk) << "not a sound";
    auto open_files = [] {
        return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{});
    };
    auto before = open_files();
    for (int i = 0; i < 20; i++) {
        sfx s{};
        EXPECT_FALSE(sfx_create_from_file_utf_8(&s, junk.c_str()));
        sfx_destroy(&s);
    }
    EXPECT_EQ(open_files(), before);
}

TEST_F(SfxDisk, SoundsOfDifferentSlotsMix) {
    std::vector<int16_t> a = test_pcm(200), b((size_t)kRate * 2);  // b: 1 s of a square wave
    for (size_t i = 0; i < b.size(); i++) b[i] = (int16_t)((i / 2) % 2 ? 1000 : -1000);
    sfx sa{}, sb{};
    ASSERT_TRUE(sfx_create_from_file_utf_8(&sa, wav(a).c_str()));
    fs::path pb = dir_ / "b.wav";
    write_wav(pb, b);
    ASSERT_TRUE(sfx_create_from_file_utf_8(&sb, pb.c_str()));
    sfx_play(&sb);
    sleep_for_ms(200);
    sfx_play(&sa);  // over b, which goes on
    sleep_for_ms(1200);
    std::vector<int16_t> out = played();
    long start_b = first_nonzero(out);
    ASSERT_GE(start_b, 0);
    ASSERT_EQ(out.size() >= start_b + b.size(), true);
    // What is left after taking b away is a, whole and unchanged.
    std::vector<int16_t> rest(b.size());
    for (size_t i = 0; i < b.size(); i++) rest[i] = (int16_t)(out[start_b + i] - b[i]);
    long start_a = first_nonzero(rest);
    ASSERT_GT(start_a, 0);
    EXPECT_EQ(matching(rest, start_a, a), a.size());
    EXPECT_TRUE(all_zero(rest, start_a + a.size(), rest.size()));
    sfx_destroy(&sa);
    sfx_destroy(&sb);
}

namespace {

// A WAV file of the given length whose samples are all zero, written sparse (only the header
// takes disk space).
void sparse_wav(const fs::path& path, uint32_t rate, uint16_t channels, uint16_t bits, double seconds) {
    uint32_t block = channels * bits / 8;
    uint32_t bytes = (uint32_t)(seconds * rate) * block;
    {
        std::ofstream o(path, std::ios::binary);
        o.write("RIFF", 4);
        put32(o, 36 + bytes);
        o.write("WAVEfmt ", 8);
        put32(o, 16);
        put16(o, 1);
        put16(o, channels);
        put32(o, rate);
        put32(o, rate * block);
        put16(o, (uint16_t)block);
        put16(o, bits);
        o.write("data", 4);
        put32(o, bytes);
    }
    fs::resize_file(path, 44 + (uintmax_t)bytes);
}

}  // namespace

// A file sound is decoded whole on the engine's thread when a configuration loads it: a file
// that would last long, or that is big, is refused with a log line instead of taking seconds and
// hundreds of megabytes; one just under the bounds still loads.
TEST_F(SfxDisk, LongOrBigFilesAreRefused) {
    fs::path mp3 = dir_ / "two minutes.mp3";
    ASSERT_EQ(std::system(("sox -n -r 22050 -c 1 -t wav - synth 120 sine 440 vol 0.5 2>/dev/null | "
                           "lame --silent -b 32 -q 9 - '" + mp3.string() + "'").c_str()),
              0);
    fs::path fifo = dir_ / "pipe.wav";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char* what;
        fs::path path;
        const char* log;  // part of the log line; null when it loads
    };
    auto wav = [&](const char* name, uint32_t rate, uint16_t channels, uint16_t bits, double seconds) {
        fs::path p = dir_ / name;
        sparse_wav(p, rate, channels, bits, seconds);
        return p;
    };
    const Case cases[] = {
        {"a small file that lasts two minutes", mp3, "longer than"},
        {"31 s of 8 kHz mono", wav("long.wav", 8000, 1, 8, 31), "longer than"},
        {"20 s, but 31 MB", wav("big.wav", 192000, 2, 32, 20), "bytes"},
        {"a named pipe (opening it would wait for a writer)", fifo, "not a regular file"},
        {"a device", "/dev/zero", "not a regular file"},
        {"29 s of 48 kHz stereo", wav("fits.wav", 48000, 2, 16, 29), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sfx s{};
        ::testing::internal::CaptureStdout();
        bool loaded = sfx_create_from_file_utf_8(&s, c.path.c_str());
        std::string log = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(loaded, c.log == nullptr);
        EXPECT_EQ(s.loaded, c.log == nullptr ? 1 : 0);
        EXPECT_EQ(s.sound == nullptr, c.log != nullptr);
        if (c.log) {
            EXPECT_NE(log.find(c.log), std::string::npos) << log;
            EXPECT_NE(log.find(c.path.string()), std::string::npos) << log;
            // It is tried again on the next configuration, as any file that did not load.
            EXPECT_EQ(s.kind, SFX_KIND_FILE);
            EXPECT_STREQ(s.path, c.path.c_str());
        }
        sfx_destroy(&s);
    }
}

// Without an engine nothing loads, and the program goes on silently.
TEST(SfxNoEngine, EveryLoadFails) {
    ASSERT_EQ(sfx_engine_get(), nullptr);
    sfx s{};
    EXPECT_FALSE(sfx_create_from_resource_id(&s, 134));
    EXPECT_EQ(s.loaded, 0);
    EXPECT_FALSE(sfx_create_from_file_utf_8(&s, "/nonexistent.wav"));
    sfx_play(&s);
    sfx_set_volume(&s, 0.5f);
    sfx_destroy(&s);
    sfx_engine_deinit();  // harmless when not initialised
}

// The harness's sound server: the device opens on the server for a sound.
TEST(SfxPulse, OpensTheDefaultDevice) {
    ASSERT_NE(getenv("PULSE_SERVER"), nullptr);
    sfx_engine_init();
    ASSERT_NE(sfx_engine_get(), nullptr);
    sfx_engine_init();  // a second call does nothing
    sfx s{};
    EXPECT_TRUE(sfx_create_from_resource_id(&s, 133));
    sfx_play(&s);
    EXPECT_GE(wait_device(true, desktop_server_wait_ms()), 0);  // the harness's sound server answers
    sleep_for_ms(100);
    sfx_destroy(&s);
    sfx_engine_deinit();
    EXPECT_EQ(sfx_engine_get(), nullptr);
}
