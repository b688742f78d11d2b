// The IPC transports on real sockets: the endpoint on a loopback TCP port with plain TCP
// clients and a ZeroMQ client, and the internal PAIR channel.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>


#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/ipc_proto.h"
#include "app/ipc_server.h"
#include "app/ipc_transport.h"
#include "core/xmalloc.h"
#include "foundation/settings_v3.h"
#include "tests/support/child_processes.h"
#include "tests/support/own_network.h"
#include "tests/support/seccomp_refusal.h"
#include "tests/support/settings_records.h"
#include "tests/support/tcp.h"
#include "tests/support/temp_files.h"

namespace {

using bytes = std::vector<uint8_t>;
constexpr int WAIT_MS = 5000;  // bound of every wait for the other side

bytes encode(const morvane_ipc_message_t& msg) {
    ipc_buffer buf = {};
    EXPECT_TRUE(ipc_message_encode(&msg, &buf, nullptr));
    bytes out(buf.data, buf.data + buf.size);
    ipc_buffer_free(&buf);
    return out;
}

morvane_ipc_message_t message_of(pb_size_t tag) {
    morvane_ipc_message_t m = MORVANE_IPC_MESSAGE_INIT_ZERO;
    m.which_message = tag;
    return m;
}

// A settings record of `n` copies of the Default profile (a long list of profiles, as a user
// could build).
// n profiles, each with an activation trigger of 2 KiB of text (a record of n x 2 KiB and more).
settings_ptr many_profiles(size_t n) {
    settings_ptr s(settings_v3_new_defaults_v11());
    morvane_profile_t* first = &s->profiles[0];
    first->activation_triggers =
        static_cast<morvane_activation_trigger_t*>(xcalloc(1, sizeof(morvane_activation_trigger_t)));
    first->activation_triggers_count = 1;
    first->activation_triggers[0].text = xstrdup(std::string(2048, 't').c_str());
    s->profiles = static_cast<morvane_profile_t*>(xrealloc(s->profiles, n * sizeof(morvane_profile_t)));
    for (size_t i = 1; i < n; i++) EXPECT_TRUE(morvane_profile_copy(&s->profiles[i], &s->profiles[0]));
    s->profiles_count = (pb_size_t)n;
    return s;
}

// A message carrying `settings` (borrowed: not to be released).
morvane_ipc_message_t with_settings(pb_size_t tag, const morvane_settings_t* settings) {
    morvane_ipc_message_t m = message_of(tag);
    m.message.request_update_settings.has_settings = true;  // same layout in settings_changed
    m.message.request_update_settings.settings = *settings;
    return m;
}

// A plain TCP client: the endpoint needs no ZeroMQ on the other side.
struct tcp_client : tcp::client {
    using tcp::client::client;
    explicit tcp_client(int connected) : tcp::client() { fd = connected; }
};

// The server side as a main program uses it: one reader per connection, messages handed out
// in order, a broken stream closes its connection.
struct endpoint_server {
    ipc_server* server = nullptr;
    std::map<uint64_t, morvane_pb_delimited_reader> readers;
    std::vector<std::string> log;  // "open", "close", a message's member number, "chunk <n>"
    ~endpoint_server() {
        for (auto& [id, reader] : readers) morvane_pb_delimited_reader_free(&reader);
    }
    // Handles the events there are now; false when there were none.
    bool drive() {
        bool any = false;
        ipc_server_event ev;
        while (ipc_server_next(server, &ev)) {
            any = true;
            handle(ev);
        }
        return any;
    }
    // Handles the next event; false when none came within the wait.
    bool step() {
        for (int waited = 0; waited < WAIT_MS; waited += 10) {
            ipc_server_event ev;
            if (ipc_server_next(server, &ev)) {
                handle(ev);
                return true;
            }
            pollfd p = {ipc_server_poll_fd(server), POLLIN, 0};
            poll(&p, 1, 10);
        }
        return false;
    }
    void handle(const ipc_server_event& ev) {
        last_id = ev.id;
        if (ev.kind == IPC_SERVER_OPENED) {
            morvane_pb_delimited_reader_init(&readers[ev.id]);
            log.push_back("open");
            return;
        }
        auto it = readers.find(ev.id);
        if (it == readers.end()) return;
        if (ev.kind == IPC_SERVER_CLOSED) {
            morvane_pb_delimited_reader_free(&it->second);
            readers.erase(it);
            log.push_back("close");
            return;
        }
        log.push_back("chunk " + std::to_string(ev.data_len));
        if (echo) ipc_server_send(server, ev.id, ev.data, ev.data_len);
        morvane_pb_delimited_reader_append(&it->second, ev.data, ev.data_len);
        take_messages(ev.id, &it->second);
    }
    void take_messages(uint64_t id, morvane_pb_delimited_reader* reader) {
        morvane_ipc_message_t m;
        for (;;) {
            ipc_read_result r = ipc_reader_next(reader, &m, false);
            if (r == IPC_READ_NEED_MORE) return;
            if (r == IPC_READ_BROKEN) {
                ipc_server_close_connection(server, id);
                morvane_pb_delimited_reader_free(reader);
                readers.erase(id);
                log.push_back("refused");
                return;
            }
            if (r == IPC_READ_MESSAGE) {
                log.push_back(std::to_string(m.which_message));
                if (m.which_message == MORVANE_IPC_MESSAGE_REQUEST_TOGGLE_MUTE_TAG)
                    toggles[id].push_back(m.message.request_toggle_mute.key_group_index);
                if (m.which_message == MORVANE_IPC_MESSAGE_CLIENT_HELLO_TAG && m.message.client_hello.ipc_tag)
                    last_tag = m.message.client_hello.ipc_tag;
                if (m.which_message == MORVANE_IPC_MESSAGE_REQUEST_UPDATE_SETTINGS_TAG)
                    last_settings = ::encode(&m.message.request_update_settings.settings);
                ipc_message_release(&m);
            }
        }
    }
    // Steps until `entry` is logged anew; false when the wait runs out first.
    bool until(const std::string& entry) {
        for (size_t seen = log.size();; seen++) {
            while (seen >= log.size())
                if (!step()) return false;
            if (log[seen] == entry) return true;
        }
    }
    // Reads n bytes on the client's side while serving (what the kernel did not take at once
    // goes out as the client reads).
    bytes read_serving(int fd, size_t n) {
        bytes out;
        for (int waited = 0; waited < WAIT_MS && out.size() < n; waited += 10) {
            drive();
            bytes got = tcp::read_bytes(fd, n - out.size(), 10);
            out.insert(out.end(), got.begin(), got.end());
        }
        return out;
    }
    // The request_toggle_mute of key group `group` handled, on every connection.
    size_t handled(uint32_t group) const {
        size_t n = 0;
        for (const auto& [id, got] : toggles) n += (size_t)std::count(got.begin(), got.end(), group);
        return n;
    }
    uint64_t last_id = 0;
    bool echo = false;  // every chunk read is written back (the answer a waiting client waits for)
    std::map<uint64_t, std::vector<uint32_t>> toggles;  // key group indexes of request_toggle_mute, per connection
    std::string last_tag;
    std::string last_settings;  // encoding of the last request_update_settings
};

// A clock for the endpoint's log of refusals that reads an hour later at each call: each refusal
// opens an interval of its own, so every one is logged, with its peer's port and its reason.
std::atomic<uint64_t> g_refusal_clock_ms{0};
uint64_t every_refusal_logged(void) { return g_refusal_clock_ms += 3600 * 1000; }

// The refusals a log of the endpoint tells: the peer ports of those refused because their client
// had closed before it was served (what the endpoint may do with a client that writes and closes
// at once, when it could not judge it in time: how many depends on the machine's load, which
// bench/ipc_flood_bench measures), and how many were refused as another user's, as reset, or for
// any other reason.
struct refusals {
    std::multiset<unsigned> closed_before_served;
    size_t of_another_user = 0, reset = 0, other = 0;
    // How many of `ports` were refused as closed before they were served.
    size_t closed_of(const std::vector<unsigned>& ports) const {
        size_t n = 0;
        for (unsigned p : ports) n += closed_before_served.count(p) > 0;
        return n;
    }
};
refusals refusals_in(const std::string& log) {
    refusals r;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("WARN: refused a connection") == std::string::npos) continue;
        const size_t port_at = line.find("(peer port ");
        const unsigned port = port_at == std::string::npos ? 0 : (unsigned)std::atoi(line.c_str() + port_at + 11);
        if (line.find("its program closed it before it was served") != std::string::npos)
            r.closed_before_served.insert(port);
        else if (line.find("refused a connection of user ") != std::string::npos)
            r.of_another_user++;
        else if (line.find("it was reset before it was served") != std::string::npos)
            r.reset++;
        else
            r.other++;
    }
    return r;
}

