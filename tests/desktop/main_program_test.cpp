// The real program on the test desktop: its greeting on a fresh settings file, the single
// instance, --new-instance, an orderly end by request_quit and by SIGTERM (settings written,
// no child left), no child left after SIGKILL, a broken client stream,
// another program on the address, and a client's push-to-talk pressing the group's key in the
// focused window.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <set>
#include <thread>

#include "foundation/hotkey_v3.h"
#include "foundation/morvane_pb.h"
#include "core/strxcpy.h"
#include "platform/key_guardian.h"
#include "tests/support/ipc_messages.h"
#include "tests/support/own_network.h"
#include "tests/support/program.h"
#include "tests/support/run_command.h"
// Xlib after the project's headers.
#include "tests/support/test_window.h"
#include <X11/keysym.h>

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
    // The program, its raw-input child and its key guardian.
    EXPECT_TRUE(wait_for([&] { return processes_in(p.dir.path).size() >= 3; })) << "no raw-input child";
    EXPECT_TRUE(wait_for([&] { return fs::exists(pid_file); })) << "no autostart child";
    return (pid_t)atoi(read_file(pid_file).c_str());
}

void send_hello(ipc_peer& peer, const char* tag = "test") {
    morvane_ipc_message_t hello = MORVANE_IPC_MESSAGE_INIT_ZERO;
    hello.which_message = MORVANE_IPC_MESSAGE_CLIENT_HELLO_TAG;
    hello.message.client_hello.ipc_version = IPC_VERSION;
    hello.message.client_hello.ipc_tag = const_cast<char*>(tag);
    peer.send(hello);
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
        if (std::string(c.how) == "SIGTERM") {
            kill(r.pid, SIGTERM);
        } else {
            morvane_ipc_message_t hello = MORVANE_IPC_MESSAGE_INIT_ZERO;
            hello.which_message = MORVANE_IPC_MESSAGE_CLIENT_HELLO_TAG;
            hello.message.client_hello.ipc_version = IPC_VERSION;
            // A tag is the client's own text: its line feed must not start a log line of its own.
            hello.message.client_hello.ipc_tag = const_cast<char*>("quitting-tool\n2026-01-01T00:00:00 forged line");
            peer.send(hello);
            peer.send_member(MORVANE_IPC_MESSAGE_REQUEST_QUIT_TAG);
        }
        ASSERT_TRUE(r.wait_end()) << r.out();
        EXPECT_EQ(r.exit_code, 0) << r.out() << p.log();
        // The log tells why the program ended, and holds what the settings load said before
        // the log opened.
        const std::string log = p.log();
        if (std::string(c.how) != "SIGTERM") {
            EXPECT_NE(log.find("request_quit from client 0x"), std::string::npos) << log;
        }
        EXPECT_EQ(log.find("(tag \"quitting-tool\\x0a2026-01-01T00:00:00 forged line\")") != std::string::npos,
                  std::string(c.how) != "SIGTERM")
            << log;
        EXPECT_EQ(log.find("\n2026-01-01T00:00:00 forged line"), std::string::npos) << log;
        EXPECT_NE(log.find("v3 parse ok"), std::string::npos) << log;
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
    // It says that Morvane already runs, and where.
    const std::string where = std::string("Morvane already runs on display ") + getenv("DISPLAY") + " (pid " +
                              std::to_string(r1.pid) + ", IPC endpoint " + first.ipc_addr + ")";
    {
        run r2(second);
        ASSERT_TRUE(r2.wait_end()) << r2.out();
        EXPECT_EQ(r2.exit_code, 0) << r2.out();
        EXPECT_FALSE(fs::exists(second.log_path()));
        EXPECT_NE(r2.out().find(where), std::string::npos) << r2.out();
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

// --check-running (what make run asks before it starts a desktop): with an instance at the
// settings' address it says where that one runs and ends with 0, else it ends with 3 without a
// word; either way it starts nothing and writes no file (no log, no settings, no backup).
TEST(main_program, check_running_tells_where_it_runs_and_writes_nothing) {
    installed first(MORVANE_PROGRAM);
    installed second(MORVANE_PROGRAM, first.ipc_addr);
    const std::string settings_before = read_file(second.settings_path());
    auto files_of_second = [&] {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(second.dir.path)) names.insert(e.path().filename());
        return names;
    };
    const std::set<std::string> files_before = files_of_second();
    {
        run check(second, {"--check-running"});
        ASSERT_TRUE(check.wait_end()) << check.out();
        EXPECT_EQ(check.exit_code, 3) << check.out();
        EXPECT_EQ(check.out(), "");
    }
    run r1(first);
    ipc_peer peer;
    expect_greeting(peer, first.ipc_addr, true);
    {
        run check(second, {"--check-running"}, "check");
        ASSERT_TRUE(check.wait_end()) << check.out();
        EXPECT_EQ(check.exit_code, 0) << check.out();
        EXPECT_NE(check.out().find("Morvane already runs on display " + std::string(getenv("DISPLAY")) + " (pid " +
                                   std::to_string(r1.pid) + ", IPC endpoint " + first.ipc_addr + ")"),
                  std::string::npos)
            << check.out();
    }
    std::set<std::string> files_after = files_of_second();
    files_after.erase("output.txt");
    files_after.erase("check.txt");
    EXPECT_EQ(files_after, files_before);
    EXPECT_EQ(read_file(second.settings_path()), settings_before);
    kill(r1.pid, SIGTERM);
    ASSERT_TRUE(r1.wait_end());
    EXPECT_EQ(r1.exit_code, 0);
}

// Names of the process's threads, the main thread's (its id is the process's) first.
std::vector<std::string> thread_names(pid_t pid) {
    std::vector<std::string> names{""};
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::string name = read_file(task.path() / "comm");
        while (!name.empty() && name.back() == '\n') name.pop_back();
        if (task.path().filename() == std::to_string(pid)) names[0] = name;
        else names.push_back(name);
    }
    return names;
}

