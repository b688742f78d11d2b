// The shared-memory ring: capacity, the wrap at the end of the data area, whole-item reads,
// positions a faulty peer left out of range, and the shared block's name and mode.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "engine/ric.h"
#include "engine/shm_spsc.h"

namespace {

std::string unique_name() {
    static std::atomic<int> n{0};
    return "/morvane-test-ring-" + std::to_string(getpid()) + "-" + std::to_string(n++);
}

ric_record numbered(uint32_t i) { return ric_record_keyboard(i, (uint16_t)i, (uint16_t)(i >> 16), i & 1); }

bool same(const ric_record& a, const ric_record& b) { return memcmp(&a, &b, sizeof a) == 0; }

// A producer that made the block and a consumer that mapped it, as in the two processes.
struct Ring : ::testing::Test {
    std::string name = unique_name();
    shm_spsc* producer = nullptr;
    shm_spsc* consumer = nullptr;

    void SetUp() override {
        shm_spsc_args args = {name.c_str(), RIC_RING_CAPACITY};
        producer = shm_spsc_producer_create(&args);
        ASSERT_NE(producer, nullptr);
        consumer = shm_spsc_consumer_open(&args);
        ASSERT_NE(consumer, nullptr);
    }
    void TearDown() override {
        shm_spsc_unlink(producer);
        shm_spsc_producer_close(producer);
        shm_spsc_consumer_close(consumer);
    }
    int32_t* pos(size_t offset) { return reinterpret_cast<int32_t*>(static_cast<uint8_t*>(producer->shm.data) + offset); }
    uint8_t* data() { return static_cast<uint8_t*>(producer->shm.data) + SHM_SPSC_HEADER_SIZE; }
    bool write(const ric_record& r) { return shm_spsc_producer_write(producer, &r, (int32_t)sizeof r); }
    // Moves both positions to p through the ring itself.
    void move_to(int32_t p) {
        std::vector<uint8_t> bytes((size_t)p);
        ASSERT_TRUE(shm_spsc_producer_write(producer, bytes.data(), p));
        ASSERT_EQ(shm_spsc_consumer_read(consumer, bytes.data(), p, 1), p);
    }
};

TEST_F(Ring, FiveThousandRecordsFillItAndTheNextIsRefused) {
    for (uint32_t i = 0; i < 5000; i++) ASSERT_TRUE(write(numbered(i))) << i;
    EXPECT_EQ(shm_spsc_used(consumer), 120000);
    EXPECT_EQ(*pos(68), 120000);
    EXPECT_FALSE(write(numbered(5000)));
    EXPECT_FALSE(producer->corrupt);
    EXPECT_EQ(*pos(68), 120000);
    EXPECT_EQ(*pos(0), 0);

    std::vector<ric_record> got(6000);
    EXPECT_EQ(shm_spsc_consumer_read(consumer, got.data(), 6000, sizeof(ric_record)), 5000);
    for (uint32_t i = 0; i < 5000; i++) ASSERT_TRUE(same(got[i], numbered(i))) << i;
    EXPECT_EQ(shm_spsc_consumer_read(consumer, got.data(), 64, sizeof(ric_record)), 0);
}

TEST_F(Ring, RecordSplitAcrossTheEnd) {
    move_to((int32_t)RIC_RING_CAPACITY);  // one byte before the end of the data area
    ric_record r = numbered(0x00ABCDEF);
    ASSERT_TRUE(write(r));
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&r);
    EXPECT_EQ(data()[RIC_RING_CAPACITY], bytes[0]);
    EXPECT_EQ(memcmp(data(), bytes + 1, 23), 0);
    EXPECT_EQ(*pos(68), 23);
    ric_record back;
    ASSERT_EQ(shm_spsc_consumer_read(consumer, &back, 1, sizeof back), 1);
    EXPECT_TRUE(same(back, r));
    EXPECT_EQ(*pos(0), 23);