// The local port of a connected socket.
unsigned local_port_of(int fd) {
    sockaddr_storage mine{};
    socklen_t len = sizeof mine;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &len) != 0) return 0;
    return mine.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&mine)->sin6_port)
                                      : ntohs(reinterpret_cast<sockaddr_in*>(&mine)->sin_port);
}

// The lowest port the system hands out to a client that does not bind one.
unsigned below_ephemeral_ports() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    unsigned low = 32768;
    range >> low;
    return low > 4000 ? low : 32768;
}

// A client connected to host:port from a port of its own choosing, the first free one from
// *next on; -1 when none could be had.
int connect_from_fixed_port(const std::string& host, int port, unsigned* next) {
    for (int tries = 0; tries < 200; tries++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in me = tcp::address(host, (int)(*next)++);
        sockaddr_in to = tcp::address(host, port);
        if (bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) == 0 &&
            connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0)
            return fd;
        close(fd);
    }
    return -1;
}

struct ipc_endpoint : ::testing::Test {
    void* ctx = nullptr;
    int port = 0;
    std::unique_ptr<endpoint_server> server;

    void SetUp() override {
        ctx = zmq_ctx_new();
        server = std::make_unique<endpoint_server>();
        server->server = ipc_server_open("tcp://127.0.0.1:*", geteuid());
        ASSERT_TRUE(server->server);
        port = ipc_server_port(server->server);
        ASSERT_GT(port, 0);
    }
    void TearDown() override {
        if (server) ipc_server_close(server->server);
        server.reset();
        for (void* s : sockets) zmq_close(s);
        zmq_ctx_term(ctx);
        own.reset();
    }
    // For a test that counts races: the endpoint opened again on a loopback of the test's own
    // (the test's thread, and the threads it starts, in a network namespace of their own until
    // the test ends), logging every refusal. False when no namespace can be made here.
    bool on_own_loopback() {
        ipc_server_close(server->server);
        server->server = nullptr;
        own = std::make_unique<own_network>();
        if (!own->entered) return false;
        server->server = ipc_server_open("tcp://127.0.0.1:*", geteuid(), every_refusal_logged);
        port = server->server ? ipc_server_port(server->server) : 0;
        return true;
    }
    std::unique_ptr<own_network> own;
    void* new_socket(int type) {
        void* s = zmq_socket(ctx, type);
        int linger = 0;
        zmq_setsockopt(s, ZMQ_LINGER, &linger, sizeof linger);
        sockets.push_back(s);
        return s;
    }
    std::string addr() const { return "tcp://127.0.0.1:" + std::to_string(port); }
    std::vector<void*> sockets;
};

}  // namespace

TEST_F(ipc_endpoint, message_written_byte_by_byte_is_handled_once) {
    tcp_client client("127.0.0.1", port);
    ASSERT_GE(client.fd, 0);
    ASSERT_TRUE(server->until("open"));
    bytes hello = encode(ipc_client_hello(0, "Morvane_Overlay"));
    ASSERT_EQ(hello.size(), 23u);
    std::vector<std::string> expected = {"open"};
    for (uint8_t b : hello) {
        client.write({b});
        ASSERT_TRUE(server->until("chunk 1"));  // the next byte goes once this one arrived alone
        expected.push_back("chunk 1");
    }
    expected.push_back("22");
    EXPECT_EQ(server->log, expected);
    EXPECT_EQ(server->last_tag, "Morvane_Overlay");
}

TEST_F(ipc_endpoint, messages_of_one_segment_come_in_order_and_close_is_seen) {
    auto client = std::make_unique<tcp_client>("127.0.0.1", port);
    ASSERT_TRUE(server->until("open"));
    bytes two = encode(message_of(MORVANE_IPC_MESSAGE_SHOW_WINDOW_TAG));
    bytes quit = encode(message_of(MORVANE_IPC_MESSAGE_REQUEST_QUIT_TAG));
    two.insert(two.end(), quit.begin(), quit.end());
    client->write(two);
    ASSERT_TRUE(server->until("11"));
    EXPECT_EQ(server->log, (std::vector<std::string>{"open", "chunk 7", "39", "11"}));
    client.reset();
    EXPECT_TRUE(server->until("close"));
    EXPECT_TRUE(server->readers.empty());
}

TEST_F(ipc_endpoint, over_long_prefix_closes_that_connection_only) {
    tcp_client bad("127.0.0.1", port), good("127.0.0.1", port);
    ASSERT_TRUE(server->until("open"));
    ASSERT_TRUE(server->until("open"));
    // The prefix of a message one byte longer than the cap.
    bytes prefix;
    for (uint32_t v = MORVANE_IPC_MAX_MESSAGE_SIZE + 1; v; v >>= 7)
        prefix.push_back((uint8_t)((v & 0x7F) | (v > 0x7F ? 0x80 : 0)));
    bad.write(prefix);
    testing::internal::CaptureStdout();
    bool refused = server->until("refused");
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(refused);
    EXPECT_NE(out.find("message too long (limit " + std::to_string(MORVANE_IPC_MAX_MESSAGE_SIZE) +
                       " bytes), closing the connection"),
              std::string::npos)
        << out;
    EXPECT_TRUE(tcp::closed_within(bad.fd, WAIT_MS));

    good.write(encode(message_of(MORVANE_IPC_MESSAGE_SHOW_WINDOW_TAG)));
    ASSERT_TRUE(server->until("39"));
    bytes hello = encode(ipc_server_hello(true));
    ASSERT_TRUE(ipc_server_send(server->server, server->last_id, hello.data(), hello.size()));
    EXPECT_EQ(good.read(hello.size(), WAIT_MS), hello);
    EXPECT_EQ(server->readers.size(), 1u);
}

