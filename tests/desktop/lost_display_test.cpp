// The program's own users of X after the X server went away: once Xlib has met the loss, it
// answers every further request with a null buffer that Xlib's and its extensions' calls write
// through. Key output (what the engine sends on its way out, the release of the push-to-talk keys
// included) and the key state make no call on the lost connection and go on. The same when the
// server goes in one of the first XInput round trips of a connection the program sets up (the raw
// input, the grab, the key state, the key guardian's wait). And the synthetic route's connection
// dropped alone, when no new one can be made and when new ones are refused for a moment, and its
// watch when the whole display ends. Each case runs in a process of its own (a death test) on an
// X server of its own.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "engine/keys.h"
#include "platform/async_key_state.h"
#include "platform/key_guardian.h"
#include "platform/synthetic_input.h"
#include "platform/x11_setup.h"
#include "platform/xi2_grab.h"
#include "platform/xi2_input.h"
#include "tests/support/program.h"
#include "tests/support/x_cut_proxy.h"
// Xlib after the project's headers.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace {

constexpr uint32_t kF8 = 0x77, kF9 = 0x78, kF10 = 0x79;

void send(uint32_t vk, bool down) {
    keys_chord chord{&vk, 1, 0, "key"};
    if (down) keys_send_chord_down(&chord);
    else keys_send_chord_up(&chord);
}

// What the synthetic route reports in a death test's process, and how often the program is told
// of a lost display.
std::atomic<int> g_told{0};
std::mutex g_lines_lock;
std::string g_lines;

void keep_line(const char* text) {
    std::lock_guard<std::mutex> l(g_lines_lock);
    g_lines += std::string(text) + "\n";
}

std::string reported() {
    std::lock_guard<std::mutex> l(g_lines_lock);
    return g_lines;
}

size_t times_reported(const std::string& what) {
    const std::string lines = reported();
    size_t n = 0;
    for (size_t at = lines.find(what); at != std::string::npos; at = lines.find(what, at + 1)) n++;
    return n;
}

// The resource base of the synthetic connection reported last; 0 when none.
unsigned long last_resource_base() {
    const std::string lines = reported();
    const char* mark = "resource base 0x";
    const size_t at = lines.rfind(mark);
    return at == std::string::npos ? 0 : strtoul(lines.c_str() + at + strlen(mark), nullptr, 16);
}

[[noreturn]] void fail(int code, const char* what) {
    fprintf(stderr, "%s; told %d times; reported:\n%s", what, g_told.load(), reported().c_str());
    _exit(code);
}

// In the death test's process: X set up as the program does it, with DISPLAY naming `display`.
void start_x_on(const std::string& display) {
    setenv("DISPLAY", display.c_str(), 1);
    alarm(60);
    if (!platform_x11_init(nullptr, [] { g_told++; })) _exit(2);
}

bool synthetic_input_start() { return synthetic_input_init(keep_line); }

bool key_down(Display* dpy, unsigned keycode) {
    char keys[32];
    XQueryKeymap(dpy, keys);
    return ((keys[keycode / 8] >> (keycode % 8)) & 1) != 0;
}

void start_on(const program::own_display& x) { start_x_on(x.display); }

// F8 held through the synthetic route when the server ends; then the release of what is held,
// the release of a key never pressed (the engine's release of the push-to-talk keys on its way
// out sends it in plain push-to-talk), a new press and the end of key output.
void key_output_after_the_loss(program::own_display& x) {
    start_on(x);
    keys_init();
    send(kF8, true);
    if (synthetic_input_pending_own() == 0) _exit(3);  // the press went out
    x.end();
    send(kF8, false);
    send(kF9, false);
    send(kF10, true);
    send(kF10, false);
    keys_deinit();
    synthetic_input_deinit();
    _exit(0);
}

// Through `plain`, the server drops the synthetic connection reported last, then waits (bounded)
// for the synthetic route to report a new one or for the loss to be told; false when the server
// refused the drop.
bool drop_synthetic_connection(Display* plain) {
    const size_t opened = times_reported("opened");
    const unsigned long base = last_resource_base();
    if (base == 0) return false;
    XKillClient(plain, (XID)base);
    XSync(plain, False);
    for (int i = 0; i < 250 && times_reported("opened") == opened && g_told.load() == 0; i++) usleep(20000);
    return true;
}

