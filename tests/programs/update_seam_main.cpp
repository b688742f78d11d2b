// The main program for tests of updates: the same program, except that it takes where updates
// come from out of the environment and checks for one as soon as it runs. The shipped program
// has no such path: its update host and signing key are built in.
//   MORVANE_TEST_UPDATE_BASE_URL    "https://host:port" of the test's server
//   MORVANE_TEST_UPDATE_CA_FILE     PEM file of the authority that signed the server's certificate
//   MORVANE_TEST_UPDATE_PUBLIC_KEY  the signing key: x then y of the P-256 point, 128 hex digits
//   MORVANE_TEST_UPDATE_MAX_ARCHIVE_SIZE  optional: the largest archive accepted, in bytes
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/main_loop.h"
#include "app/main_state.h"
#include "app/program_main.h"
#include "app/update_checker.h"

namespace {

bool parse_key(const char* hex, uint8_t (&key)[64]) {
    if (!hex || strlen(hex) != 2 * sizeof key) return false;
    for (size_t i = 0; i < sizeof key; ++i) {
        unsigned byte = 0;
        if (sscanf(hex + 2 * i, "%2x", &byte) != 1) return false;
        key[i] = (uint8_t)byte;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    static uint8_t key[64];
    static update_source source;
    source.base_url = getenv("MORVANE_TEST_UPDATE_BASE_URL");
    source.ca_file = getenv("MORVANE_TEST_UPDATE_CA_FILE");
    if (!source.base_url || !source.ca_file || !parse_key(getenv("MORVANE_TEST_UPDATE_PUBLIC_KEY"), key)) {
        fprintf(stderr, "MORVANE_TEST_UPDATE_BASE_URL, _CA_FILE and _PUBLIC_KEY (128 hex digits) are needed\n");
        return 2;
    }
    source.public_key = key;
    if (const char* max = getenv("MORVANE_TEST_UPDATE_MAX_ARCHIVE_SIZE")) source.max_archive_size = strtoull(max, nullptr, 10);
    g_main.update_from = &source;
    // The hourly check is due at the start (the clock runs from boot, which may be less than an
    // hour ago): the last check lies an interval before the clock's zero, modulo 2^64.
    g_main.last_update_check_ms = 0 - MAIN_UPDATE_CHECK_INTERVAL_MS;
    return program_main(argc, argv);
}