TEST_F(ipc_endpoint, settings_larger_than_64_kib_arrive_whole_both_ways) {
    settings_ptr big = many_profiles(SETTINGS_MAX_PROFILES);
    bytes request = encode(with_settings(MORVANE_IPC_MESSAGE_REQUEST_UPDATE_SETTINGS_TAG, big.get()));
    ASSERT_GT(request.size(), 4 * 65536u);

    tcp_client client("127.0.0.1", port);
    ASSERT_TRUE(server->until("open"));
    client.write(request);
    ASSERT_TRUE(server->until("13"));
    EXPECT_EQ(server->last_settings, encode(big.get()));

    bytes changed = encode(with_settings(MORVANE_IPC_MESSAGE_SETTINGS_CHANGED_TAG, big.get()));
    ASSERT_TRUE(ipc_server_send(server->server, server->last_id, changed.data(), changed.size()));
    EXPECT_EQ(server->read_serving(client.fd, changed.size()), changed);
    EXPECT_EQ(ipc_server_queued(server->server, server->last_id), 0u);
}

// n request_toggle_mute, key groups 0 to n - 1, in one buffer.
bytes toggles_of(uint32_t n) {
    bytes out;
    for (uint32_t i = 0; i < n; i++) {
        morvane_ipc_message_t m = message_of(MORVANE_IPC_MESSAGE_REQUEST_TOGGLE_MUTE_TAG);
        m.message.request_toggle_mute.key_group_index = i;
        bytes one = encode(m);
        out.insert(out.end(), one.begin(), one.end());
    }
    return out;
}

// Clients that connect, write everything in one go and end their stream before the server has
// read anything: every message of each comes, in order, then its close. (They close their
// sockets once the server saw the end: a peer that closes its socket at once is judged within the
// moment its close takes to be acknowledged, which the program's tests measure.)
TEST_F(ipc_endpoint, clients_that_write_and_end_at_once_lose_nothing) {
    for (uint32_t n : {1u, 101u, 1000u}) {
        SCOPED_TRACE(n);
        server->toggles.clear();
        constexpr int CONNECTIONS = 10;
        const bytes all = toggles_of(n);
        std::vector<std::unique_ptr<tcp_client>> clients;
        for (int i = 0; i < CONNECTIONS; i++) {
            clients.push_back(std::make_unique<tcp_client>("127.0.0.1", port));
            ASSERT_GE(clients.back()->fd, 0);
            clients.back()->write(all);
            shutdown(clients.back()->fd, SHUT_WR);
        }
        for (int closes = 0; closes < CONNECTIONS; closes++) ASSERT_TRUE(server->until("close"));
        clients.clear();
        ASSERT_EQ(server->toggles.size(), (size_t)CONNECTIONS);
        std::vector<uint32_t> expected(n);
        for (uint32_t i = 0; i < n; i++) expected[i] = i;
        for (const auto& [id, got] : server->toggles) EXPECT_EQ(got, expected);
        EXPECT_EQ(ipc_server_connection_count(server->server), 0u);
    }
}

// Clients that connect, write and close their sockets at once while the endpoint's queue is
// kept long by connections that come and go as fast as they can (each reset by its client): the
// queue takes longer to go through than a closed client keeps its owner (some 40 ms), and still
// every client is served with its message or, where the endpoint could not judge it in time,
// refused as closed before it was served; none is lost otherwise. On a loopback of its own.
TEST_F(ipc_endpoint, clients_that_close_at_once_behind_a_long_queue_lose_nothing) {
    if (!on_own_loopback()) GTEST_SKIP() << NO_OWN_NETWORK;
    ASSERT_TRUE(server->server);
    testing::internal::CaptureStdout();
    std::atomic<bool> stop{false};
    std::vector<std::thread> flood;
    for (int i = 0; i < 8; i++)
        flood.emplace_back([&] {
            while (!stop.load()) {
                tcp_client c("127.0.0.1", port);
                linger reset{1, 0};
                setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            }
        });
    constexpr int QUICK = 60;
    std::atomic<int> sent{0};
    std::atomic<bool> quick_done{false};
    // The quick clients come from ports below the ones the system hands out, which the flood's
    // connections take: a refusal's port tells whose connection it was.
    std::set<unsigned> quick_ports;  // written by the quick thread, read after its end
    std::thread quick([&] {
        const bytes one = toggles_of(1);
        unsigned next = below_ephemeral_ports() - 2000;
        for (int i = 0; i < QUICK; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            tcp_client c(connect_from_fixed_port("127.0.0.1", port, &next));
            if (c.fd >= 0 && ::send(c.fd, one.data(), one.size(), MSG_NOSIGNAL) == (ssize_t)one.size()) {
                sent++;
                quick_ports.insert(local_port_of(c.fd));
            }
        }
        quick_done.store(true);
    });
    auto handled = [&] {
        size_t n = 0;
        for (const auto& [id, got] : server->toggles) n += got.size();
        return n;
    };
    while (!quick_done.load()) server->step();
    stop.store(true);
    quick.join();
    for (std::thread& t : flood) t.join();
    // What was judged and handed over is served, however long the flood kept the loop busy
    // (until nothing more comes for a while).
    const auto drained = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (handled() < (size_t)sent.load() && std::chrono::steady_clock::now() < drained && server->step()) {
    }
    const refusals refused = refusals_in(testing::internal::GetCapturedStdout());
    // Only the quick clients' refusals count: a connection of the flood may be refused as closed
    // too, where its reset came after the look at it.
    const size_t quick_refused = (size_t)std::count_if(refused.closed_before_served.begin(), refused.closed_before_served.end(),
                                                       [&](unsigned p) { return quick_ports.count(p) > 0; });
    printf("%d quick clients behind a long queue (%zu connections reset before they were served): %zu served, %zu "
           "refused as closed before they were served (%zu connections of the flood refused so)\n",
           sent.load(), refused.reset, handled(), quick_refused, refused.closed_before_served.size() - quick_refused);
    EXPECT_EQ(sent.load(), QUICK);
    EXPECT_EQ(handled() + quick_refused, (size_t)sent.load())
        << "clients that closed at once were neither served nor refused";
    EXPECT_EQ(refused.of_another_user, 0u);
}

