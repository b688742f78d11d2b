// The real program's synthetic-input X connection (the one its XTest keys go out on), as its log
// names it, and the X server dropping that connection alone, as a client kill does (`xkill -id`
// on a resource of it; a fatal protocol error on it ends it the same way).
#pragma once
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/program.h"
// Xlib after the project's headers.
#include <X11/Xlib.h>

namespace synthetic_connection {

constexpr const char* k_opened = "X connection of synthetic input opened (resource base 0x";

// How many connections the program's log names so far.
inline size_t count_named(const program::installed& p) {
    const std::string log = p.log();
    size_t n = 0;
    for (size_t at = log.find(k_opened); at != std::string::npos; at = log.find(k_opened, at + 1)) n++;
    return n;
}

// The resource base of the connection the log named last; 0 when none is named.
inline unsigned long last_named(const program::installed& p) {
    const std::string log = p.log();
    const size_t at = log.rfind(k_opened);
    return at == std::string::npos ? 0 : strtoul(log.c_str() + at + strlen(k_opened), nullptr, 16);
}

// The server drops the client of that resource base, through dpy; false when it refused (no
// such client). X errors on dpy meanwhile are counted here instead of ending the test.
inline bool kill(Display* dpy, unsigned long base) {
    static int errors = 0;
    errors = 0;
    XSync(dpy, False);
    XErrorHandler before = XSetErrorHandler([](Display*, XErrorEvent*) {
        errors++;
        return 0;
    });
    XKillClient(dpy, (XID)base);
    XSync(dpy, False);
    XSetErrorHandler(before);
    return base != 0 && errors == 0;
}

}  // namespace synthetic_connection