// The server drops the synthetic route's connection alone while it holds F8, and no new one can
// be made (DISPLAY names no server by then): the loss is told once, as for a lost display; F8
// stays down at the server, nothing more is sent, and the key guardian, still told of F8,
// releases it at the end.
void synthetic_connection_not_made_again(program::own_display& x) {
    start_x_on(x.display);
    if (key_guardian_start(MORVANE_PROGRAM) != 0) _exit(3);
    Display* plain = XOpenDisplay(nullptr);
    if (!plain || !synthetic_input_start()) _exit(4);
    const unsigned f8 = XKeysymToKeycode(plain, XK_F8);
    synthetic_input press{SYNTHETIC_INPUT_KEY, (uint16_t)kF8, false, false};
    if (synthetic_input_send(&press, 1) != 1 || !key_down(plain, f8)) _exit(5);
    setenv("DISPLAY", ":65530", 1);  // no server takes it
    drop_synthetic_connection(plain);
    if (g_told.load() != 1) fail(6, "the loss was not told once");
    if (!key_down(plain, f8)) fail(7, "F8 went up with the lost connection");
    synthetic_input release = press;
    release.up = true;
    if (synthetic_input_send(&release, 1) != 0) fail(8, "sent after the loss");
    if (times_reported("lost (1 keys held through it)") == 0) fail(9, "the loss was not reported");
    if (times_reported("resource base") != 1) fail(10, "a second connection");
    synthetic_input_deinit();
    key_guardian_stop(5000);
    for (int i = 0; i < 100 && key_down(plain, f8); i++) usleep(20000);
    if (key_down(plain, f8)) fail(11, "the guardian did not release F8");
    XCloseDisplay(plain);
    _exit(g_told.load() == 1 ? 0 : 12);
}

// The server drops the synthetic route's connection alone while it holds F8, and for a moment
// takes no new client (as at its client limit) while the engine tries to press every 5 ms: the
// tries to make the connection again are spread out, one after the moment makes it, and F8's
// release goes out through it. Nothing counts as a lost display.
void synthetic_connection_refused_for_a_moment(program::own_display& x) {
    program::x_cut_proxy proxy(x.display, -1);  // cuts nothing
    if (proxy.display().empty()) _exit(2);
    start_x_on(proxy.display());
    Display* plain = XOpenDisplay(x.display.c_str());
    if (!plain || !synthetic_input_start()) _exit(3);
    const unsigned f8 = XKeysymToKeycode(plain, XK_F8);
    synthetic_input press{SYNTHETIC_INPUT_KEY, (uint16_t)kF8, false, false};
    if (synthetic_input_send(&press, 1) != 1 || !key_down(plain, f8)) _exit(4);
    proxy.refuse(true);
    std::atomic<bool> pressed{false};
    const unsigned long base = last_resource_base();
    XKillClient(plain, (XID)base);
    XSync(plain, False);
    std::thread engine([&] {
        for (int i = 0; i < 1000 && !pressed && g_told.load() == 0; i++) {
            pressed = synthetic_input_send(&press, 1) == 1;
            usleep(5000);
        }
    });
    usleep(100000);
    proxy.refuse(false);
    engine.join();
    if (proxy.refused() == 0) fail(5, "no try came while new clients were refused");
    if (g_told.load() != 0) fail(6, "counted as a lost display");
    if (times_reported("lost (1 keys held through it)") != 1) fail(7, "the loss was not reported once");
    if (times_reported("opened") != 2) fail(8, "not one new connection");
    synthetic_input release = press;
    release.up = true;
    if (synthetic_input_send(&release, 1) != 1 || key_down(plain, f8)) fail(9, "F8 not released");
    synthetic_input_deinit();
    XCloseDisplay(plain);
    _exit(0);
}

// The whole display ends, not only the synthetic route's connection: another connection of the
// program (the hook thread's, say) meets the loss and the program is told. The synthetic route
// takes that for what it is: it reports no loss of its own connection and no failure to make a
// new one.
void synthetic_input_when_the_display_ends(program::own_display& x) {
    start_on(x);
    Display* other = platform_x11_open_display(nullptr);
    if (!other || !synthetic_input_start()) _exit(3);
    std::thread reader([other] {
        while (!platform_x11_server_gone(other)) {
            pollfd p = {ConnectionNumber(other), POLLIN | POLLRDHUP, 0};
            poll(&p, 1, 1000);
        }
    });
    x.end();
    reader.join();
    if (g_told.load() != 1) fail(4, "the loss was not told once");
    usleep(1000000);  // longer than the tries to make a new connection would take
    synthetic_input_deinit();
    if (times_reported("X connection of synthetic input lost") != 0) fail(5, "its connection reported lost");
    if (times_reported("no new X connection") != 0) fail(6, "a new connection reported missing");
    if (times_reported("opened") != 1) fail(7, "a new connection made");
    _exit(g_told.load() == 1 ? 0 : 8);
}

