// The real program on the test desktop: its greeting on a fresh settings file, the single
// instance, --new-instance, an orderly end by request_quit and by SIGTERM (settings written,
// no child left), no child left after SIGKILL, a non-loopback address, a broken client stream
// and another program on the address.
#include <gtest/gtest.h>

#include <signal.h>

#include "tests/support/program.h"

using namespace program;

namespace {

// Connects and reads the greeting; its is_first_start through *first_start.
void expect_greeting(ipc_peer& peer, const std::string& addr, bool first_start) {
    ASSERT_TRUE(peer.connect(addr));
    morvane_ipc_message_t msg;
    ASSERT_TRUE(peer.next(&msg));
    EXPECT_EQ(msg.which_message, MORVANE_IPC_MESSAGE_SERVER_HELLO_TAG);
    EXPECT_EQ(msg.message.server_hello.ipc_version, IPC_VERSION);
    EXPECT_EQ(msg.message.server_hello.app_version, IPC_APP_VERSION);
    EXPECT_EQ(msg.message.server_hello.is_first_start, first_start);
    ipc_message_release(&msg);
}

// The program's children: the raw-input child (the same program file) and a program of the
// autostart folder, which notes its pid in `pid_file`. Returns that pid.
pid_t expect_children(const installed& p, const fs::path& pid_file) {
    EXPECT_TRUE(wait_for([&] { return processes_in(p.dir.path).size() >= 2; })) << "no raw-input child";
    EXPECT_TRUE(wait_for([&] { return fs::exists(pid_file); })) << "no autostart child";
    return (pid_t)atoi(read_file(pid_file).c_str());
}

bool gone(pid_t pid) { return pid > 0 && kill(pid, 0) != 0; }

// Nothing the program started is left.
void expect_no_children(const installed& p, pid_t autostarted) {
    EXPECT_TRUE(wait_for([&] { return processes_in(p.dir.path).empty(); }, 5000));
    EXPECT_TRUE(wait_for([&] { return gone(autostarted); }, 5000)) << "autostart child " << autostarted;
}

}  // namespace

TEST(main_program, greets_and_ends_in_order_on_request_quit_and_on_sigterm) {
    installed p(MORVANE_PROGRAM);
    struct end_case {
        const char* how;
        bool first_start;
        uint64_t launches_after;
    } const cases[] = {{"request_quit", true, 1}, {"SIGTERM", false, 2}};
    fs::path pid_file = p.add_autostart_sleeper();
    for (const end_case& c : cases) {
        SCOPED_TRACE(c.how);
        fs::remove(pid_file);
        run r(p);
        ipc_peer peer;
        expect_greeting(peer, p.ipc_addr, c.first_start);
        pid_t autostarted = expect_children(p, pid_file);
        if (std::string(c.how) == "SIGTERM") kill(r.pid, SIGTERM);
        else peer.send_member(MORVANE_IPC_MESSAGE_REQUEST_QUIT_TAG);
        ASSERT_TRUE(r.wait_end()) << r.out();
        EXPECT_EQ(r.exit_code, 0) << r.out();
        expect_no_children(p, autostarted);
        settings_ptr saved = read_settings(p.settings_path());
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->stats.launch_count, c.launches_after);
        EXPECT_EQ(saved->client_id.size, 16u);
        EXPECT_STREQ(saved->ipc_addr, p.ipc_addr.c_str());
    }
}

TEST(main_program, second_start_shows_the_first_and_ends_before_its_log) {
    installed first(MORVANE_PROGRAM);
    run r1(first);
    ipc_peer peer;
    expect_greeting(peer, first.ipc_addr, true);

    // The second copy lies in another folder, with the same address.
    installed second(MORVANE_PROGRAM, first.ipc_addr);
    {
        run r2(second);
        ASSERT_TRUE(r2.wait_end()) << r2.out();
        EXPECT_EQ(r2.exit_code, 0) << r2.out();
        EXPECT_FALSE(fs::exists(second.log_path()));
    }
    EXPECT_TRUE(first.wait_log("client connected"));

    // With --new-instance it runs all the same, without the endpoint.
    {
        run r2(second, {"--new-instance"});
        ASSERT_TRUE(second.wait_log("WARN: zmq_bind failed (zmq_ipc_socket)")) << r2.out();
        ASSERT_TRUE(second.wait_log("started"));
        kill(r2.pid, SIGTERM);
        ASSERT_TRUE(r2.wait_end());
        EXPECT_EQ(r2.exit_code, 0) << r2.out();
    }
    kill(r1.pid, SIGTERM);
    ASSERT_TRUE(r1.wait_end());
    EXPECT_EQ(r1.exit_code, 0);
}

TEST(main_program, sigkill_leaves_no_process_behind) {
    installed p(MORVANE_PROGRAM);
    fs::path pid_file = p.add_autostart_sleeper();
    run r(p);
    ipc_peer peer;
    expect_greeting(peer, p.ipc_addr, true);
    pid_t autostarted = expect_children(p, pid_file);
    kill(r.pid, SIGKILL);
    ASSERT_TRUE(r.wait_end());
    expect_no_children(p, autostarted);
}

TEST(main_program, a_non_loopback_address_opens_no_endpoint) {
    int port = 0;
    free_loopback_addr(&port);
    installed p(MORVANE_PROGRAM, "tcp://0.0.0.0:" + std::to_string(port));
    run r(p);
    ASSERT_TRUE(p.wait_log("started")) << r.out();
    EXPECT_NE(p.log().find("is not a loopback address"), std::string::npos);
    EXPECT_EQ(tcp::client("127.0.0.1", port).fd, -1);
    kill(r.pid, SIGTERM);
    ASSERT_TRUE(r.wait_end());
    EXPECT_EQ(r.exit_code, 0);
}