// Each thread of the program says what it is (top -H, debuggers, crash reports): only the main
// thread carries the program's name.
TEST(main_program, its_threads_are_named_by_what_they_do) {
    installed p(MORVANE_PROGRAM);
    run r(p);
    ipc_peer peer;
    expect_greeting(peer, p.ipc_addr, true);
    std::vector<std::string> names;
    auto has = [&](const char* name) { return std::find(names.begin(), names.end(), name) != names.end(); };
    // The window's and the sound's threads start a moment after the greeting.
    EXPECT_TRUE(wait_for([&] {
        names = thread_names(r.pid);
        return has("engine") && has("hooks") && has("grab") && has("log") && has("devices") && has("window");
    })) << testing::PrintToString(names);
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names[0], "Morvane");
    EXPECT_EQ(std::count(names.begin(), names.end(), "Morvane"), 1) << testing::PrintToString(names);
    kill(r.pid, SIGTERM);
    ASSERT_TRUE(r.wait_end());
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

// A client that says it is the overlay, while no overlay was started: it is no child of the
// program, so it stays an ordinary client (served, not closed), and the log says so.
TEST(main_program, a_stray_child_hello_leaves_the_client_alone) {
    installed p(MORVANE_PROGRAM);
    run r(p);
    ipc_peer peer;
    expect_greeting(peer, p.ipc_addr, true);
    peer.send_member(MORVANE_IPC_MESSAGE_CHILD_HELLO_TAG);
    ASSERT_TRUE(p.wait_log("which is no overlay this program started")) << p.log();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // several loop turns
    peer.send_member(MORVANE_IPC_MESSAGE_REQUEST_IDLE_TIMES_TAG);
    morvane_ipc_message_t msg;
    EXPECT_TRUE(next_of(peer, MORVANE_IPC_MESSAGE_IDLE_TIMES_TAG, &msg)) << p.log();
    ipc_message_release(&msg);
    EXPECT_EQ(p.log().find("closing the connection"), std::string::npos) << p.log();
    kill(r.pid, SIGTERM);
    ASSERT_TRUE(r.wait_end());
    EXPECT_EQ(r.exit_code, 0);
}

namespace {

constexpr const char* kNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";

// A shell line that writes `bytes` to the address's port as one client and prints how many
// bytes came back before the connection closed (or within 3 s).
std::string client_line(const std::string& addr, const ipc_buffer& bytes) {
    std::string escaped;
    char hex[8];
    for (size_t i = 0; i < bytes.size; i++) {
        snprintf(hex, sizeof hex, "\\%03o", bytes.data[i]);
        escaped += hex;
    }
    std::string port = addr.substr(addr.rfind(':') + 1);
    return "bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + port + " || exit 2; printf \"" + escaped +
           "\" >&3; timeout 3 cat <&3 | wc -c'";
}

}  // namespace

// Another user of the machine shares loopback: their client is refused (one log line, nothing
// sent to it, its request not done), and their program's start names the address it found taken
// by another user and the setting to change, without asking this program anything.
TEST(main_program, another_users_clients_and_program_are_refused) {
    if (geteuid() != 0) GTEST_SKIP() << "runs a client as another user (needs root for setpriv)";
    installed p(MORVANE_PROGRAM);
    run r(p);
    ipc_peer own;
    expect_greeting(own, p.ipc_addr, true);

    ipc_buffer quit = {};
    const morvane_ipc_message_t quit_msg = ipc_member(MORVANE_IPC_MESSAGE_REQUEST_QUIT_TAG);
    ASSERT_TRUE(ipc_message_encode(&quit_msg, &quit, nullptr));
    int status = 0;
    const std::string got = run_command(kNobody + client_line(p.ipc_addr, quit), &status);
    ipc_buffer_free(&quit);
    EXPECT_EQ(status, 0) << got;
    EXPECT_EQ(std::atoi(got.c_str()), 0) << "bytes sent to another user's client: " << got;
    EXPECT_TRUE(p.wait_log("refused a connection of user 65534")) << p.log();
    EXPECT_FALSE(r.wait_end(1000)) << "another user's request_quit ended it";
    // This user's clients are served as before.
    own.send_member(MORVANE_IPC_MESSAGE_REQUEST_IDLE_TIMES_TAG);
    morvane_ipc_message_t msg;
    EXPECT_TRUE(next_of(own, MORVANE_IPC_MESSAGE_IDLE_TIMES_TAG, &msg));
    ipc_message_release(&msg);

    // The other user's program on the same address.
    installed theirs(MORVANE_PROGRAM, p.ipc_addr);
    fs::permissions(theirs.dir.path, fs::perms::all);
    ASSERT_EQ(chown(theirs.settings_path().c_str(), 65534, 65534), 0);
    const std::string said = run_command("cd " + theirs.dir.path.string() + " && MORVANE_NO_MESSAGE_BOX=1 timeout 60 " +
                                             kNobody + theirs.exe.string() + " 2>&1; echo \"exit $?\"",
                                         &status);
    EXPECT_NE(said.find("A program of another user (uid 0) is listening on the IPC address " + p.ipc_addr + ","),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("set ipc_addr in the settings file"), std::string::npos) << said;
    EXPECT_NE(said.find("exit 1"), std::string::npos) << said;
    EXPECT_NE(theirs.log().find("A program of another user (uid 0)"), std::string::npos) << theirs.log();
    kill(r.pid, SIGTERM);
    ASSERT_TRUE(r.wait_end());
    EXPECT_EQ(r.exit_code, 0);
}


