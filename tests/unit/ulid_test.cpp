#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/ulid.h"
#include "foundation/util.h"

namespace {

std::string text_of(const uint8_t bin[16]) {
    char out[27];
    memset(out, '#', sizeof out);
    ulid_bin_to_str(bin, out);
    EXPECT_EQ(out[26], '\0');
    return out;
}

uint64_t time_of(const uint8_t bin[16]) {
    uint64_t t = 0;
    for (int i = 0; i < 6; i++) t = (t << 8) | bin[i];
    return t;
}

const char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

}  // namespace

TEST(Ulid, KnownTexts) {
    uint8_t zero[16] = {};
    uint8_t ones[16];
    memset(ones, 0xff, sizeof ones);
    // The example of the published format.
    const uint8_t example[16] = {0x01, 0x56, 0x3e, 0x3a, 0xb5, 0xd3, 0xd6, 0x76,
                                 0x4c, 0x61, 0xef, 0xb9, 0x93, 0x02, 0xbd, 0x5b};
    uint8_t top_bit[16] = {0x80};
    uint8_t low_bit[16] = {};
    low_bit[15] = 1;
    EXPECT_EQ(text_of(zero), std::string(26, '0'));
    EXPECT_EQ(text_of(ones), "7" + std::string(25, 'Z'));
    EXPECT_EQ(text_of(example), "01ARZ3NDEKTSV4RRFFQ69G5FAV");
    EXPECT_EQ(text_of(top_bit), "4" + std::string(25, '0'));
    EXPECT_EQ(text_of(low_bit), std::string(25, '0') + "1");
    EXPECT_EQ(time_of(example), 1469922850259u);
}

TEST(Ulid, BinaryForm) {
    seed_rand_once();
    // Time in the top 48 bits, big-endian.
    const uint64_t before = get_unix_time_ms();
    uint8_t bin[16];
    ulid_bin(bin);
    const uint64_t after = get_unix_time_ms();
    EXPECT_GE(time_of(bin), before);
    EXPECT_LE(time_of(bin), after);

    // The 80 low bits are the low bytes of ten generator calls, the first one most significant.
    srand(1234);
    ulid_bin(bin);
    srand(1234);
    for (int i = 6; i < 16; i++) EXPECT_EQ(bin[i], (uint8_t)(rand() & 0xff)) << i;
}

TEST(Ulid, TextForms) {
    char plain[27];
    memset(plain, '#', sizeof plain);
    ulid_str(plain);
    EXPECT_EQ(plain[26], '#');  // no terminator written
    char term[27];
    ulid_str_null_terminated(term);
    EXPECT_EQ(strlen(term), 26u);
    for (const char* s : {(const char*)plain, (const char*)term}) {
        EXPECT_LE(s[0], '7');
        for (int i = 0; i < 26; i++) EXPECT_NE(strchr(kAlphabet, s[i]), nullptr) << s[i];
    }

    // The generators and the conversion agree for the same value, and two ids of the same
    // millisecond share their ten time characters. Retried when a millisecond boundary falls
    // between the two.
    bool compared = false;
    for (int attempt = 0; attempt < 1000 && !compared; attempt++) {
        const uint64_t t0 = get_unix_time_ms();
        srand(99);
        uint8_t bin[16];
        ulid_bin(bin);
        srand(99);
        char text[27];
        ulid_str_null_terminated(text);
        char second[27];
        ulid_str_null_terminated(second);
        if (get_unix_time_ms() != t0) continue;
        EXPECT_EQ(text_of(bin), text);
        EXPECT_EQ(std::string(text, 10), std::string(second, 10));
        EXPECT_NE(std::string(text), std::string(second));
        compared = true;
    }
    EXPECT_TRUE(compared);
}
