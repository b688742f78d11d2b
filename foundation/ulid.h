// ULIDs: 48 bits of UNIX time in milliseconds, then 80 bits from the standard pseudo-random
// generator (seeded once per process from the clock). Binary form: 16 bytes, big-endian.
// Text form: 26 characters of Crockford base32, upper case.
#pragma once
#include <cstdint>

// A new ULID as 26 characters, without a terminator.
void ulid_str(char out[26]);
// A new ULID as 26 characters and a NUL.
void ulid_str_null_terminated(char out[27]);
// A new ULID in its 16-byte form.
void ulid_bin(uint8_t out[16]);
// The text (26 characters and a NUL) of a 16-byte ULID.
void ulid_bin_to_str(const uint8_t in[16], char out[27]);
