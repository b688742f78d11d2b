// The owner of a local TCP peer, from the kernel's socket tables: the table format (IPv4 and
// IPv6, listening and connected sockets, TIME_WAIT without an owner) and the live tables of a
// connection this test makes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "platform/tcp_owner.h"
#include "tests/support/tcp.h"

namespace {

platform_tcp_endpoint v4(const char* ip, uint16_t port) {
    platform_tcp_endpoint e{};
    e.family = AF_INET;
    inet_pton(AF_INET, ip, e.addr);
    e.port = port;
    return e;
}

platform_tcp_endpoint v6(const char* ip, uint16_t port) {
    platform_tcp_endpoint e{};
    e.family = AF_INET6;
    inet_pton(AF_INET6, ip, e.addr);
    e.port = port;
    return e;
}

// As the kernel prints them on a little-endian machine.
const char* const kTable =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0302017F:0FA0 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 41001 1 0 100 0 0 10 0\n"
    "   1: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000   107        0 41002 1 0 100 0 0 10 0\n"
    "   2: 0302017F:0FA0 0100007F:9326 01 00000000:00000000 00:00000000 00000000  1000        0 41003 1 0 20 4 31 10 -1\n"
    "   3: 0100007F:9326 0302017F:0FA0 01 00000000:00000000 00:00000000 00000000 65534        0 41004 1 0 20 4 31 10 -1\n"
    "   4: 0100007F:9327 0302017F:0FA0 04 00000001:00000000 01:00000014 00000000 65534        0 0 2 0 20 0 0 11 -1\n"
    "   5: 0100007F:9328 0302017F:0FA0 06 00000000:00000000 03:00000F00 00000000     0        0 0 3 0\n";

const char* const kTable6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000001000000:0FA0 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 51001 1 0 100 0 0 10 0\n"
    "   1: 00000000000000000000000001000000:B000 00000000000000000000000001000000:0FA0 01 00000000:00000000 00:00000000 00000000  2000        0 51002 1 0 20 4 31 10 -1\n";

}  // namespace