// Clients that connect, write and close at once, some 3,200 a second from eight threads, so that
// the acceptor is often at work when the next one's bytes and close come: every client is served
// with its message or, where the endpoint could not judge it in time, refused as closed before it
// was served; none is lost otherwise. On a loopback of its own.
TEST_F(ipc_endpoint, clients_that_close_at_once_in_a_fast_stream_lose_nothing) {
    if (!on_own_loopback()) GTEST_SKIP() << NO_OWN_NETWORK;
    ASSERT_TRUE(server->server);
    testing::internal::CaptureStdout();
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::vector<std::thread> clients;
    const bytes one = toggles_of(1);
    for (int i = 0; i < 8; i++)
        clients.emplace_back([&] {
            auto next = std::chrono::steady_clock::now();
            while (!stop.load()) {
                {
                    tcp_client c("127.0.0.1", port);
                    if (c.fd >= 0 && ::send(c.fd, one.data(), one.size(), MSG_NOSIGNAL) == (ssize_t)one.size()) sent++;
                }
                next += std::chrono::microseconds(2500);
                std::this_thread::sleep_until(next);
            }
        });
    size_t handled = 0;
    auto count = [&] {
        handled = 0;
        for (const auto& [id, got] : server->toggles) handled += got.size();
        return handled;
    };
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < end) server->step();
    stop.store(true);
    for (std::thread& t : clients) t.join();
    // What was judged and handed over is served (until nothing more comes for a while).
    const auto drained = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (count() < (size_t)sent.load() && std::chrono::steady_clock::now() < drained && server->step()) {
    }
    count();
    const refusals refused = refusals_in(testing::internal::GetCapturedStdout());
    printf("%d clients that closed at once: %zu served, %zu refused as closed before they were served\n", sent.load(),
           handled, refused.closed_before_served.size());
    EXPECT_GT(sent.load(), 6000);
    EXPECT_EQ(handled + refused.closed_before_served.size(), (size_t)sent.load())
        << "clients that closed at once were neither served nor refused";
    EXPECT_EQ(refused.of_another_user + refused.reset + refused.other, 0u);
}

std::atomic<uint64_t> g_now_ms{1000};
uint64_t test_clock(void) { return g_now_ms.load(); }

// Connections whose peer is not the owner are closed before anything of them is read, and
// their log lines stay few: the first ones of an interval, then a count.
TEST_F(ipc_endpoint, connections_of_another_user_are_refused_with_a_bounded_log) {
    ipc_server_close(server->server);
    server->server = ipc_server_open("tcp://127.0.0.1:*", geteuid() + 1, test_clock);  // this process is "another user"
    ASSERT_TRUE(server->server);
    port = ipc_server_port(server->server);
    testing::internal::CaptureStdout();
    constexpr int CONNECTIONS = 50;
    for (int i = 0; i < CONNECTIONS; i++) {
        tcp_client c("127.0.0.1", port);
        ASSERT_GE(c.fd, 0);
        c.write(toggles_of(1));
        EXPECT_TRUE(tcp::closed_within(c.fd, WAIT_MS));  // logged before it is closed
    }
    server->drive();
    std::string during = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(server->log.empty()) << server->log.front();  // nothing opened, nothing read
    auto count = [](const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
        return n;
    };
    EXPECT_EQ(count(during, "WARN: refused a connection of user " + std::to_string(geteuid())), 3u) << during;
    EXPECT_EQ(count(during, "\n"), 3u) << during;

    // Once the interval is over, the rest is one line (logged at the next refusal at the latest,
    // which opens the next interval).
    testing::internal::CaptureStdout();  // first: the acceptor may log the count as soon as the time moves
    g_now_ms += 10000;
    {
        tcp_client c("127.0.0.1", port);
        ASSERT_GE(c.fd, 0);
        EXPECT_TRUE(tcp::closed_within(c.fd, WAIT_MS));
    }
    std::string after = testing::internal::GetCapturedStdout();
    EXPECT_NE(after.find("WARN: " + std::to_string(CONNECTIONS - 3) + " more connections refused in the last 10 s"),
              std::string::npos)
        << after;
    EXPECT_EQ(count(after, "WARN: refused a connection of user "), 1u) << after;
    EXPECT_EQ(count(after, "\n"), 2u) << after;
}

// One request_toggle_mute for key group `group`.
bytes toggle_of(uint32_t group) {
    morvane_ipc_message_t m = message_of(MORVANE_IPC_MESSAGE_REQUEST_TOGGLE_MUTE_TAG);
    m.message.request_toggle_mute.key_group_index = group;
    return encode(m);
}