TEST(main_program, a_lost_display_ends_it_in_order) {
    own_display x;
    installed p(MORVANE_PROGRAM);
    std::unique_ptr<run> r = run_on(p, x);
    ipc_peer peer;
    expect_greeting(peer, p.ipc_addr, true);
    // The settings window is up (its drawing too) and has heard main.
    ASSERT_TRUE(p.wait_log("server_hello (is_first_start: 1)")) << p.log();
    x.end();
    expect_ended_after_display_loss(p, *r, x, 0);
}

// The display goes away while the program still starts (its greeting is the first sign of it,
// the settings window is being set up then): it ends in order all the same, every time.
TEST(main_program, a_display_lost_during_the_start_ends_it_in_order) {
    installed p(MORVANE_PROGRAM);
    for (uint64_t run_no = 0; run_no < 5; run_no++) {
        SCOPED_TRACE(run_no);
        own_display x;
        std::unique_ptr<run> r = run_on(p, x);
        ipc_peer peer;
        expect_greeting(peer, p.ipc_addr, run_no == 0);
        x.end();
        expect_ended_after_display_loss(p, *r, x, run_no);
        if (HasFailure()) break;
    }
}

// A quit right after the greeting, while the settings window is still being set up (the event
// library's video start and the window's creation) and the engine applies its first settings: the
// program ends in order every time (exit code 0, the settings saved, no child left). Without the
// default sounds, so that the quit comes while the window is still being set up.
TEST(main_program, a_quit_right_after_the_greeting_ends_it_in_order) {
    installed p(MORVANE_PROGRAM);
    {
        settings_ptr s = read_settings(p.settings_path());
        ASSERT_TRUE(s);
        for (pb_size_t i = 0; i < s->profiles_count; i++) {
            s->profiles[i].settings.has_sound_on_toggle_mute_global_on = false;
            s->profiles[i].settings.has_sound_on_toggle_mute_global_off = false;
            s->profiles[i].settings.has_mic_inactivity_sound = false;
        }
        settings_v3_save(s.get(), p.settings_path().c_str());
    }
    for (uint64_t run_no = 0; run_no < 8; run_no++) {
        SCOPED_TRACE(run_no);
        // Hidden (video start and window) and shown (the OpenGL context too).
        run r(p, run_no % 2 ? std::vector<std::string>{"--minimized"} : std::vector<std::string>{});
        {
            ipc_peer peer;
            expect_greeting(peer, p.ipc_addr, run_no == 0);
            peer.send_member(MORVANE_IPC_MESSAGE_REQUEST_QUIT_TAG);
            ASSERT_TRUE(r.wait_end()) << r.out();
        }
        EXPECT_EQ(r.exit_code, 0) << r.out();
        std::string log = p.log();
        EXPECT_EQ(log.find("ASSERTION FAILED"), std::string::npos) << log;
        EXPECT_TRUE(wait_for([&] { return processes_in(p.dir.path).empty(); }, 5000));
        settings_ptr saved = read_settings(p.settings_path());
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->stats.launch_count, run_no + 1);
        if (HasFailure()) break;
    }
}