// The key state read from the server, before and after the loss: nothing is down on a server
// that has gone.
void key_state_after_the_loss(program::own_display& x) {
    start_on(x);
    if (async_key_state_is_down(kF8)) _exit(3);
    x.end();
    for (int i = 0; i < 3; i++)
        if (async_key_state_is_down(kF8) || async_key_state_is_down(0x04)) _exit(4);
    async_key_state_deinit();
    _exit(0);
}

// The program's connections that use XInput, each set up (and used as it would be at once) on
// `display`; each must go on without a crash when its server is gone, and tell so.
struct xinput_user {
    const char* name;
    bool (*set_up_on)(const char* display);  // true: it came up all the same (a failure)
};
const xinput_user kXinputUsers[] = {
    {"raw input",
     [](const char* display) {
         int error = 0;
         xi2_input* in = xi2_input_open(display, &error);
         xi2_input_close(in);
         return in != nullptr;
     }},
    {"grab",
     [](const char* display) {
         xi2_grab_options options{display, nullptr, nullptr};
         int error = 0;
         xi2_grab* g = xi2_grab_start(&options, &error);
         xi2_grab_stop(g);
         return g != nullptr;
     }},
    {"key state",
     [](const char* display) {
         setenv("DISPLAY", display, 1);
         bool down = async_key_state_is_down(kF8);
         async_key_state_deinit();
         return down;
     }},
    {"guardian's wait for a let-go",
     [](const char* display) {
         Display* dpy = platform_x11_open_display(display);
         if (!dpy) return false;
         key_guardian_state held{};
         held.keycodes[74 / 8] = 1 << (74 % 8);  // F8 on the server's own keyboard map
         key_guardian_release_x_when_let_go(dpy, &held);
         return !platform_x11_display_lost(dpy);
     }},
};

// In the death test's process: the user set up through a proxy of the display that ends the
// connection at its XInput request number `nth`. A loaded server now and then refuses a new
// connection outright; then the set-up never came to that request, and it is tried again.
void xinput_set_up_meets_the_end(program::own_display& x, const xinput_user& user, int nth) {
    start_on(x);
    auto leave = [&](int code) {
        x.end();  // its server holds the death test's pipe too
        _exit(code);
    };
    Display* plain = XOpenDisplay(x.display.c_str());
    int opcode = 0, event = 0, error = 0;
    if (!plain || !XQueryExtension(plain, "XInputExtension", &opcode, &event, &error)) leave(2);
    XCloseDisplay(plain);
    for (int attempt = 0; attempt < 10; attempt++) {
        program::x_cut_proxy proxy(x.display, opcode, nth);
        if (proxy.display().empty()) leave(3);
        if (user.set_up_on(proxy.display().c_str())) leave(4);
        if (proxy.cuts() > 0) leave(0);
    }
    leave(5);  // it never came to that request
}

class LostDisplay : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
    program::own_display x;
};

}  // namespace

TEST_F(LostDisplay, key_output_makes_no_call_on_the_lost_connection) {
    EXPECT_EXIT(key_output_after_the_loss(x), testing::ExitedWithCode(0), "");
}

TEST_F(LostDisplay, a_synthetic_connection_not_made_again_counts_as_a_lost_display) {
    EXPECT_EXIT(synthetic_connection_not_made_again(x), testing::ExitedWithCode(0), "");
}

TEST_F(LostDisplay, a_synthetic_connection_refused_for_a_moment_is_made_again) {
    EXPECT_EXIT(synthetic_connection_refused_for_a_moment(x), testing::ExitedWithCode(0), "");
}

TEST_F(LostDisplay, synthetic_input_takes_the_end_of_the_display_for_no_loss_of_its_own) {
    EXPECT_EXIT(synthetic_input_when_the_display_ends(x), testing::ExitedWithCode(0), "");
}

TEST_F(LostDisplay, the_key_state_makes_no_call_on_the_lost_connection) {
    EXPECT_EXIT(key_state_after_the_loss(x), testing::ExitedWithCode(0), "");
}

// The server goes in each of a connection's first three XInput round trips in turn (the first
// is the library's own version request at its first call).
TEST_F(LostDisplay, a_server_gone_in_an_xinput_set_up_leaves_the_connection_unused) {
    for (const xinput_user& user : kXinputUsers)
        for (int nth = 1; nth <= 3; nth++) {
            SCOPED_TRACE(std::string(user.name) + ", request " + std::to_string(nth));
            EXPECT_EXIT(xinput_set_up_meets_the_end(x, user, nth), testing::ExitedWithCode(0), "");
        }
}