// Connects a socket of this thread's file-system user to the port (from `local_port` when not
// 0), writes `request` and resets the connection (SO_LINGER {1, 0}): the socket is gone at once,
// while what it wrote waits on the endpoint's side. The local port it had, 0 when it failed.
uint16_t write_and_reset(int port, uint16_t local_port, const bytes& request) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in at = tcp::address("127.0.0.1", port), from = tcp::address("127.0.0.1", local_port);
    socklen_t len = sizeof from;
    uint16_t got = 0;
    if ((local_port == 0 || bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0) &&
        connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&from), &len) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == (ssize_t)request.size()) {
        got = ntohs(from.sin_port);
        linger reset{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    close(fd);
    return got;
}

constexpr uid_t NOBODY = 65534;

// Another local user (`nobody`) primes the ports the kernel hands out next for the endpoint
// (connect, write a request, reset), so that the owner's next client is given one of them while
// the reset connection still waits to be judged: the address pair then names the owner's client.
// None of their requests is handled, and every one of the owner's 40 clients (each writes and
// closes at once, every 50-150 ms, as a status script or a tray helper does) is served, or refused
// as closed before it was served where the endpoint could not judge it in time. On a loopback of
// its own: ports that other sockets hold cannot be primed.
TEST(ipc_endpoint_own_loopback, another_users_reset_connections_never_pass_for_the_owners_next_client) {
    if (geteuid() != 0) GTEST_SKIP() << "makes sockets as another user and a network namespace (needs root)";
    struct outcome {
        int started;  // 0: no loopback of its own; 1: no endpoint; 2: ran
        int ours, primed;
        size_t owners_handled, theirs_handled;
        size_t closed_before_served, other_refusals;  // the owner's clients close, theirs mostly reset
    };
    outcome out{};
    const bool told = result_of_child([] {
        outcome out{};
        endpoint_server server;
        if (own_loopback()) {
            out.started = 1;
            testing::internal::CaptureStdout();
            server.server = ipc_server_open("tcp://127.0.0.1:*", geteuid(), every_refusal_logged);
        }
        if (server.server) {
            out.started = 2;
            const int port = ipc_server_port(server.server);
            constexpr uint32_t OWNERS = 1, THEIRS = 2;
            std::atomic<bool> stop{false};
            std::atomic<int> primed{0};
            std::thread attacker([&] {
                syscall(SYS_setfsuid, NOBODY);  // this thread's sockets are nobody's
                const bytes theirs = toggle_of(THEIRS);
                while (!stop.load()) {
                    // Where the kernel's sequence of ports is now; the next one is one of the 8
                    // even ports after it.
                    const uint16_t at = write_and_reset(port, 0, theirs);
                    if (at == 0) continue;
                    for (int k = 1; k <= 8 && at + 2 * k <= 65535; k++)
                        if (write_and_reset(port, (uint16_t)(at + 2 * k), theirs)) primed++;
                }
            });
            std::atomic<int> ours{0};
            std::atomic<bool> owner_done{false};
            std::thread owner([&] {
                std::mt19937 random(12345);
                const bytes one = toggle_of(OWNERS);
                for (int client = 0; client < 40; client++) {  // some 4 s
                    std::this_thread::sleep_for(std::chrono::milliseconds(50 + random() % 101));
                    tcp_client c("127.0.0.1", port);
                    if (c.fd >= 0 && ::send(c.fd, one.data(), one.size(), MSG_NOSIGNAL) == (ssize_t)one.size()) ours++;
                }
                owner_done.store(true);
            });
            auto handled = [&](uint32_t group) { return server.handled(group); };
            while (!owner_done.load()) server.step();
            stop.store(true);
            owner.join();
            attacker.join();
            const auto drained = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (handled(OWNERS) < (size_t)ours.load() && std::chrono::steady_clock::now() < drained) server.step();
            while (server.drive()) {
            }
            out.ours = ours.load();
            out.primed = primed.load();
            out.owners_handled = handled(OWNERS);
            out.theirs_handled = handled(THEIRS);
            ipc_server_close(server.server);
        }
        if (out.started) {
            const refusals refused = refusals_in(testing::internal::GetCapturedStdout());
            out.closed_before_served = refused.closed_before_served.size();
            out.other_refusals = refused.other;
        }
        return out;
    }, &out, 60000);
    ASSERT_TRUE(told) << "the test's process ended without a result";
    if (out.started == 0) GTEST_SKIP() << NO_OWN_NETWORK;
    ASSERT_EQ(out.started, 2) << "the endpoint did not open";
    printf("%d of the owner's clients, %d ports primed by another user: %zu of the owner's requests handled (%zu "
           "clients refused as closed before they were served), %zu of theirs\n",
           out.ours, out.primed, out.owners_handled, out.closed_before_served, out.theirs_handled);
    EXPECT_GE(out.ours, 25);
    EXPECT_GT(out.primed, 1000) << "the other user's clients did not come";
    EXPECT_EQ(out.theirs_handled, 0u) << "another user's requests were handled as the owner's";
    EXPECT_LE(out.owners_handled, (size_t)out.ours);
    EXPECT_GE(out.owners_handled + out.closed_before_served, (size_t)out.ours)
        << "the owner's clients were neither served nor refused as closed before they were served";
    EXPECT_EQ(out.other_refusals, 0u);
}

// A client of each kind: its socket's family, its owner, and whether it waits for the answer or
// writes and closes at once.
struct client_kind {
    const char* name;
    bool v6;
    bool owners;
    bool waits;
};
const client_kind CLIENT_KINDS[] = {
    {"the owner's IPv4 client that waits", false, true, true},
    {"the owner's IPv6 client of the mapped address that waits", true, true, true},
    {"the owner's IPv4 client that writes and closes at once", false, true, false},
    {"the owner's IPv6 client of the mapped address that writes and closes at once", true, true, false},
    {"another user's IPv4 client that waits", false, false, true},
    {"another user's IPv6 client of the mapped address that waits", true, false, true},
    {"another user's IPv4 client that writes and closes at once", false, false, false},
    {"another user's IPv6 client of the mapped address that writes and closes at once", true, false, false},
};

// Every kind of loopback client is judged by its owner: the owner's are served (also over IPv6
// to the IPv4-mapped address, which the kernel reports as an IPv6 socket with mapped addresses),
// another user's are refused and closed. (A client that writes and closes at once is served,
// or refused as closed before it was served where the endpoint could not judge it in time.) On a
// loopback of its own.
TEST_F(ipc_endpoint, clients_of_every_kind_are_judged_by_their_owner) {
    if (geteuid() != 0) GTEST_SKIP() << "makes sockets as another user (needs root for setfsuid)";
    if (!on_own_loopback()) GTEST_SKIP() << NO_OWN_NETWORK;
    ASSERT_TRUE(server->server);
    testing::internal::CaptureStdout();
    constexpr int ROUNDS = 10;
    std::map<uint32_t, const client_kind*> groups;  // each kind's requests name a key group of its own
    std::map<uint32_t, std::vector<unsigned>> ports;  // each kind's clients' ports
    std::vector<std::unique_ptr<tcp_client>> waiting;
    for (int round = 0; round < ROUNDS; round++)
        for (uint32_t k = 0; k < std::size(CLIENT_KINDS); k++) {
            const client_kind& kind = CLIENT_KINDS[k];
            groups[k] = &kind;
            auto c = std::make_unique<tcp_client>(tcp::connect_as(kind.owners ? geteuid() : NOBODY, port, kind.v6));
            ASSERT_GE(c->fd, 0) << kind.name;
            ports[k].push_back(local_port_of(c->fd));
            c->write(toggle_of(k));
            if (kind.waits) waiting.push_back(std::move(c));  // the others close at once
            server->drive();
        }
    auto handled = [&](uint32_t group) { return server->handled(group); };
    auto all_owners_handled = [&] {
        for (const auto& [group, kind] : groups)
            if (kind->owners && handled(group) < (size_t)ROUNDS) return false;
        return true;
    };
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         !all_owners_handled() && std::chrono::steady_clock::now() < end;)
        server->step();
    for (auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300); std::chrono::steady_clock::now() < end;) {
        server->drive();  // anything more comes meanwhile
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::string log = testing::internal::GetCapturedStdout();
    const refusals refused = refusals_in(log);
    for (const auto& [group, kind] : groups) {
        SCOPED_TRACE(kind->name);
        if (!kind->owners) {
            EXPECT_EQ(handled(group), 0u) << log;
        } else if (kind->waits) {
            EXPECT_EQ(handled(group), (size_t)ROUNDS) << log;
        } else {
            printf("%s: %zu served, %zu refused as closed before they were served\n", kind->name, handled(group),
                   refused.closed_of(ports[group]));
            EXPECT_EQ(handled(group) + refused.closed_of(ports[group]), (size_t)ROUNDS)
                << "neither served nor refused\n" << log;
        }
    }
    EXPECT_EQ(refused.reset + refused.other, 0u) << log;
}

// A way the system refuses socket diagnostics to the endpoint's process (a seccomp filter there):
// at the socket, as a service manager's address-family restriction does; on every request's
// send, as a seccomp filter on sendto does; or so from a moment after the start, with the error a
// security module's policy without netlink read permission gives.
struct diagnostics_refusal {
    const char* name;
    long nr;
    std::vector<seccomp::arg_is> args;
    int error;
    bool after_start;
};
const diagnostics_refusal DIAGNOSTICS_REFUSALS[] = {
    {"socket(AF_NETLINK, NETLINK_SOCK_DIAG) refused", __NR_socket, {{0, AF_NETLINK}, {2, NETLINK_SOCK_DIAG}},
     EAFNOSUPPORT, false},
    {"requests refused on their send", __NR_sendto, {{5, sizeof(sockaddr_nl)}}, EPERM, false},
    {"requests refused on their send from after the start", __NR_sendto, {{5, sizeof(sockaddr_nl)}}, EACCES, true},
};