TEST(main_program, a_broken_stream_closes_only_its_connection) {
    installed p(MORVANE_PROGRAM);
    run r(p);
    ipc_peer bad, good;
    expect_greeting(bad, p.ipc_addr, true);
    expect_greeting(good, p.ipc_addr, true);
    bad.conn->write({0xFF, 0xFF, 0xFF, 0xFF, 0x0F});  // announces a 4 GiB message
    EXPECT_TRUE(tcp::closed_within(bad.conn->fd, WAIT_MS));
    EXPECT_TRUE(p.wait_log("closing the connection"));
    good.send_member(MORVANE_IPC_MESSAGE_REQUEST_QUIT_TAG);
    ASSERT_TRUE(r.wait_end());
    EXPECT_EQ(r.exit_code, 0);
    // The closed connection left no client behind.
    std::string log = p.log();
    size_t connected = 0;
    for (size_t at = log.find("client connected"); at != std::string::npos; at = log.find("client connected", at + 1))
        connected++;
    EXPECT_EQ(connected, 2u) << log;
}

TEST(main_program, another_program_on_the_address_is_named) {
    tcp::listener other;
    std::string addr = "tcp://127.0.0.1:" + std::to_string(other.port);
    std::thread taker([&] {
        int fd = other.accept_one(WAIT_MS);
        if (fd < 0) return;
        tcp::closed_within(fd, WAIT_MS);
        close(fd);
    });
    installed p(MORVANE_PROGRAM, addr);
    run r(p);
    ASSERT_TRUE(r.wait_end());
    taker.join();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out().find("Another program is listening on the IPC address " + addr), std::string::npos) << r.out();
    EXPECT_NE(p.log().find("Another program is listening"), std::string::npos);
}

TEST(main_program, a_lost_display_ends_it_in_order) {
    // An X server of the test's own, so that losing it troubles no other test.
    temp_dir x("morvane-xvfb-");
    fs::path display_file = x.path / "display";
    std::string cmd = "exec Xvfb -displayfd 3 -screen 0 640x480x24 -nolisten tcp 3>" + display_file.string() +
                      " >/dev/null 2>&1";
    const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
    pid_t xvfb = 0;
    ASSERT_EQ(posix_spawn(&xvfb, "/bin/sh", nullptr, nullptr, const_cast<char* const*>(argv), environ), 0);
    ASSERT_TRUE(wait_for([&] { return read_file(display_file).find('\n') != std::string::npos; }));
    std::string display = ":" + read_file(display_file).substr(0, read_file(display_file).find('\n'));

    installed p(MORVANE_PROGRAM);
    std::string saved_display = getenv("DISPLAY");
    setenv("DISPLAY", display.c_str(), 1);
    run r(p);
    setenv("DISPLAY", saved_display.c_str(), 1);
    ipc_peer peer;
    expect_greeting(peer, p.ipc_addr, true);
    // The settings window is up (its drawing too) and has heard main.
    ASSERT_TRUE(p.wait_log("server_hello (is_first_start: 1)")) << p.log();
    kill(xvfb, SIGTERM);
    waitpid(xvfb, nullptr, 0);
    ASSERT_TRUE(r.wait_end()) << r.out();
    EXPECT_EQ(r.exit_code, 0) << r.out();
    EXPECT_NE(p.log().find("connection to the X server " + display + " lost"), std::string::npos);
    settings_ptr saved = read_settings(p.settings_path());
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->stats.launch_count, 1u);
}

TEST(main_program, request_restart_starts_it_again_with_its_options) {
    installed p(MORVANE_PROGRAM);
    std::string other_settings = (p.dir.path / "other.settings.bin").string();
    write_settings(other_settings, p.ipc_addr);
    run r(p, {"--settings-file", other_settings, "--minimized"});
    {
        ipc_peer peer;
        expect_greeting(peer, p.ipc_addr, true);
        morvane_ipc_message_t restart = MORVANE_IPC_MESSAGE_INIT_ZERO;
        restart.which_message = MORVANE_IPC_MESSAGE_REQUEST_RESTART_TAG;
        peer.send(restart);
        ASSERT_TRUE(r.wait_end());
        EXPECT_EQ(r.exit_code, 0) << r.out();
    }
    // The new instance, detached from the first, answers on the same address with the same
    // settings file (its launch is the second one).
    ipc_peer peer;
    expect_greeting(peer, p.ipc_addr, false);
    std::string cmdline;
    for (pid_t pid : processes_in(p.dir.path)) {
        std::string c = read_file("/proc/" + std::to_string(pid) + "/cmdline");
        if (c.find("--ric") == std::string::npos) cmdline = c;  // not the raw-input child
    }
    EXPECT_NE(cmdline.find(other_settings), std::string::npos) << cmdline;
    EXPECT_EQ(cmdline.find("--minimized"), std::string::npos);
    peer.send_member(MORVANE_IPC_MESSAGE_REQUEST_QUIT_TAG);
    bool ended = wait_for([&] { return processes_in(p.dir.path).empty(); });
    for (pid_t pid : processes_in(p.dir.path)) kill(pid, SIGKILL);
    EXPECT_TRUE(ended);
    EXPECT_EQ(read_settings(other_settings)->stats.launch_count, 2u);
}