// The restart runs in place of the first run, once that one has ended in order (its launch
// saved): the same process, so that it keeps its parent, terminal and display and whoever waits
// for the program waits for the new run.
TEST(main_program, request_restart_starts_it_again_with_its_options) {
    installed p(MORVANE_PROGRAM);
    std::string other_settings = (p.dir.path / "other.settings.bin").string();
    write_settings(other_settings, p.ipc_addr);
    run r(p, {"--settings-file", other_settings, "--minimized"});
    {
        ipc_peer peer;
        expect_greeting(peer, p.ipc_addr, true);
        send_hello(peer, "my-tool");
        morvane_ipc_message_t restart = MORVANE_IPC_MESSAGE_INIT_ZERO;
        restart.which_message = MORVANE_IPC_MESSAGE_REQUEST_RESTART_TAG;
        peer.send(restart);
        ASSERT_TRUE(wait_for([&] { return r.out().find("Morvane restarts") != std::string::npos; })) << r.out();
        EXPECT_NE(r.out().find("its settings and statistics were saved"), std::string::npos) << r.out();
        EXPECT_FALSE(r.wait_end(0)) << "the first run ended (" << r.exit_code << ") instead of restarting\n" << r.out();
    }
    // The new run answers on the same address with the same settings file (its launch is the
    // second one). Its log, started afresh, says it was restarted and at whose request.
    ipc_peer peer;
    expect_greeting(peer, p.ipc_addr, false);
    const std::string said = "restarted at the request of client 0x";
    ASSERT_TRUE(p.wait_log(said)) << p.log();
    const std::string log = p.log();
    const size_t at = log.find(said);
    const std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_TRUE(line.ends_with(" (tag \"my-tool\")")) << line;
    EXPECT_EQ(log.find("request_restart"), std::string::npos) << log;  // the first run's log is gone
    std::string cmdline;
    pid_t program = 0;
    for (pid_t pid : processes_in(p.dir.path)) {
        std::string c = read_file("/proc/" + std::to_string(pid) + "/cmdline");
        // Not the raw-input child, nor the key guardian.
        if (c.find("--ric") == std::string::npos && c.find(KEY_GUARDIAN_OPTION) == std::string::npos) {
            cmdline = c;
            program = pid;
        }
    }
    EXPECT_EQ(program, r.pid) << "the new run is not the first run's process";
    EXPECT_NE(cmdline.find(other_settings), std::string::npos) << cmdline;
    EXPECT_EQ(cmdline.find("--minimized"), std::string::npos);
    peer.send_member(MORVANE_IPC_MESSAGE_REQUEST_QUIT_TAG);
    ASSERT_TRUE(r.wait_end()) << r.out();
    EXPECT_EQ(r.exit_code, 0) << r.out();
    bool ended = wait_for([&] { return processes_in(p.dir.path).empty(); });
    for (pid_t pid : processes_in(p.dir.path)) kill(pid, SIGKILL);
    EXPECT_TRUE(ended);
    EXPECT_EQ(read_settings(other_settings)->stats.launch_count, 2u);
}

// A restart request and a quit signal at about the same time (Ctrl+C while the window's restart
// goes on): the user asked to stop, so the program ends and no new run is left, whichever of the
// two it takes first.
TEST(main_program, a_quit_signal_with_a_restart_request_ends_it) {
    installed p(MORVANE_PROGRAM);
    int round = 0;
    for (int delay_ms : {0, 2, 10, 30}) {
        SCOPED_TRACE("SIGINT " + std::to_string(delay_ms) + " ms after the request");
        run r(p);
        {
            ipc_peer peer;
            expect_greeting(peer, p.ipc_addr, round++ == 0);
            peer.send_member(MORVANE_IPC_MESSAGE_REQUEST_RESTART_TAG);
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            kill(r.pid, SIGINT);
            ASSERT_TRUE(r.wait_end()) << "it runs on\n" << r.out();
        }
        // In order, or by the signal itself when it reached a new run that had not set itself up.
        EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 128 + SIGINT) << r.exit_code << "\n" << r.out();
        EXPECT_TRUE(wait_for([&] { return processes_in(p.dir.path).empty(); }, 5000)) << "a process of it was left";
    }
}

// The current profile's push-to-talk group: its key becomes `vk`.
void set_group_key(morvane_profile_settings_t* ps, uint32_t vk) {
    for (pb_size_t i = 0; i < ps->keys_count; i++) {
        if (ps->keys[i].which_variant != MORVANE_KEY_KEY_PUSH_TO_TALK_TAG) continue;
        ps->keys[i].variant.key_push_to_talk.key = morvane_hotkey_t MORVANE_HOTKEY_INIT_ZERO;
        hotkey_v3_add(&ps->keys[i].variant.key_push_to_talk.key, vk);
        return;
    }
    append_push_to_talk_key(ps, 10, vk);
}

// One key group pressing `vk`, on the harness's microphone (the engine runs only with a meter).
void use_microphone_and_group_key(morvane_profile_settings_t* ps, uint32_t vk) {
    xfree(ps->device_uuid);
    ps->device_uuid = xstrdup("vmic");
    set_group_key(ps, vk);
}

morvane_ipc_message_t external_ptt(bool active) {
    morvane_ipc_message_t m = MORVANE_IPC_MESSAGE_INIT_ZERO;
    m.which_message = MORVANE_IPC_MESSAGE_REQUEST_SET_EXTERNAL_PTT_TAG;
    m.message.request_set_external_ptt.key_group_index = 0;
    m.message.request_set_external_ptt.active = active;
    return m;
}

// External push-to-talk of group 0 pressed and let go: the window sees the key go down and up.
void expect_ptt_presses(ipc_peer& peer, test_window& w, unsigned keycode, const installed& p) {
    w.seen.clear();
    const std::string press = "press " + std::to_string(keycode), release = "release " + std::to_string(keycode);
    peer.send(external_ptt(true));
    EXPECT_EQ(w.wait_for(1, 100, WAIT_MS).size(), 1u) << p.log();
    EXPECT_EQ(w.text(), press);
    EXPECT_TRUE(w.keycode_down(keycode));
    peer.send(external_ptt(false));
    w.wait_for(2, 100, WAIT_MS);
    EXPECT_EQ(w.text(), press + "; " + release);
    EXPECT_FALSE(w.keycode_down(keycode));
}

// The settings record of the full state a new client is sent (null when none came).
settings_ptr settings_of_full_state(ipc_peer& peer) {
    morvane_ipc_message_t msg;
    if (!next_of(peer, MORVANE_IPC_MESSAGE_SETTINGS_CHANGED_TAG, &msg)) return nullptr;
    settings_ptr s(settings_v3_clone(&msg.message.settings_changed.settings));
    ipc_message_release(&msg);
    return s;
}