// Where the system refuses socket diagnostics to the program, the owners are read from the
// kernel's TCP tables: the owner's clients that wait for the answer are served (IPv4, and IPv6 to
// the mapped address), another user's are refused, and the log says once which way owners are
// told and what that means for clients (at the start, or when the refusal comes).
TEST(ipc_endpoint_without_diagnostics, owners_are_read_from_the_kernels_tables) {
    if (geteuid() != 0) GTEST_SKIP() << "makes sockets as another user (needs root for setfsuid)";
    if (!seccomp::AUDIT_ARCH_OF_THIS_BUILD) GTEST_SKIP() << "no seccomp filter for this machine's architecture";
    for (const diagnostics_refusal& refusal : DIAGNOSTICS_REFUSALS) {
        SCOPED_TRACE(refusal.name);
        temp_dir dir("morvane-no-diag-");
        const std::string out_path = (dir.path / "out.txt").string();
        int to_parent[2], to_child[2];
        ASSERT_EQ(pipe2(to_parent, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(to_child, O_CLOEXEC), 0);
        fflush(stdout);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The endpoint's process: diagnostics refused, its log in a file, each chunk it reads
            // sent back, until the test closes its pipe.
            close(to_parent[0]);
            close(to_child[1]);
            int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (out < 0 || dup2(out, 1) < 0) _exit(2);
            if (!refusal.after_start && !seccomp::refuse(refusal.nr, refusal.args, refusal.error)) _exit(2);
            ipc_server* server = ipc_server_open("tcp://127.0.0.1:*", geteuid());
            if (!server) _exit(3);
            if (refusal.after_start && !seccomp::refuse(refusal.nr, refusal.args, refusal.error, true)) _exit(2);
            fflush(stdout);
            const uint16_t port = ipc_server_port(server);
            if (write(to_parent[1], &port, sizeof port) != (ssize_t)sizeof port) _exit(4);
            for (;;) {
                ipc_server_event ev;
                while (ipc_server_next(server, &ev))
                    if (ev.kind == IPC_SERVER_DATA) ipc_server_send(server, ev.id, ev.data, ev.data_len);
                fflush(stdout);
                pollfd p[2] = {{ipc_server_poll_fd(server), POLLIN, 0}, {to_child[0], POLLIN, 0}};
                if (poll(p, 2, 1000) < 0 || p[1].revents) break;
            }
            ipc_server_close(server);
            fflush(stdout);
            _exit(0);
        }
        close(to_parent[1]);
        close(to_child[0]);
        uint16_t port = 0;
        pollfd ready = {to_parent[0], POLLIN, 0};
        const bool started =
            poll(&ready, 1, WAIT_MS) == 1 && read(to_parent[0], &port, sizeof port) == (ssize_t)sizeof port;
        // Each kind of waiting client, ten times: served when its request comes back.
        std::map<std::string, int> served;
        constexpr int ROUNDS = 10;
        for (int round = 0; started && round < ROUNDS; round++)
            for (const client_kind& kind : CLIENT_KINDS) {
                if (!kind.waits) continue;
                tcp_client c(tcp::connect_as(kind.owners ? geteuid() : NOBODY, port, kind.v6));
                ASSERT_GE(c.fd, 0) << kind.name;
                const bytes one = toggle_of(round);
                c.write(one);
                if (c.read(one.size(), WAIT_MS) == one) served[kind.name]++;
                else EXPECT_TRUE(tcp::closed_within(c.fd, WAIT_MS)) << kind.name << ": neither served nor refused";
            }
        close(to_child[1]);
        int status = -1;
        waitpid(child, &status, 0);
        close(to_parent[0]);
        ASSERT_TRUE(started) << "the endpoint did not start: " << read_file(out_path);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        const std::string log = read_file(out_path);
        for (const client_kind& kind : CLIENT_KINDS) {
            if (!kind.waits) continue;
            SCOPED_TRACE(kind.name);
            EXPECT_EQ(served[kind.name], kind.owners ? ROUNDS : 0) << log;
        }
        const std::string tables = "refuses the kernel's socket diagnostics to this program (" +
                                   std::string(strerror(refusal.error)) +
                                   "): the IPC endpoint reads its clients' owners from the kernel's TCP tables";
        const size_t told = log.find(tables);
        EXPECT_NE(told, std::string::npos) << log;
        EXPECT_EQ(log.find("socket diagnostics to this program", told + tables.size()), std::string::npos)
            << "told twice: " << log;
        EXPECT_NE(log.find("one that waits for the answer is served"), std::string::npos) << log;
        EXPECT_NE(log.find("refused a connection of user 65534"), std::string::npos) << log;
        EXPECT_EQ(log.find("closed it before it was served"), std::string::npos) << log;
    }
}

// Sockets of the kernel's table in `state` whose remote (or local) port is `port`.
int table_sockets(int port, unsigned state, bool remote) {
    int n = 0;
    FILE* table = fopen("/proc/net/tcp", "re");
    char line[512], wanted[8];
    snprintf(wanted, sizeof wanted, ":%04X", port);
    while (table && fgets(line, sizeof line, table)) {
        char local[64], far[64];
        unsigned st = 0;
        if (sscanf(line, " %*d: %63s %63s %x", local, far, &st) == 3 && st == state &&
            std::strcmp(std::strrchr(remote ? far : local, ':'), wanted) == 0)
            n++;
    }
    if (table) fclose(table);
    return n;
}