TEST(tcp_owner, the_kernel_table_tells_each_sockets_user) {
    const platform_tcp_endpoint server = v4("127.1.2.3", 4000);
    struct row {
        const char* name;
        platform_tcp_endpoint local;
        bool listening;
        bool found;
        uid_t uid;
        unsigned long inode;
    } const rows[] = {
        {"the listener", server, true, true, 1000, 41001},
        {"a listener on every address takes the port", v4("127.0.0.1", 8080), true, true, 107, 41002},
        {"nobody listens on this port", v4("127.1.2.3", 4001), true, false, 0, 0},
        {"the connected peer", v4("127.0.0.1", 0x9326), false, true, 65534, 41004},
        {"a peer that closed keeps its user while the other end holds on", v4("127.0.0.1", 0x9327), false, true,
         65534, 0},
        {"a peer in TIME_WAIT has no owner any more", v4("127.0.0.1", 0x9328), false, false, 0, 0},
        {"no such peer", v4("127.0.0.1", 0x9329), false, false, 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        platform_tcp_owner owner{};
        bool found = platform_tcp_table_find(kTable, false, &r.local, r.listening ? nullptr : &server, &owner);
        EXPECT_EQ(found, r.found);
        if (found) {
            EXPECT_EQ(owner.uid, r.uid);
            EXPECT_EQ(owner.inode, r.inode);
        }
    }
    platform_tcp_owner owner{};
    const platform_tcp_endpoint server6 = v6("::1", 4000), peer6 = v6("::1", 0xB000);
    ASSERT_TRUE(platform_tcp_table_find(kTable6, true, &server6, nullptr, &owner));
    EXPECT_EQ(owner.uid, 1000u);
    ASSERT_TRUE(platform_tcp_table_find(kTable6, true, &peer6, &server6, &owner));
    EXPECT_EQ(owner.uid, 2000u);
    EXPECT_EQ(owner.inode, 51002u);
    EXPECT_FALSE(platform_tcp_table_find("garbage\n:::: 12\n", false, &server, nullptr, &owner));
}

TEST(tcp_owner, a_live_connection_names_this_process_and_its_socket) {
    tcp::listener l;
    tcp::client c("127.0.0.1", l.port);
    ASSERT_GE(c.fd, 0);
    int accepted = accept(l.fd, nullptr, nullptr);
    ASSERT_GE(accepted, 0);

    platform_tcp_owner owner{};
    uint16_t peer_port = 0;
    ASSERT_TRUE(platform_tcp_peer_owner(accepted, &owner, &peer_port));
    EXPECT_EQ(owner.uid, geteuid());
    struct stat st;
    ASSERT_EQ(fstat(c.fd, &st), 0);
    EXPECT_EQ(owner.inode, (unsigned long)st.st_ino);
    sockaddr_in mine{};
    socklen_t len = sizeof mine;
    getsockname(c.fd, reinterpret_cast<sockaddr*>(&mine), &len);
    EXPECT_EQ(peer_port, ntohs(mine.sin_port));
    EXPECT_TRUE(platform_process_holds_socket(getpid(), owner.inode));
    EXPECT_FALSE(platform_process_holds_socket(getppid(), owner.inode));

    platform_tcp_owner listener{};
    const platform_tcp_endpoint at = v4("127.0.0.1", (uint16_t)l.port);
    ASSERT_TRUE(platform_tcp_listener_owner(&at, &listener));
    EXPECT_EQ(listener.uid, geteuid());

    // The peer closes: its socket keeps its owner until this side acknowledges the close; then
    // only a time-wait record is left, which has no owner (the kernel shows it as root's): the
    // owner is unknown from then on, never root.
    close(c.fd);
    c.fd = -1;
    bool unknown = false;
    for (int waited = 0; waited < 3000 && !unknown; waited += 10) {
        platform_tcp_owner now{};
        unknown = !platform_tcp_peer_owner(accepted, &now, nullptr);
        if (!unknown) EXPECT_EQ(now.uid, geteuid());
        usleep(10000);
    }
    EXPECT_TRUE(unknown) << "a time-wait record was taken for the peer's owner";

    EXPECT_FALSE(platform_tcp_peer_owner(-1, &owner, nullptr));
    close(accepted);
}

// A client that writes and closes at once: while its close is not yet acknowledged, the kernel
// still has its socket, which no program holds any more. Older kernels report root as the owner
// of every such socket; the look-up must then say "unknown", never take it for root's (a program
// run by root would serve another user's quick client). Made under another user's identity when
// this test runs as root, so that its owner and root differ.
TEST(tcp_owner, a_peer_closed_before_the_look_up_is_never_taken_for_roots) {
    const uid_t maker = geteuid() == 0 ? (uid_t)65534 : geteuid();
    tcp::listener l;
    int seen_known = 0, seen_unknown = 0;
    for (int round = 0; round < 50; round++) {
        int previous = geteuid() == 0 ? (int)syscall(SYS_setfsuid, maker) : -1;
        int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (previous >= 0) syscall(SYS_setfsuid, previous);
        ASSERT_GE(c, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons((uint16_t)l.port);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
        int accepted = accept(l.fd, nullptr, nullptr);
        ASSERT_GE(accepted, 0);
        close(c);
        platform_tcp_owner owner{};
        if (platform_tcp_peer_owner(accepted, &owner, nullptr)) {
            seen_known++;
            EXPECT_EQ(owner.uid, maker) << "a closed client's socket read as user " << owner.uid;
        } else {
            seen_unknown++;
        }
        close(accepted);
    }
    // Where the kernel keeps the owner, a closed client is mostly still seen (its close is
    // acknowledged some milliseconds later); elsewhere it never is.
    if (!platform_tcp_orphans_keep_owner()) EXPECT_EQ(seen_known, 0);
    RecordProperty("known", seen_known);
    RecordProperty("unknown", seen_unknown);
}

// The clients waiting in a listener's queue are told in one request, each with its owner and its
// cookie; a client that then closes leaves a record with the same cookie and no owner, so the
// owner seen earlier can be tied to that very socket.
TEST(tcp_owner, a_queue_is_told_at_once_and_a_closed_client_keeps_its_cookie) {
    const uid_t other = geteuid() == 0 ? (uid_t)65534 : geteuid();
    tcp::listener l;
    ASSERT_EQ(platform_tcp_accept_queue_length(l.fd), 0);
    std::vector<int> clients;
    std::vector<uid_t> makers = {geteuid(), other, geteuid()};
    for (uid_t maker : makers) {
        int previous = maker != geteuid() ? (int)syscall(SYS_setfsuid, maker) : -1;
        int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (previous >= 0) syscall(SYS_setfsuid, previous);
        ASSERT_GE(c, 0);
        sockaddr_in at = tcp::address("127.0.0.1", l.port);
        ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
        clients.push_back(c);
    }
    EXPECT_EQ(platform_tcp_accept_queue_length(l.fd), 3);
    EXPECT_EQ(platform_tcp_accept_queue_length(clients[0]), -1);  // not a listener

    std::map<uint64_t, uid_t> told;
    platform_tcp_diag diag;
    const platform_tcp_endpoint at = v4("127.0.0.1", (uint16_t)l.port);
    ASSERT_TRUE(platform_tcp_clients_of(&at, &diag, [](void* c, uint64_t cookie, uid_t uid) {
        (*static_cast<std::map<uint64_t, uid_t>*>(c))[cookie] = uid;
    }, &told));
    ASSERT_EQ(told.size(), 3u);  // the clients only, not this side's ends
    std::map<uint64_t, uid_t> by_cookie;
    for (size_t i = 0; i < clients.size(); i++) {
        uint64_t cookie = 0;
        socklen_t len = sizeof cookie;
        ASSERT_EQ(getsockopt(clients[i], SOL_SOCKET, SO_COOKIE, &cookie, &len), 0);
        ASSERT_TRUE(told.count(cookie));
        EXPECT_EQ(told[cookie], makers[i]);
        by_cookie[cookie] = makers[i];
    }
    // The second client closes; once its close is acknowledged only its record is left.
    uint64_t second = 0;
    socklen_t len = sizeof second;
    getsockopt(clients[1], SOL_SOCKET, SO_COOKIE, &second, &len);
    close(clients[1]);
    int accepted[3];
    for (int& a : accepted) ASSERT_GE(a = l.accept_one(1000), 0);
    platform_tcp_peer peer{};
    bool closed = false;
    for (int waited = 0; waited < 3000 && !closed; waited += 10) {
        ASSERT_TRUE(platform_tcp_peer_find(accepted[1], &peer, nullptr, &diag));
        EXPECT_EQ(peer.cookie, second);
        closed = peer.closed_record;
        if (!closed) usleep(10000);
    }
    EXPECT_TRUE(closed);
    EXPECT_FALSE(peer.owner_known);
    ASSERT_TRUE(platform_tcp_peer_find(accepted[2], &peer, nullptr, &diag));
    EXPECT_TRUE(peer.owner_known && !peer.closed_record);
    EXPECT_EQ(peer.owner.uid, geteuid());
    platform_tcp_diag_close(&diag);
    for (int a : accepted) close(a);
    close(clients[0]);
    close(clients[2]);
}