TEST(main_program, a_clients_push_to_talk_presses_the_groups_key_and_lets_go) {
    test_window w;
    ASSERT_TRUE(w.open("push-to-talk target"));
    const unsigned f12 = XKeysymToKeycode(w.dpy, XK_F12), f11 = XKeysymToKeycode(w.dpy, XK_F11);
    installed p(MORVANE_PROGRAM);
    {
        settings_ptr s = read_settings(p.settings_path());
        use_microphone_and_group_key(&settings_v3_get_current_profile(s.get())->settings, 0x7B);  // F12
        s->stats.launch_count = 1;  // no first-time setup, which holds the engine back
        settings_v3_save(s.get(), p.settings_path().c_str());
    }
    run r(p, {"--minimized"});  // the test window keeps the focus
    {
        ipc_peer peer;
        expect_greeting(peer, p.ipc_addr, false);
        expect_ptt_presses(peer, w, f12, p);
    }
    // A client that goes away while it holds the key: the key comes up.
    w.seen.clear();
    {
        ipc_peer peer;
        expect_greeting(peer, p.ipc_addr, false);
        peer.send(external_ptt(true));
        EXPECT_EQ(w.wait_for(1, 100, WAIT_MS).size(), 1u) << p.log();
    }
    w.wait_for(2, 100, WAIT_MS);
    EXPECT_EQ(w.text(), "press " + std::to_string(f12) + "; release " + std::to_string(f12));
    EXPECT_FALSE(w.keycode_down(f12));
    // New settings from a client reach the engine: the group's key is F11 from then on.
    {
        ipc_peer peer;
        expect_greeting(peer, p.ipc_addr, false);
        settings_ptr next = settings_of_full_state(peer);
        ASSERT_TRUE(next);
        set_group_key(&settings_v3_get_current_profile(next.get())->settings, 0x7A);  // F11
        send_hello(peer);
        ASSERT_TRUE(update_settings(peer, next.get())) << p.log();
        expect_ptt_presses(peer, w, f11, p);
    }
    kill(r.pid, SIGTERM);
    ASSERT_TRUE(r.wait_end());
    EXPECT_EQ(r.exit_code, 0) << r.out();
    w.close();
}

// A client sends more requests than one loop turn handles and closes at once: every one of them
// is handled, in order, before the client goes (101 toggles leave the global mute on).
TEST(main_program, every_request_a_client_sent_before_it_closed_is_handled) {
    installed p(MORVANE_PROGRAM);
    {
        settings_ptr s = read_settings(p.settings_path());
        use_microphone_and_group_key(&settings_v3_get_current_profile(s.get())->settings, 0x7B);
        s->stats.launch_count = 1;  // no first-time setup, which holds the engine back
        settings_v3_save(s.get(), p.settings_path().c_str());
    }
    run r(p, {"--minimized"});
    ipc_peer watcher;
    expect_greeting(watcher, p.ipc_addr, false);
    morvane_ipc_message_t msg;
    ASSERT_TRUE(next_of(watcher, MORVANE_IPC_MESSAGE_TOGGLE_MUTE_GLOBAL_CHANGED_TAG, &msg));  // its full state
    EXPECT_FALSE(msg.message.toggle_mute_global_changed.is_toggle_mute_global_active);
    ipc_message_release(&msg);

    constexpr int toggles = 101;
    {
        ipc_peer sender;
        expect_greeting(sender, p.ipc_addr, false);
        ipc_buffer b = {};
        tcp::bytes all;
        const morvane_ipc_message_t toggle = ipc_member(MORVANE_IPC_MESSAGE_REQUEST_TOGGLE_MUTE_GLOBAL_TAG);
        ASSERT_TRUE(ipc_message_encode(&toggle, &b, nullptr));
        for (int i = 0; i < toggles; i++) all.insert(all.end(), b.data, b.data + b.size);
        ipc_buffer_free(&b);
        sender.conn->write(all);
    }  // closed at once
    int seen = 0;
    bool last = false;
    while (seen < toggles && next_of(watcher, MORVANE_IPC_MESSAGE_TOGGLE_MUTE_GLOBAL_CHANGED_TAG, &msg)) {
        last = msg.message.toggle_mute_global_changed.is_toggle_mute_global_active;
        ipc_message_release(&msg);
        seen++;
    }
    EXPECT_EQ(seen, toggles) << p.log();
    EXPECT_TRUE(last);
    EXPECT_FALSE(next_of(watcher, MORVANE_IPC_MESSAGE_TOGGLE_MUTE_GLOBAL_CHANGED_TAG, &msg, 1000));
    kill(r.pid, SIGTERM);
    ASSERT_TRUE(r.wait_end());
    EXPECT_EQ(r.exit_code, 0) << r.out();
}

namespace {

// The program with a microphone whose global mute clients toggle (no first-time setup holding
// the engine back), and a client that watches the toggles, its full state taken.
struct toggle_rig {
    installed p{MORVANE_PROGRAM};
    std::unique_ptr<run> r;
    ipc_peer watcher;
    int port = 0;
    tcp::bytes one_toggle;