    // Many records across the end come back in order, also in reads of several at a time.
    move_to((int32_t)RIC_RING_CAPACITY - 24 * 10 - 5);
    for (uint32_t i = 0; i < 100; i++) ASSERT_TRUE(write(numbered(i)));
    std::vector<ric_record> got;
    ric_record batch[64];
    int32_t n;
    while ((n = shm_spsc_consumer_read(consumer, batch, 64, sizeof(ric_record))) > 0) got.insert(got.end(), batch, batch + n);
    ASSERT_EQ(got.size(), 100u);
    for (uint32_t i = 0; i < 100; i++) EXPECT_TRUE(same(got[i], numbered(i))) << i;
}

TEST_F(Ring, PartialItemStaysInTheRing) {
    uint8_t bytes[30];
    for (int i = 0; i < 30; i++) bytes[i] = (uint8_t)i;
    ASSERT_TRUE(shm_spsc_producer_write(producer, bytes, 30));
    uint8_t got[48] = {};
    EXPECT_EQ(shm_spsc_consumer_read(consumer, got, 2, 24), 1);
    EXPECT_EQ(memcmp(got, bytes, 24), 0);
    EXPECT_EQ(shm_spsc_used(consumer), 6);
    EXPECT_EQ(shm_spsc_consumer_read(consumer, got, 2, 24), 0);
}

TEST_F(Ring, PositionsOutOfRangeAreRefusedNotFollowed) {
    const struct {
        int32_t read_pos, write_pos;
    } cases[] = {{-1, 0}, {0, -24}, {120001, 0}, {0, 120001}, {INT32_MIN, INT32_MAX}, {0, 1 << 30}};
    for (const auto& c : cases) {
        TearDown();
        name = unique_name();
        SetUp();
        *pos(0) = c.read_pos;
        *pos(68) = c.write_pos;
        ric_record r = numbered(1), back;
        EXPECT_EQ(shm_spsc_consumer_read(consumer, &back, 1, sizeof back), -1) << c.read_pos << " " << c.write_pos;
        EXPECT_TRUE(consumer->corrupt);
        EXPECT_FALSE(write(r));
        EXPECT_TRUE(producer->corrupt);
        // Nothing was moved.
        EXPECT_EQ(*pos(0), c.read_pos);
        EXPECT_EQ(*pos(68), c.write_pos);
        // Once corrupt, always corrupt: positions put right again are not trusted.
        *pos(0) = 0;
        *pos(68) = 0;
        EXPECT_EQ(shm_spsc_consumer_read(consumer, &back, 1, sizeof back), -1);
    }
}

TEST_F(Ring, BlockIsPrivateAndMadeOnce) {
    struct stat st;
    ASSERT_EQ(stat(("/dev/shm" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ((size_t)st.st_size, RIC_RING_CAPACITY + 137u);
    shm_spsc_args args = {name.c_str(), RIC_RING_CAPACITY};
    testing::internal::CaptureStdout();
    EXPECT_EQ(shm_spsc_producer_create(&args), nullptr);  // exists already
    shm_spsc_args bigger = {name.c_str(), RIC_RING_CAPACITY + 1};
    EXPECT_EQ(shm_spsc_consumer_open(&bigger), nullptr);  // the block is too small for it
    ASSERT_EQ(chmod(("/dev/shm" + name).c_str(), 0644), 0);
    EXPECT_EQ(shm_spsc_consumer_open(&args), nullptr);    // others could open it
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("shm_open failed, code 17"), std::string::npos) << log;
    EXPECT_NE(log.find("fstat failed"), std::string::npos) << log;

    EXPECT_EQ(shm_spsc_unlink(producer), 0);
    EXPECT_NE(stat(("/dev/shm" + name).c_str(), &st), 0);
    ASSERT_TRUE(write(numbered(7)));  // the mappings outlive the name
    ric_record back;
    EXPECT_EQ(shm_spsc_consumer_read(consumer, &back, 1, sizeof back), 1);
    producer->name[0] = 0;            // TearDown's unlink has nothing left to remove
}

}  // namespace