// Where the system refuses the diagnostics, another user's connections keep none of the owner's
// waiting clients from being served, however many sockets the machine holds: with 20,000 other
// records in the kernel's tables (a read of them takes tens of milliseconds), `nobody` holding
// 2,000 connections open and then connecting 400 times a second (each connection writing a
// request and closing), every one of the owner's clients that came meanwhile is answered, and
// none of the other user's requests is handled. (Read once a connection, the tables kept the
// owner's clients waiting behind the other user's queue for as long as it lasted.) Nothing of
// the connections refused stays in the tables to make each read longer. In a process of its own
// (the seccomp filter), on a loopback of its own.
TEST(ipc_endpoint_without_diagnostics, another_users_flood_keeps_none_of_the_owners_waiting_clients_unserved) {
    if (geteuid() != 0) GTEST_SKIP() << "makes sockets as another user and a network namespace (needs root)";
    if (!seccomp::AUDIT_ARCH_OF_THIS_BUILD) GTEST_SKIP() << "no seccomp filter for this machine's architecture";
    constexpr int OWNERS_CLIENTS = 20, RECORDS = 20000, HELD = 2000, RATE = 400, SECONDS = 5;
    struct outcome {
        int started;  // 0: no loopback of its own; 1: no endpoint; 2: ran
        int records, theirs_held, theirs_made, ours_served;
        size_t ours_handled, theirs_handled;
        int refused_left, closed_ends_left;  // in the tables: their refused connections, the endpoint's ends
    };
    outcome out{};
    const bool told = result_of_child([] {
        outcome out{};
        if (!own_loopback()) return out;
        out.started = 1;
        out.records = leave_time_wait_records(RECORDS);
        if (!seccomp::refuse(__NR_socket, {{0, AF_NETLINK}, {2, NETLINK_SOCK_DIAG}}, EAFNOSUPPORT)) return out;
        endpoint_server server;
        server.echo = true;
        server.server = ipc_server_open("tcp://127.0.0.1:*", geteuid());
        if (!server.server) return out;
        out.started = 2;
        const int port = ipc_server_port(server.server);
        constexpr uint32_t OWNERS = 1, THEIRS = 2;
        std::atomic<int> made{0}, served{0}, clients_done{0};
        std::vector<int> held;
        std::atomic<bool> flood_done{false};
        std::thread attacker([&] {
            syscall(SYS_setfsuid, NOBODY);  // this thread's sockets are nobody's
            for (int i = 0; i < HELD; i++) {
                const int fd = tcp::connect_as(NOBODY, port);
                if (fd >= 0) held.push_back(fd);
            }
            const bytes theirs = toggle_of(THEIRS);
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < RATE * SECONDS; i++) {
                std::this_thread::sleep_until(start + std::chrono::microseconds(1000000 / RATE) * i);
                int fd = tcp::connect_as(NOBODY, port);
                if (fd < 0) continue;
                if (::send(fd, theirs.data(), theirs.size(), MSG_NOSIGNAL) == (ssize_t)theirs.size()) made++;
                close(fd);
            }
            flood_done.store(true);
        });
        // The owner's clients, one every 250 ms while the flood comes, each waiting up to 20 s.
        std::vector<std::thread> owners;
        for (int i = 0; i < OWNERS_CLIENTS; i++)
            owners.emplace_back([&, i] {
                std::this_thread::sleep_for(std::chrono::milliseconds(250 * i));
                tcp_client c(tcp::connect_as(geteuid(), port));
                const bytes one = toggle_of(OWNERS);
                if (c.fd >= 0 && ::send(c.fd, one.data(), one.size(), MSG_NOSIGNAL) == (ssize_t)one.size() &&
                    c.read(one.size(), 20000) == one)
                    served++;
                clients_done++;
            });
        while (clients_done.load() < OWNERS_CLIENTS || !flood_done.load()) server.step();
        for (std::thread& o : owners) o.join();
        attacker.join();
        out.theirs_held = (int)held.size();
        out.refused_left = table_sockets(port, TCP_CLOSE_WAIT, true);
        out.closed_ends_left = table_sockets(port, TCP_FIN_WAIT2, false);
        for (int fd : held) close(fd);
        for (auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500); std::chrono::steady_clock::now() < end;)
            server.step();  // anything of theirs that still comes
        auto handled = [&](uint32_t group) { return server.handled(group); };
        out.theirs_made = made.load();
        out.ours_served = served.load();
        out.ours_handled = handled(OWNERS);
        out.theirs_handled = handled(THEIRS);
        ipc_server_close(server.server);
        return out;
    }, &out, 120000);
    ASSERT_TRUE(told) << "the test's process ended without a result";
    if (out.started == 0) GTEST_SKIP() << NO_OWN_NETWORK;
    ASSERT_EQ(out.started, 2) << "the endpoint did not open";
    printf("%d time-wait records, %d connections of another user held and %d made: %d of the owner's %d waiting "
           "clients served, %zu of their requests handled; left in the tables: %d of their connections refused, %d "
           "closed ends of the endpoint's\n",
           out.records, out.theirs_held, out.theirs_made, out.ours_served, OWNERS_CLIENTS, out.theirs_handled,
           out.refused_left, out.closed_ends_left);
    EXPECT_GE(out.records, RECORDS);
    EXPECT_EQ(out.theirs_held, HELD);
    EXPECT_GT(out.theirs_made, RATE * SECONDS / 2) << "the other user's flood did not come";
    EXPECT_EQ(out.refused_left, 0);
    EXPECT_EQ(out.closed_ends_left, 0);
    EXPECT_EQ(out.ours_served, OWNERS_CLIENTS);
    EXPECT_EQ(out.ours_handled, (size_t)OWNERS_CLIENTS);
    EXPECT_EQ(out.theirs_handled, 0u) << "another user's requests were handled as the owner's";
}

// A receive on a ZeroMQ client's socket while the endpoint is served.
ipc_recv_result recv_within(void* socket, endpoint_server* server, ipc_stream_event* ev) {
    for (int waited = 0; waited < WAIT_MS; waited += 10) {
        server->drive();
        ipc_recv_result r = ipc_stream_recv(socket, ev, ZMQ_DONTWAIT);
        if (r != IPC_RECV_NOTHING) return r;
        zmq_pollitem_t item = {socket, 0, ZMQ_POLLIN, 0};
        zmq_poll(&item, 1, 10);
    }
    return IPC_RECV_NOTHING;
}

TEST_F(ipc_endpoint, zeromq_client_talks_and_is_told_of_the_close) {
    void* client = new_socket(ZMQ_STREAM);
    ASSERT_TRUE(ipc_stream_connect(client, addr().c_str()));
    ASSERT_TRUE(server->until("open"));
    ipc_stream_event ev;
    ASSERT_EQ(recv_within(client, server.get(), &ev), IPC_RECV_OK);
    EXPECT_EQ(ev.data_len, 0u);  // connected
    std::string server_id(reinterpret_cast<const char*>(ev.identity), ev.identity_len);
    ipc_stream_event_release(&ev);

    bytes hello = encode(ipc_client_hello(250, "tool"));
    ASSERT_GT(ipc_stream_send(client, server_id.data(), server_id.size(), hello.data(), hello.size(), 0), 0);
    ASSERT_TRUE(server->until("22"));
    EXPECT_EQ(server->last_tag, "tool");

    bytes reply = encode(ipc_server_hello(false));
    const uint64_t id = server->last_id;
    ASSERT_TRUE(ipc_server_send(server->server, id, reply.data(), reply.size()));
    morvane_pb_delimited_reader reader;
    morvane_pb_delimited_reader_init(&reader);
    morvane_ipc_message_t m;
    ipc_read_result r = IPC_READ_NEED_MORE;
    while (r == IPC_READ_NEED_MORE) {
        ASSERT_EQ(recv_within(client, server.get(), &ev), IPC_RECV_OK);
        morvane_pb_delimited_reader_append(&reader, ev.data, ev.data_len);
        ipc_stream_event_release(&ev);
        r = ipc_reader_next(&reader, &m, false);
    }
    morvane_pb_delimited_reader_free(&reader);
    ASSERT_EQ(r, IPC_READ_MESSAGE);
    EXPECT_EQ(m.which_message, MORVANE_IPC_MESSAGE_SERVER_HELLO_TAG);
    EXPECT_EQ(m.message.server_hello.ipc_version, 7u);
    EXPECT_EQ(m.message.server_hello.app_version, 6000001u);
    ipc_message_release(&m);

    ipc_server_close_connection(server->server, id);
    EXPECT_EQ(ipc_server_connection_count(server->server), 0u);
    ASSERT_EQ(recv_within(client, server.get(), &ev), IPC_RECV_OK);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ev.identity), ev.identity_len), server_id);
    EXPECT_EQ(ev.data_len, 0u);  // disconnected
    ipc_stream_event_release(&ev);
}