    toggle_rig() {
        settings_ptr s = read_settings(p.settings_path());
        use_microphone_and_group_key(&settings_v3_get_current_profile(s.get())->settings, 0x7B);
        s->stats.launch_count = 1;
        settings_v3_save(s.get(), p.settings_path().c_str());
        r = std::make_unique<run>(p, std::vector<std::string>{"--minimized"});
        expect_greeting(watcher, p.ipc_addr, false);
        morvane_ipc_message_t msg;
        EXPECT_TRUE(next_of(watcher, MORVANE_IPC_MESSAGE_TOGGLE_MUTE_GLOBAL_CHANGED_TAG, &msg));  // its full state
        ipc_message_release(&msg);
        port = std::stoi(p.ipc_addr.substr(p.ipc_addr.rfind(':') + 1));
        ipc_buffer b = {};
        const morvane_ipc_message_t toggle = ipc_member(MORVANE_IPC_MESSAGE_REQUEST_TOGGLE_MUTE_GLOBAL_TAG);
        EXPECT_TRUE(ipc_message_encode(&toggle, &b, nullptr));
        one_toggle.assign(b.data, b.data + b.size);
        ipc_buffer_free(&b);
    }
    tcp::bytes toggles(int n) const {
        tcp::bytes all;
        for (int i = 0; i < n; i++) all.insert(all.end(), one_toggle.begin(), one_toggle.end());
        return all;
    }
    // Connects, writes everything in one go and closes at once (as `printf ... | nc -q0` does).
    // False when the connection could not be made.
    bool write_and_close(const tcp::bytes& bytes) const {
        tcp::client c("127.0.0.1", port);
        return c.fd >= 0 && ::send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == (ssize_t)bytes.size();
    }
    // The toggles the watcher is told of: up to `expected` (each within 10 s), then whatever
    // follows within `then_ms`. (The engine tells of each toggle while main keeps up; a burst of
    // more than a few hundred at once may be told as its last state only.)
    int count_toggles(int expected, int then_ms = 1000) {
        int seen = 0;
        morvane_ipc_message_t msg;
        while ((seen < expected || then_ms > 0) &&
               next_of(watcher, MORVANE_IPC_MESSAGE_TOGGLE_MUTE_GLOBAL_CHANGED_TAG, &msg, seen < expected ? 10000 : then_ms)) {
            ipc_message_release(&msg);
            seen++;
        }
        return seen;
    }
    // The refusals the program's log tells: its lines of the first few, and the counts of the
    // rest (logged once their 10 s are over).
    int refusals() const {
        int n = 0;
        std::istringstream lines(p.log());
        for (std::string line; std::getline(lines, line);) {
            if (line.find("WARN: refused a connection") != std::string::npos) n++;
            const size_t count = line.find("WARN: ");
            if (count != std::string::npos && line.find(" more connections refused in the last") != std::string::npos)
                n += std::atoi(line.c_str() + count + 6);
        }
        return n;
    }
    ~toggle_rig() {
        if (!r) return;
        kill(r->pid, SIGTERM);
        EXPECT_TRUE(r->wait_end());
        EXPECT_EQ(r->exit_code, 0) << r->out();
    }
};

}  // namespace

// Clients that connect, write and close at once, before the program has looked at them (1, 101
// and 1000 toggles a connection): every message of each is handled, or, where the endpoint could
// not judge it in time, the client is refused whole, as closed before it was served; never in
// part, never otherwise. On a loopback of its own. (How many are refused depends on the machine's
// load: bench/ipc_flood_bench counts them, idle and beside busy processes.)
TEST(main_program, clients_that_write_and_close_at_once_lose_no_message) {
    own_network own;
    if (!own.entered) GTEST_SKIP() << NO_OWN_NETWORK;
    toggle_rig t;
    struct phase {
        int per_connection;
        int connections;
    };
    int refused = 0;  // connections of which nothing was handled
    for (const phase& ph : {phase{1, 50}, phase{101, 50}, phase{1000, 10}}) {
        SCOPED_TRACE(std::to_string(ph.per_connection) + " toggles x " + std::to_string(ph.connections));
        const tcp::bytes all = t.toggles(ph.per_connection);
        int sent = 0, handled = 0, none = 0;
        // One connection after the other, so that the toggles of each can be counted.
        for (int i = 0; i < ph.connections; i++) {
            if (!t.write_and_close(all)) continue;
            sent += ph.per_connection;
            const int of_this = t.count_toggles(ph.per_connection, 0);
            EXPECT_TRUE(of_this == 0 || of_this == ph.per_connection) << of_this << " handled";
            handled += of_this;
            none += of_this == 0;
        }
        handled += t.count_toggles(0);  // nothing more comes
        refused += none;
        printf("%d toggles on each of %d connections closed at once: %d of %d handled, %d connections refused\n",
               ph.per_connection, ph.connections, handled, sent, none);
        EXPECT_EQ(sent, ph.per_connection * ph.connections);
        EXPECT_EQ(handled, sent - none * ph.per_connection);
    }
    // Each connection of which nothing was handled was refused, and no other.
    wait_for([&] { return t.refusals() >= refused; }, 15000);
    EXPECT_EQ(t.refusals(), refused);
    std::istringstream lines(t.p.log());
    for (std::string line; std::getline(lines, line);)
        if (line.find("WARN: refused a connection") != std::string::npos)
            EXPECT_NE(line.find("its program closed it before it was served"), std::string::npos) << line;
}

