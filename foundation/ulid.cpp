/*
 * Makes ULIDs. generate writes the millisecond UNIX time as six big-endian bytes, followed by ten
 * pseudo-random bytes. encode spells those 128 bits as 26 base32 characters. The public functions
 * pair the two and add the NUL where their buffer has room for one.
 */
#include "foundation/ulid.h"

#include <cstdlib>

#include "foundation/util.h"

namespace {

const char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

void generate(uint8_t out[16]) {
    seed_rand_once();
    const uint64_t ms = get_unix_time_ms();
    for (int i = 0; i < 6; i++) out[i] = (uint8_t)(ms >> (40 - 8 * i));
    for (int i = 6; i < 16; i++) out[i] = (uint8_t)(rand() & 0xff);
}

void encode(const uint8_t in[16], char out[26]) {
    unsigned __int128 v = 0;
    for (int i = 0; i < 16; i++) v = (v << 8) | in[i];
    // 26 characters hold 130 bits, so the first one takes only the top 3 of the 128 bits.
    out[0] = kAlphabet[(unsigned)(v >> 125)];
    for (int i = 1; i < 26; i++) out[i] = kAlphabet[(unsigned)(v >> (125 - 5 * i)) & 31];
}

}  // namespace

void ulid_str(char out[26]) {
    uint8_t bin[16];
    generate(bin);
    encode(bin, out);
}

void ulid_str_null_terminated(char out[27]) {
    ulid_str(out);
    out[26] = '\0';
}

void ulid_bin(uint8_t out[16]) {
    generate(out);
}

void ulid_bin_to_str(const uint8_t in[16], char out[27]) {
    encode(in, out);
    out[26] = '\0';
}