TEST(ipc_addr, only_loopback_addresses_count) {
    struct addr_case {
        const char* addr;
        bool loopback;
        bool ipv6;
    };
    const addr_case cases[] = {
        {"tcp://127.1.2.3:4000", true, false},
        {"tcp://127.0.0.1:1", true, false},
        {"tcp://127.255.255.255:65535", true, false},
        {"tcp://127.0.0.1:*", true, false},
        {"tcp://[::1]:4000", true, true},
        {"tcp://0.0.0.0:4000", false, false},
        {"tcp://*:4000", false, false},
        {"tcp://128.0.0.1:4000", false, false},
        {"tcp://126.255.255.255:4000", false, false},
        {"tcp://192.168.1.2:4000", false, false},
        {"tcp://localhost:4000", false, false},
        {"tcp://lo:4000", false, false},
        {"tcp://127.1:4000", false, false},
        {"tcp://[::]:4000", false, false},
        {"tcp://[::ffff:127.0.0.1]:4000", false, false},
        {"tcp://::1:4000", false, false},
        {"tcp://eth0;127.0.0.1:4000", false, false},
        {"tcp://127.0.0.1", false, false},
        {"tcp://127.0.0.1:", false, false},
        {"tcp://127.0.0.1:65536", false, false},
        {"tcp://127.0.0.1:4000/x", false, false},
        {"tcp://:4000", false, false},
        {"ipc:///tmp/morvane", false, false},
        {"inproc://internal-ipc", false, false},
        {"TCP://127.0.0.1:4000", false, false},
        {"", false, false},
        {nullptr, false, false},
    };
    for (const addr_case& c : cases) {
        SCOPED_TRACE(c.addr ? c.addr : "(null)");
        bool ipv6 = !c.ipv6;
        EXPECT_EQ(ipc_addr_is_loopback(c.addr, &ipv6), c.loopback);
        if (c.loopback) {
            EXPECT_EQ(ipv6, c.ipv6);
        }
    }
}

TEST_F(ipc_endpoint, another_address_is_refused_and_stays_closed) {
    // A port nobody uses: taken by a plain socket, then let go.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    std::string free_port = std::to_string(ntohs(a.sin_port));

    for (const char* host : {"0.0.0.0", "*", "localhost"}) {
        std::string addr = std::string("tcp://") + host + ":" + free_port;
        SCOPED_TRACE(addr);
        void* s = new_socket(ZMQ_STREAM);
        testing::internal::CaptureStdout();
        EXPECT_FALSE(ipc_server_open(addr.c_str(), geteuid()));
        EXPECT_FALSE(ipc_stream_connect(s, addr.c_str()));
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("WARN: ipc_addr " + addr + " is not a loopback address"), std::string::npos) << out;
        EXPECT_EQ(tcp_client("127.0.0.1", std::stoi(free_port)).fd, -1);  // nothing listens
    }

    // A taken port: the bind's own failure.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(ipc_server_open(addr().c_str(), geteuid()));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("WARN: zmq_bind failed (zmq_ipc_socket)"), std::string::npos);
}

TEST_F(ipc_endpoint, ipv6_loopback_binds) {
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a = {};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    bool has_ipv6 = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) close(fd);
    if (!has_ipv6) GTEST_SKIP() << "no IPv6 loopback on this machine";
    endpoint_server six;
    six.server = ipc_server_open("tcp://[::1]:*", geteuid());
    ASSERT_TRUE(six.server);
    void* client = new_socket(ZMQ_STREAM);
    std::string endpoint = "tcp://[::1]:" + std::to_string(ipc_server_port(six.server));
    ASSERT_TRUE(ipc_stream_connect(client, endpoint.c_str()));
    ipc_stream_event ev;
    ASSERT_EQ(recv_within(client, &six, &ev), IPC_RECV_OK);  // the connection notice
    EXPECT_EQ(ev.data_len, 0u);
    ipc_stream_event_release(&ev);
    if (six.log.empty()) EXPECT_TRUE(six.until("open"));  // the client may hear of it first
    EXPECT_EQ(six.log, (std::vector<std::string>{"open"}));
    ipc_server_close(six.server);
}

TEST(ipc_internal, frames_come_whole_and_bad_ones_are_dropped) {
    void* ctx = zmq_ctx_new();
    void* main_side = zmq_socket(ctx, ZMQ_PAIR);
    void* window = zmq_socket(ctx, ZMQ_PAIR);
    ASSERT_EQ(zmq_bind(main_side, "inproc://internal-ipc-test"), 0);
    ASSERT_EQ(zmq_connect(window, "inproc://internal-ipc-test"), 0);

    morvane_ipc_internal_message_t m;
    EXPECT_EQ(ipc_internal_recv(main_side, &m, ZMQ_DONTWAIT, false), IPC_RECV_NOTHING);

    // A settings update from the window far above 64 KiB, a frame that does not decode, and a
    // window-only request.
    settings_ptr big = many_profiles(SETTINGS_MAX_PROFILES);
    morvane_ipc_internal_message_t update = MORVANE_IPC_INTERNAL_MESSAGE_INIT_ZERO;
    update.which_message = MORVANE_IPC_INTERNAL_MESSAGE_EXTERNAL_MESSAGE_TAG;
    update.message.external_message = with_settings(MORVANE_IPC_MESSAGE_REQUEST_UPDATE_SETTINGS_TAG, big.get());
    morvane_ipc_internal_message_t del = MORVANE_IPC_INTERNAL_MESSAGE_INIT_ZERO;
    del.which_message = MORVANE_IPC_INTERNAL_MESSAGE_DELETE_PROFILE_TAG;
    del.message.delete_profile.index = 3;
    ipc_buffer buf = {};
    ASSERT_TRUE(ipc_internal_message_encode(&update, &buf, nullptr));
    ASSERT_GT(buf.size, 4 * 65536u);
    ASSERT_EQ(zmq_send(window, buf.data, buf.size, 0), (int)buf.size);
    ASSERT_EQ(zmq_send(window, "\x02\xFF\xFF", 3, 0), 3);
    ASSERT_TRUE(ipc_internal_message_encode(&del, &buf, nullptr));
    ASSERT_EQ(zmq_send(window, buf.data, buf.size, 0), (int)buf.size);
    ipc_buffer_free(&buf);

    ASSERT_EQ(ipc_internal_recv(main_side, &m, 0, false), IPC_RECV_OK);
    ASSERT_EQ(m.which_message, MORVANE_IPC_INTERNAL_MESSAGE_EXTERNAL_MESSAGE_TAG);
    EXPECT_EQ(encode(&m.message.external_message.message.request_update_settings.settings), encode(big.get()));
    ipc_internal_message_release(&m);

    testing::internal::CaptureStdout();
    EXPECT_EQ(ipc_internal_recv(main_side, &m, 0, false), IPC_RECV_DROPPED);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("pb_decode failed, errmsg: "), std::string::npos);

    testing::internal::CaptureStdout();
    ASSERT_EQ(ipc_internal_recv(main_side, &m, 0, true), IPC_RECV_OK);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("delimited (5 bytes)"), std::string::npos);
    EXPECT_EQ(m.which_message, MORVANE_IPC_INTERNAL_MESSAGE_DELETE_PROFILE_TAG);
    EXPECT_EQ(m.message.delete_profile.index, 3u);
    ipc_internal_message_release(&m);

    EXPECT_EQ(ipc_internal_recv(main_side, &m, ZMQ_DONTWAIT, false), IPC_RECV_NOTHING);
    zmq_close(main_side);
    zmq_close(window);
    zmq_ctx_term(ctx);
}