// Another user's client sends toggles of key group 0 and request_quit, one connection each,
// while this user's connections come and go over a thousand times a second (each writes one
// global toggle and closes): none of the other user's requests is done, and this user's are
// (those the endpoint could judge in time: how many depends on the machine's load, which
// bench/ipc_flood_bench measures). On a loopback of its own.
TEST(main_program, another_users_requests_never_pass_while_the_owners_connections_come_and_go) {
    if (geteuid() != 0) GTEST_SKIP() << "runs a client as another user (needs root for setpriv)";
    own_network own;
    if (!own.entered) GTEST_SKIP() << NO_OWN_NETWORK;
    toggle_rig t;
    std::string escaped;
    char hex[8];
    {
        ipc_buffer toggle = {};
        const morvane_ipc_message_t toggle_msg = ipc_member(MORVANE_IPC_MESSAGE_REQUEST_TOGGLE_MUTE_TAG);
        ASSERT_TRUE(ipc_message_encode(&toggle_msg, &toggle, nullptr));
        for (size_t i = 0; i < toggle.size; i++) {
            snprintf(hex, sizeof hex, "\\%03o", toggle.data[i]);
            escaped += hex;
        }
        ipc_buffer_free(&toggle);
    }
    constexpr int kTheirs = 3000;
    ipc_buffer quit = {};
    const morvane_ipc_message_t quit_msg = ipc_member(MORVANE_IPC_MESSAGE_REQUEST_QUIT_TAG);
    ASSERT_TRUE(ipc_message_encode(&quit_msg, &quit, nullptr));
    std::string quit_escaped;
    for (size_t i = 0; i < quit.size; i++) {
        snprintf(hex, sizeof hex, "\\%03o", quit.data[i]);
        quit_escaped += hex;
    }
    ipc_buffer_free(&quit);
    const std::string port = std::to_string(t.port);
    // One connection a request: a toggle, and every hundredth a request_quit; some thousand a
    // second (fifty at a time).
    const std::string theirs = std::string(kNobody) + "bash -c 'trap \"\" PIPE; for i in $(seq " + std::to_string(kTheirs) +
                               "); do (( i % 50 )) || sleep 0.05; exec 3<>/dev/tcp/127.0.0.1/" + port + " || continue; if (( i % 100 )); then printf \"" +
                               escaped + "\" >&3; else printf \"" + quit_escaped + "\" >&3; fi 2>/dev/null; exec 3>&-; done'";

    std::atomic<bool> stop{false};
    std::atomic<int> ours{0}, failed{0};
    std::vector<std::thread> owners;
    // Four threads, each at most one connection every 2.5 ms: some 1,600 a second in all.
    for (int i = 0; i < 4; i++)
        owners.emplace_back([&] {
            auto next = std::chrono::steady_clock::now();
            while (!stop.load()) {
                if (t.write_and_close(t.one_toggle)) ours++;
                else failed++;
                next += std::chrono::microseconds(2500);
                std::this_thread::sleep_until(next);
            }
        });
    const auto start = std::chrono::steady_clock::now();
    int status = 0, rounds = 0;
    std::string said;
    // Their rounds go on for 3 s at least.
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(3) && status == 0) {
        said = run_command(theirs, &status);
        rounds++;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stop.store(true);
    for (std::thread& th : owners) th.join();
    EXPECT_EQ(status, 0) << said;
    // Counted by the engine's log line for each toggle it carried out (its events to the clients
    // may tell of a quick run of toggles as its last state only): the owner's global ones, and
    // theirs of key group 0.
    auto count_done = [&](const std::string& done) {
        const std::string log = t.p.log();
        int n = 0;
        for (size_t at = log.find(done); at != std::string::npos; at = log.find(done, at + 1)) n++;
        return n;
    };
    const std::string ours_done = "] toggle_mute_global: ", theirs_done = "] toggle_mute[0]: ";
    // Until all are done, or nothing more comes for a second.
    for (int before = -1, now = count_done(ours_done); now < ours.load() && now != before; now = count_done(ours_done)) {
        before = now;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // anything beyond comes meanwhile
    const int handled = count_done(ours_done);
    printf("%d connections of the owner in %.1f s (%.0f a second) beside %d of another user: %d toggles handled, "
           "%d sent by the owner\n",
           ours.load(), seconds, ours.load() / seconds, kTheirs * rounds, handled, ours.load());
    EXPECT_EQ(failed.load(), 0);
    std::string warnings;
    {
        std::istringstream lines(t.p.log());
        for (std::string line; std::getline(lines, line);)
            if (line.find("WARN") != std::string::npos) warnings += line + "\n";
    }
    EXPECT_EQ(count_done(theirs_done), 0) << "another user's requests were carried out\n" << warnings;
    EXPECT_LE(handled, ours.load()) << warnings;
    EXPECT_FALSE(gone(t.r->pid)) << "another user's request_quit ended it";
    const std::string log = t.p.log();
    // Their thousands of connections left a few lines in the log: the first ones of the interval
    // (the rest is counted, and logged as a count once the interval is over; which ones come first,
    // theirs or the owner's refused as closed before they were served, depends on the load).
    EXPECT_NE(log.find("WARN: refused a connection"), std::string::npos) << log.substr(0, 4000);
    size_t refusal_lines = 0;
    for (size_t at = log.find("refused a connection"); at != std::string::npos; at = log.find("refused a connection", at + 1))
        refusal_lines++;
    EXPECT_LE(refusal_lines, 3u * (size_t)(seconds / 10 + 1)) << log.substr(0, 4000);
    EXPECT_EQ(log.find("refused a connection of user 0 "), std::string::npos) << log.substr(0, 4000);
    EXPECT_EQ(log.find("request_quit from"), std::string::npos) << log.substr(0, 4000);
}

TEST(main_program, the_focused_programs_profile_becomes_current_and_the_fallback_after) {
    const std::string self_name = fs::read_symlink("/proc/self/exe").filename().string();
    installed p(MORVANE_PROGRAM);
    {
        // "Game" (F11) before Default (F12), chosen while a window of this test program has the
        // focus; the settings window, minimised, lets switching run as the settings say.
        settings_ptr s = read_settings(p.settings_path());
        s->auto_profile_switch = true;
        use_microphone_and_group_key(&s->profiles[0].settings, 0x7B);
        morvane_profile_t* profiles = static_cast<morvane_profile_t*>(xcalloc(2, sizeof(morvane_profile_t)));
        profiles[1] = s->profiles[0];
        morvane_profile_copy(&profiles[0], &s->profiles[0]);
        xfree(s->profiles);
        s->profiles = profiles;
        s->profiles_count = 2;
        s->profile = 1;
        morvane_profile_t* game = &profiles[0];
        game->id[0] ^= 0x5A;
        strxcpy(game->name, "Game", sizeof game->name);
        use_microphone_and_group_key(&game->settings, 0x7A);
        game->activation_triggers = static_cast<morvane_activation_trigger_t*>(xcalloc(1, sizeof(morvane_activation_trigger_t)));
        game->activation_triggers_count = 1;
        game->activation_triggers[0].type = MORVANE_ACTIVATION_TRIGGER_TYPE_BINARY_NAME;
        game->activation_triggers[0].text = xstrdup(self_name.c_str());
        game->activation_triggers[0].active_window_only = true;
        s->stats.launch_count = 1;  // no first-time setup, which holds the engine back
        settings_v3_save(s.get(), p.settings_path().c_str());
    }
    run r(p, {"--minimized"});
    ipc_peer peer;
    expect_greeting(peer, p.ipc_addr, false);
    auto expect_switch = [&](const char* to) {
        morvane_ipc_message_t msg;
        ASSERT_TRUE(next_of(peer, MORVANE_IPC_MESSAGE_PROFILE_CHANGED_TAG, &msg)) << p.log();
        ipc_message_release(&msg);
        // The log is written by its own thread: the line may land just after the message.
        EXPECT_TRUE(wait_for([&] { return p.log().find(std::string(" --> ") + to) != std::string::npos; })) << p.log();
    };

    test_window w;
    ASSERT_TRUE(w.open("game window"));
    expect_switch("0 (Game)");
    expect_ptt_presses(peer, w, XKeysymToKeycode(w.dpy, XK_F11), p);

    // Another program's window takes the focus: back to the fallback profile.
    std::string pid = run_command("xmessage -title 'other window' other >/dev/null 2>&1 & echo $!");
    std::string activated =
        run_command("timeout 10 xdotool search --sync --name '^other window$' windowactivate --sync && echo ok");
    EXPECT_NE(activated.find("ok"), std::string::npos);
    expect_switch("1 (Default)");
    kill((pid_t)atoi(pid.c_str()), SIGTERM);
    kill(r.pid, SIGTERM);
    ASSERT_TRUE(r.wait_end());
    EXPECT_EQ(r.exit_code, 0) << r.out();
    w.close();
}

TEST(main_program, start_on_boot_chosen_over_ipc_writes_and_removes_the_desktop_entry) {
    temp_dir config("morvane-config-");
    const char* saved = getenv("XDG_CONFIG_HOME");
    const std::string saved_value = saved ? saved : "";
    setenv("XDG_CONFIG_HOME", config.path.c_str(), 1);  // the program inherits it
    installed p(MORVANE_PROGRAM);
    run r(p);
    if (saved) setenv("XDG_CONFIG_HOME", saved_value.c_str(), 1);
    else unsetenv("XDG_CONFIG_HOME");

    ipc_peer peer;
    expect_greeting(peer, p.ipc_addr, true);
    settings_ptr s = settings_of_full_state(peer);
    ASSERT_TRUE(s);
    send_hello(peer);
    const fs::path autostart = config.path / "autostart";
    auto entries = [&] {
        std::vector<fs::path> out;
        if (fs::exists(autostart))
            for (const auto& e : fs::directory_iterator(autostart)) out.push_back(e.path());
        return out;
    };
    EXPECT_TRUE(entries().empty());

    s->start_on_boot_type = MORVANE_START_ON_BOOT_TYPE_YES;
    ASSERT_TRUE(update_settings(peer, s.get())) << p.log();
    std::vector<fs::path> written = entries();
    ASSERT_EQ(written.size(), 1u) << p.log();
    EXPECT_EQ(written[0].extension(), ".desktop");
    EXPECT_NE(read_file(written[0]).find("Exec=" + p.exe.string()), std::string::npos) << read_file(written[0]);

    s->start_on_boot_type = MORVANE_START_ON_BOOT_TYPE_NO;
    ASSERT_TRUE(update_settings(peer, s.get())) << p.log();
    EXPECT_TRUE(entries().empty());
    kill(r.pid, SIGTERM);
    ASSERT_TRUE(r.wait_end());
    EXPECT_EQ(r.exit_code, 0) << r.out();
}
