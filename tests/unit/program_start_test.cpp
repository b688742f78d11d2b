// The first steps every executable of the program shares.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "engine/program_start.h"

namespace {

void no_quit() {}

// In a child process: a write to a connection whose peer has gone, after the shared start.
void write_to_a_gone_peer() {
    char name[] = "Morvane";
    char* argv[] = {name, nullptr};
    program_start_common(1, argv, no_quit);
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) _exit(2);
    close(pair[1]);
    ssize_t n = write(pair[0], "x", 1);
    _exit(n < 0 && errno == EPIPE ? 0 : 3);
}

}  // namespace

// An X server that ends while a thread writes to it (its connection's writes are plain writes)
// must not end the program before its shutdown: the write fails where it is made.
TEST(program_start, a_write_to_a_connection_whose_peer_went_away_fails_instead_of_ending_the_process) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(write_to_a_gone_peer(), testing::ExitedWithCode(0), "");
}
