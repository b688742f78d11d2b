// The owner of a local TCP peer, from the kernel's socket tables: the table format (IPv4 and
// IPv6, listening and connected sockets, TIME_WAIT without an owner) and the live tables of a
// connection this test makes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "platform/tcp_owner.h"
#include "tests/support/child_processes.h"
#include "tests/support/own_network.h"
#include "tests/support/seccomp_refusal.h"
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
    "   5: 0100007F:9328 0302017F:0FA0 06 00000000:00000000 03:00000F00 00000000     0        0 0 3 0\n"
    "   6: 0100007F:932A 0302017F:0FA0 05 00000000:00000000 03:00000F00 00000000     0        0 0 3 0\n"
    "   7: 0100007F:932B 0302017F:0FA0 02 00000000:00000000 01:00000064 00000002 65534        0 41007 1 0 20 4 31 10 -1\n";

const char* const kTable6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000001000000:0FA0 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 51001 1 0 100 0 0 10 0\n"
    "   1: 00000000000000000000000001000000:B000 00000000000000000000000001000000:0FA0 01 00000000:00000000 00:00000000 00000000  2000        0 51002 1 0 20 4 31 10 -1\n"
    "   2: 0000000000000000FFFF00000100007F:B001 0000000000000000FFFF00000302017F:0FA0 01 00000000:00000000 00:00000000 00000000  3000        0 51003 1 0 20 4 31 10 -1\n";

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
        {"nor has the record of a closed peer in FIN_WAIT2 (no owner, shown as root)", v4("127.0.0.1", 0x932A), false,
         false, 0, 0},
        {"a socket still connecting is no accepted connection's peer", v4("127.0.0.1", 0x932B), false, false, 0, 0},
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
    // An IPv6 socket connected to an IPv4 address shows both addresses mapped.
    const platform_tcp_endpoint mapped_server = v6("::ffff:127.1.2.3", 4000), mapped_peer = v6("::ffff:127.0.0.1", 0xB001);
    ASSERT_TRUE(platform_tcp_table_find(kTable6, true, &mapped_peer, &mapped_server, &owner));
    EXPECT_EQ(owner.uid, 3000u);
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
    EXPECT_EQ(platform_process_holding_socket(listener.inode), getpid());  // who listens there
    EXPECT_EQ(platform_process_holding_socket(0), 0);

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

namespace {

uint64_t cookie_of(int fd) {
    uint64_t cookie = 0;
    socklen_t len = sizeof cookie;
    EXPECT_EQ(getsockopt(fd, SOL_SOCKET, SO_COOKIE, &cookie, &len), 0);
    return cookie;
}

struct told_peer {
    bool owner_known;
    uid_t uid;
};

std::map<uint64_t, told_peer> peers_of(const tcp::listener& l, platform_tcp_diag* diag) {
    std::map<uint64_t, told_peer> told;
    const platform_tcp_endpoint at = v4("127.0.0.1", (uint16_t)l.port);
    EXPECT_TRUE(platform_tcp_peers_of(&at, diag, [](void* c, uint64_t cookie, bool known, uid_t uid) {
        (*static_cast<std::map<uint64_t, told_peer>*>(c))[cookie] = {known, uid};
    }, &told));
    return told;
}

}  // namespace

