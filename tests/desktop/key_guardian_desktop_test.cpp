// The key guardian's own X connection when the X server ends while the connection is made: the
// guardian goes on without X (it still has the key device and the microphone to see to, and must
// end with the program) instead of waiting for ever. And a key the user holds when the program
// has ended: the guardian releases its copy only after the user lets go, and stops waiting when
// its display goes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/key_guardian.h"
#include "tests/support/child_processes.h"
#include "platform/x11_setup.h"

// Xlib last: it defines None, Bool, Status, True and False as macros.
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

// A display on a loopback port that passes one connection's set-up through to the harness's X
// server and then hangs up: the client has its connection data, and its next request meets a
// closed connection (inside XOpenDisplay, which makes requests before it returns).
class hang_up_after_setup {
public:
    bool start() {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        for (display_ = 40; display_ < 90; display_++) {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons((uint16_t)(6000 + display_));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (bind(listener_, (sockaddr*)&a, sizeof a) == 0 && listen(listener_, 1) == 0) return true;
        }
        return false;
    }
    // Started apart from the listening socket, after the test has forked: a process forked while
    // another of its threads runs can inherit a lock that thread held (the sanitizer's allocator
    // lock, for one) and wait on it for ever.
    void serve_in_background() { thread_ = std::thread([this] { serve(); }); }
    void close_in_child() { close(listener_); }
    std::string display() const { return "127.0.0.1:" + std::to_string(display_); }
    ~hang_up_after_setup() {
        if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) close(listener_);
    }

private:
    static bool read_all(int fd, uint8_t* p, size_t n) {
        while (n > 0) {
            ssize_t got = read(fd, p, n);
            if (got <= 0) return false;
            p += got;
            n -= (size_t)got;
        }
        return true;
    }
    // The server's reply to the set-up: an 8-byte head whose last two bytes count 4-byte units.
    static bool pass_setup_reply(int server, int client) {
        uint8_t head[8];
        if (!read_all(server, head, sizeof head)) return false;
        size_t rest = 4u * (size_t)(head[6] | (head[7] << 8));
        std::string reply((const char*)head, sizeof head);
        reply.resize(sizeof head + rest);
        if (!read_all(server, (uint8_t*)reply.data() + sizeof head, rest)) return false;
        return write(client, reply.data(), reply.size()) == (ssize_t)reply.size();
    }
    void serve() {
        pollfd p = {listener_, POLLIN, 0};
        if (poll(&p, 1, 20000) != 1) return;
        int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        const char* d = getenv("DISPLAY");
        std::string path = std::string("/tmp/.X11-unix/X") + (d && d[0] == ':' ? d + 1 : "0");
        int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un u{};
        u.sun_family = AF_UNIX;
        snprintf(u.sun_path, sizeof u.sun_path, "%s", path.c_str());
        if (connect(server, (sockaddr*)&u, sizeof u) == 0) {
            // The client's set-up request, whatever its length, then the server's whole reply.
            uint8_t buf[4096];
            pollfd c = {client, POLLIN, 0};
            if (poll(&c, 1, 5000) == 1) {
                ssize_t n = read(client, buf, sizeof buf);
                if (n > 0 && write(server, buf, (size_t)n) == n) pass_setup_reply(server, client);
            }
        }
        close(server);
        close(client);
    }
    int listener_ = -1;
    int display_ = 0;
    std::thread thread_;
};

TEST(KeyGuardianDisplay, AServerLostWhileTheConnectionIsMadeLeavesTheGuardianGoingWithoutX) {
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under tests/harness/with-desktop.sh";
    hang_up_after_setup server;
    ASSERT_TRUE(server.start());
    // In a process of its own, as the guardian is: before, its only thread stayed parked there.
    ASSERT_EQ(threads_of_this_process(), 1);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        server.close_in_child();
        setenv("DISPLAY", server.display().c_str(), 1);
        alarm(30);
        platform_x11_init(nullptr, nullptr);
        _XDisplay* dpy = key_guardian_open_display();
        _exit(dpy ? 4 : 3);
    }
    server.serve_in_background();
    int status = 0;
    ASSERT_TRUE(reap_child_within(pid, 5000, &status)) << "the guardian's display open did not come back within 5 s";
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 3) << "no display expected";
}

