// The bound of a wait on a server of the harness's desktop (its X server, the window manager on
// it, its sound server): the harness's own. tests/harness/with-desktop.sh (through
// scripts/virtual-desktop.sh) ends and replaces a server that has not answered within
// MORVANE_DESKTOP_ANSWER_SECONDS (20 s unless the environment says otherwise) of its start; a
// test waits on such a server as long, not less, so that a loaded machine makes it slower, not
// failed.
#pragma once
#include <cstdlib>

inline int desktop_server_wait_ms() {
    const char* s = getenv("MORVANE_DESKTOP_ANSWER_SECONDS");
    const int seconds = s ? atoi(s) : 0;
    return (seconds > 0 ? seconds : 20) * 1000;
}