// The peers of the connections waiting in a listener's queue are told in one request, each with
// its owner and its cookie (an IPv6 client of the IPv4-mapped address too); a client that then
// closes leaves a record with the same cookie and no owner, so the owner seen earlier can be tied
// to that very socket. A peer that reset its connection is not told, nor are the peers of
// connections this side closed, though their programs keep their sockets open.
TEST(tcp_owner, a_queue_is_told_at_once_and_a_closed_client_keeps_its_cookie) {
    const uid_t other = geteuid() == 0 ? (uid_t)65534 : geteuid();
    tcp::listener l;
    ASSERT_EQ(platform_tcp_accept_queue_length(l.fd), 0);
    struct maker {
        uid_t uid;
        bool v6;
    } const makers[] = {{geteuid(), false}, {other, false}, {geteuid(), false}, {other, true}, {geteuid(), true}};
    std::vector<int> clients;
    for (const maker& m : makers) {
        clients.push_back(tcp::connect_as(m.uid, l.port, m.v6));
        ASSERT_GE(clients.back(), 0);
    }
    // A client that resets its connection: gone from the kernel's tables at once.
    int reset = tcp::connect_as(other, l.port);
    ASSERT_GE(reset, 0);
    const uint64_t reset_cookie = cookie_of(reset);
    linger abort{1, 0};
    setsockopt(reset, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close(reset);
    EXPECT_EQ(platform_tcp_accept_queue_length(l.fd), 6);
    EXPECT_EQ(platform_tcp_accept_queue_length(clients[0]), -1);  // not a listener

    platform_tcp_diag diag;
    std::map<uint64_t, told_peer> told = peers_of(l, &diag);
    ASSERT_EQ(told.size(), clients.size()) << "the clients only, not this side's ends nor the reset one";
    EXPECT_FALSE(told.count(reset_cookie));
    for (size_t i = 0; i < clients.size(); i++) {
        SCOPED_TRACE(i);
        const uint64_t cookie = cookie_of(clients[i]);
        ASSERT_TRUE(told.count(cookie));
        EXPECT_TRUE(told[cookie].owner_known);
        EXPECT_EQ(told[cookie].uid, makers[i].uid);
    }
    // The second client closes; once its close is acknowledged only its record is left, told
    // without an owner while its connection waits.
    const uint64_t second = cookie_of(clients[1]);
    close(clients[1]);
    bool closed = false;
    for (int waited = 0; waited < 3000 && !closed; waited += 10) {
        told = peers_of(l, &diag);
        closed = told.count(second) && !told[second].owner_known;
        if (!closed) usleep(10000);
    }
    EXPECT_TRUE(closed);
    std::vector<int> accepted;
    for (int i = 0; i < 6; i++) {
        accepted.push_back(l.accept_one(1000));
        ASSERT_GE(accepted.back(), 0);
    }
    // The reset connection stands no more (its bytes may still be read); the others do.
    int standing = 0;
    for (int a : accepted) standing += platform_tcp_connection_stands(a);
    EXPECT_EQ(standing, 5);

    platform_tcp_peer peer{};
    for (int a : accepted) {
        if (!platform_tcp_connection_stands(a)) continue;
        ASSERT_TRUE(platform_tcp_peer_find(a, &peer, nullptr, &diag));
        if (peer.cookie == second) {
            EXPECT_TRUE(peer.closed_record);
            EXPECT_FALSE(peer.owner_known);
            continue;
        }
        EXPECT_TRUE(peer.owner_known && !peer.closed_record);
        bool matched = false;
        for (size_t i = 0; i < clients.size(); i++)
            if (i != 1 && cookie_of(clients[i]) == peer.cookie) {
                matched = true;
                EXPECT_EQ(peer.owner.uid, makers[i].uid) << i;
            }
        EXPECT_TRUE(matched) << "an accepted connection's peer is one of the clients";
    }
    // This side ends the other user's connections (as a refusal does); their program keeps its
    // sockets: they are told no more. The owner's open ones still are.
    std::vector<int> open;
    for (size_t i = 0; i < accepted.size(); i++) {  // in the order they connected: the owner's are 0, 2 and 4
        if (i == 0 || i == 2 || i == 4) {
            open.push_back(accepted[i]);
        } else {
            close(accepted[i]);
        }
    }
    std::map<uint64_t, told_peer> still;
    for (int waited = 0; waited < 3000; waited += 10) {
        still = peers_of(l, &diag);
        if (still.size() <= open.size()) break;
        usleep(10000);
    }
    EXPECT_EQ(still.size(), open.size());
    for (size_t i : {0u, 2u, 4u}) EXPECT_TRUE(still.count(cookie_of(clients[i]))) << i;
    platform_tcp_diag_close(&diag);
    for (int a : open) close(a);
    for (size_t i = 0; i < clients.size(); i++)
        if (i != 1) close(clients[i]);
}

// Where the system lets the diagnostics socket open and then refuses every request (a security
// module's policy without netlink read permission, a seccomp filter on sending or receiving),
// the look-up or look at a queue that meets the refusal notes it on the caller's socket; the
// look-up then reads the owner from the tables, and so do all later ones, at once (the socket is
// not opened again). In a child process, whose seccomp filter stays its own.
TEST(tcp_owner, diagnostics_refused_on_their_requests_are_noted_and_the_tables_read) {
    if (!seccomp::AUDIT_ARCH_OF_THIS_BUILD) GTEST_SKIP() << "no seccomp filter for this machine's architecture";
    struct refusal {
        const char* name;
        long nr;
        std::vector<seccomp::arg_is> args;
        int error;
    };
    const refusal refusals[] = {
        {"the send refused", __NR_sendto, {{5, sizeof(sockaddr_nl)}}, EACCES},
        {"the receive refused", __NR_recvfrom, {}, EPERM},
    };
    struct result {
        bool made, filtered, usable_before, first_ok, found;
        int refused, fd, refusal;
        bool usable_after;
        platform_tcp_peer peer;
        unsigned long client_inode;
    };
    for (const refusal& r : refusals)
        for (const bool queue_first : {false, true}) {
            SCOPED_TRACE(std::string(r.name) + (queue_first ? ", met by a look at the queue" : ", met by a look-up"));
            result got{};
            ASSERT_TRUE(result_of_child([&] {
                result out{};
                tcp::listener l;
                tcp::client c("127.0.0.1", l.port);
                const int accepted = l.accept_one(1000);
                struct stat st {};
                out.made = c.fd >= 0 && accepted >= 0 && fstat(c.fd, &st) == 0;
                if (!out.made) return out;
                out.client_inode = (unsigned long)st.st_ino;
                platform_tcp_diag diag;
                out.usable_before = platform_tcp_diag_usable(&diag, nullptr);
                out.filtered = seccomp::refuse(r.nr, r.args, r.error);
                if (!out.filtered) return out;
                platform_tcp_peer peer{};
                if (queue_first) {
                    const platform_tcp_endpoint at = v4("127.0.0.1", (uint16_t)l.port);
                    out.first_ok = platform_tcp_peers_of(&at, &diag, [](void*, uint64_t, bool, uid_t) {}, nullptr);
                } else {
                    out.first_ok = platform_tcp_peer_find(accepted, &peer, nullptr, &diag);
                }
                out.refused = diag.refused;
                out.fd = diag.fd;
                out.found = platform_tcp_peer_find(accepted, &out.peer, nullptr, &diag);
                out.usable_after = platform_tcp_diag_usable(&diag, &out.refusal);
                return out;
            }, &got, 5000));
            ASSERT_TRUE(got.made && got.filtered);
            EXPECT_TRUE(got.usable_before);
            EXPECT_EQ(got.first_ok, !queue_first) << "the look-up that met the refusal reads the tables";
            EXPECT_EQ(got.refused, r.error);
            EXPECT_EQ(got.fd, -1);
            ASSERT_TRUE(got.found);
            EXPECT_TRUE(got.peer.owner_known);
            EXPECT_EQ(got.peer.owner.uid, geteuid());
            EXPECT_EQ(got.peer.owner.inode, got.client_inode);
            EXPECT_EQ(got.peer.cookie, 0u) << "the tables keep no cookie: read from them";
            EXPECT_FALSE(got.usable_after);
            EXPECT_EQ(got.refusal, r.error);
        }
}

// Whether a closed client's socket keeps its owner is found out alike however many sockets the
// machine holds: with 20,000 other records in the kernel's tables (a busy server's), a start that
// reads the tables, where the system refuses diagnostics, answers as one that asks through them
// (a wrong "no" refuses the owner's clients that write and close at once for a whole run). On a
// loopback of the test's own, each answer in a new process (the answer is found once a process).
TEST(tcp_owner, a_closed_sockets_owner_is_found_out_alike_however_crowded_the_tables) {
    if (geteuid() != 0) GTEST_SKIP() << "makes a network namespace (needs root)";
    if (!seccomp::AUDIT_ARCH_OF_THIS_BUILD) GTEST_SKIP() << "no seccomp filter for this machine's architecture";
    constexpr int RECORDS = 20000, STARTS = 5;
    struct outcome {
        bool own;
        int records, table_lines;
        int keeps_asked, keeps_read;  // starts that answered "keeps its owner"
        int failed;                   // starts that did not answer, or not the way asked for
    };
    outcome out{};
    ASSERT_TRUE(result_of_child([] {
        outcome out{};
        out.own = own_loopback();
        if (!out.own) return out;
        out.records = leave_time_wait_records(RECORDS);
        FILE* table = fopen("/proc/net/tcp", "re");
        char line[512];
        while (table && fgets(line, sizeof line, table)) out.table_lines++;
        if (table) fclose(table);
        for (int start = 0; start < STARTS; start++)
            for (const bool refused : {false, true}) {
                int keeps = -1;
                const bool told = result_of_child([refused] {
                    if (refused && !seccomp::refuse(__NR_socket, {{0, AF_NETLINK}, {2, NETLINK_SOCK_DIAG}}, EAFNOSUPPORT))
                        return -1;
                    platform_tcp_diag diag;
                    if (platform_tcp_diag_usable(&diag, nullptr) == refused) return -1;  // not the way asked for
                    platform_tcp_diag_close(&diag);
                    return platform_tcp_orphans_keep_owner() ? 1 : 0;
                }, &keeps, 30000);
                if (!told || keeps < 0) out.failed++;
                else (refused ? out.keeps_read : out.keeps_asked) += keeps;
            }
        return out;
    }, &out, 120000));
    if (!out.own) GTEST_SKIP() << NO_OWN_NETWORK;
    printf("%d lines in the table (%d time-wait records made): %d of %d starts that asked the diagnostics and %d of "
           "%d that read the tables found that a closed socket keeps its owner\n",
           out.table_lines, out.records, out.keeps_asked, STARTS, out.keeps_read, STARTS);
    EXPECT_GE(out.table_lines, RECORDS);
    EXPECT_EQ(out.failed, 0);
    EXPECT_TRUE(out.keeps_asked == 0 || out.keeps_asked == STARTS) << "the diagnostics answered both ways";
    EXPECT_EQ(out.keeps_read, out.keeps_asked) << "the tables answered otherwise than the diagnostics";
}