// The user's F8 (on the "Xvfb keyboard") and a guardian in a process of its own that holds a
// copy of it through XTest, as the program's grab does, and was told of it: the guardian takes
// it as the user's and waits. The child's exit code is 10 + the keys it released, 2 when it did
// not take F8 as the user's.
struct guardian_over_users_key {
    Display* dpy = nullptr;
    XDevice* keyboard = nullptr;
    unsigned f8 = 0;
    pid_t pid = -1;
    unsigned long child_window = 0;  // a resource of the guardian's connection

    bool start() {
        dpy = XOpenDisplay(nullptr);
        if (!dpy) return false;
        int n = 0;
        XIDeviceInfo* info = XIQueryDevice(dpy, XIAllDevices, &n);
        for (int i = 0; info && i < n; i++)
            if (strcmp(info[i].name, "Xvfb keyboard") == 0) keyboard = XOpenDevice(dpy, (XID)info[i].deviceid);
        if (info) XIFreeDeviceInfo(info);
        f8 = XKeysymToKeycode(dpy, XK_F8);
        if (!keyboard || !f8) return false;
        user_key(true);
        if (threads_of_this_process() != 1) return false;
        int fds[2];
        if (pipe(fds) != 0) return false;
        pid = fork();
        if (pid == 0) {
            close(fds[0]);
            alarm(30);
            platform_x11_init(nullptr, nullptr);
            _XDisplay* g = key_guardian_open_display();
            if (!g) _exit(3);
            XTestFakeKeyEvent(g, f8, True, CurrentTime);
            key_guardian_state state = {};
            state.keycodes[f8 / 8] = (uint8_t)(1u << (f8 % 8));
            key_guardian_state users = key_guardian_take_user_held(g, &state);
            if (!(users.keycodes[f8 / 8] & (1u << (f8 % 8))) || state.keycodes[f8 / 8]) _exit(2);
            unsigned long w = XCreateSimpleWindow(g, DefaultRootWindow(g), 0, 0, 1, 1, 0, 0, 0);
            XSync(g, False);
            if (write(fds[1], &w, sizeof w) != (ssize_t)sizeof w) _exit(4);
            _exit(10 + (int)key_guardian_release_x_when_let_go(g, &users));
        }
        close(fds[1]);
        pollfd p = {fds[0], POLLIN, 0};
        bool told = pid > 0 && poll(&p, 1, 10000) == 1 &&
                    read(fds[0], &child_window, sizeof child_window) == (ssize_t)sizeof child_window;
        close(fds[0]);
        return told;
    }
    void user_key(bool down) {
        XTestFakeDeviceKeyEvent(dpy, keyboard, f8, down, nullptr, 0, CurrentTime);
        XSync(dpy, False);
    }
    bool f8_down() {
        char keys[32];
        XQueryKeymap(dpy, keys);
        return (keys[f8 / 8] >> (f8 % 8)) & 1;
    }
    ~guardian_over_users_key() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (!dpy) return;
        if (keyboard) {
            user_key(false);
            XCloseDevice(dpy, keyboard);
        }
        XTestFakeKeyEvent(dpy, f8, False, CurrentTime);
        XCloseDisplay(dpy);
    }
};

TEST(KeyGuardianUsersKey, TheCopyOfAKeyTheUserHoldsGoesUpOnlyAfterTheUserLetsGo) {
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under tests/harness/with-desktop.sh";
    guardian_over_users_key t;
    ASSERT_TRUE(t.start());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(process_gone(t.pid)) << "the guardian did not wait for the user";
    EXPECT_TRUE(t.f8_down());
    t.user_key(false);
    int status = 0;
    ASSERT_TRUE(reap_child_within(t.pid, 5000, &status)) << "still waiting 5 s after the user let go";
    t.pid = -1;
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 11) << "one key released expected";
    EXPECT_FALSE(t.f8_down());
}

TEST(KeyGuardianUsersKey, AGuardianWaitingForTheUserEndsWhenItsDisplayGoes) {
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under tests/harness/with-desktop.sh";
    guardian_over_users_key t;
    ASSERT_TRUE(t.start());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_FALSE(process_gone(t.pid)) << "the guardian did not wait for the user";
    XKillClient(t.dpy, (XID)t.child_window);
    XSync(t.dpy, False);
    int status = 0;
    ASSERT_TRUE(reap_child_within(t.pid, 5000, &status)) << "still waiting 5 s after its display went";
    t.pid = -1;
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 10) << "nothing released expected";
    // Still the user's: the key stays down until the user lets go.
    EXPECT_TRUE(t.f8_down());
}

}  // namespace
