#include "platform/tcp_owner.h"

#include "platform/clock.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr unsigned TCP_STATE_TIME_WAIT = 0x06;
constexpr unsigned TCP_STATE_LISTEN = 0x0A;
constexpr unsigned DIAG_TIMER_TIME_WAIT = 3;  // the timer of a time-wait record (diagnostics and tables)
// The states of a socket that can be the peer of an accepted connection (a time-wait record
// aside): not one still connecting.
constexpr uint32_t CONNECTED_STATES = (1u << TCP_ESTABLISHED) | (1u << TCP_FIN_WAIT1) | (1u << TCP_FIN_WAIT2) |
                                      (1u << TCP_CLOSE_WAIT) | (1u << TCP_LAST_ACK) | (1u << TCP_CLOSING);
bool in_states(unsigned state, uint32_t states) { return state < 32 && (states & (1u << state)); }
// What a look at a whole queue may take, and the peers it tells at most.
constexpr long DUMP_MS = 100;
constexpr size_t DUMP_RECORDS_MAX = 1 << 16;

// "<hex address>:<hex port>" as the kernel prints it: the address as 32-bit words in the
// machine's order, each the bytes of the network-order address.
bool parse_endpoint(const char* text, bool v6, platform_tcp_endpoint* out, const char** end) {
    const size_t words = v6 ? 4 : 1;
    *out = {};
    out->family = v6 ? AF_INET6 : AF_INET;
    for (size_t w = 0; w < words; w++) {
        char hex[9];
        for (size_t i = 0; i < 8; i++) {
            char c = text[w * 8 + i];
            if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))) return false;
            hex[i] = c;
        }
        hex[8] = '\0';
        uint32_t word = (uint32_t)strtoul(hex, nullptr, 16);
        std::memcpy(out->addr + 4 * w, &word, 4);
    }
    const char* p = text + words * 8;
    if (*p != ':') return false;
    char* after = nullptr;
    unsigned long port = strtoul(p + 1, &after, 16);
    if (after == p + 1 || port > 0xFFFF) return false;
    out->port = (uint16_t)port;
    *end = after;
    return true;
}

// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as the IPv4 address it stands for: the kernel
// reports an IPv6 socket connected to an IPv4 address that way.
platform_tcp_endpoint unmapped(const platform_tcp_endpoint& e) {
    static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (e.family != AF_INET6 || std::memcmp(e.addr, prefix, sizeof prefix) != 0) return e;
    platform_tcp_endpoint v4{};
    v4.family = AF_INET;
    std::memcpy(v4.addr, e.addr + 12, 4);
    v4.port = e.port;
    return v4;
}

// An IPv4 endpoint as an IPv6 socket connected to it reports it.
platform_tcp_endpoint mapped(const platform_tcp_endpoint& e) {
    platform_tcp_endpoint v6{};
    v6.family = AF_INET6;
    v6.addr[10] = v6.addr[11] = 0xFF;
    std::memcpy(v6.addr + 12, e.addr, 4);
    v6.port = e.port;
    return v6;
}

bool same_endpoint(const platform_tcp_endpoint& a, const platform_tcp_endpoint& b) {
    const size_t n = a.family == AF_INET6 ? 16 : 4;
    return a.family == b.family && a.port == b.port && std::memcmp(a.addr, b.addr, n) == 0;
}

bool is_wildcard(const platform_tcp_endpoint& a) {
    static const uint8_t zero[16] = {};
    return std::memcmp(a.addr, zero, a.family == AF_INET6 ? 16 : 4) == 0;
}

// One table line: "sl: local remote state tx:rx tr:when retrnsmt uid timeout inode ...". Its
// two endpoints first (*rest: what follows them), so that a line of no interest costs no more.
bool parse_endpoints(const char* line, bool v6, platform_tcp_endpoint* local, platform_tcp_endpoint* remote,
                     const char** rest) {
    const char* p = std::strchr(line, ':');
    if (!p) return false;
    p++;
    while (*p == ' ') p++;
    if (!parse_endpoint(p, v6, local, &p) || *p != ' ') return false;
    while (*p == ' ') p++;
    if (!parse_endpoint(p, v6, remote, &p)) return false;
    *rest = p;
    return true;
}

bool parse_rest(const char* rest, unsigned* state, unsigned* timer, platform_tcp_owner* owner) {
    unsigned long st = 0, uid = 0, inode = 0;
    unsigned long tx = 0, rx = 0, tr = 0, when = 0, retr = 0, timeout = 0;
    if (sscanf(rest, " %lx %lx:%lx %lx:%lx %lx %lu %lu %lu", &st, &tx, &rx, &tr, &when, &retr, &uid, &timeout,
               &inode) != 9)
        return false;
    *state = (unsigned)st;
    *timer = (unsigned)tr;
    owner->uid = (uid_t)uid;
    owner->inode = inode;
    return true;
}

bool parse_line(const char* line, bool v6, platform_tcp_endpoint* local, platform_tcp_endpoint* remote,
                unsigned* state, unsigned* timer, platform_tcp_owner* owner) {
    const char* rest = nullptr;
    return parse_endpoints(line, v6, local, remote, &rest) && parse_rest(rest, state, timer, owner);
}

// Whether a line's socket can be the peer of an accepted connection: connected (not still
// connecting), and not the record of a socket its program closed (no owner).
bool live_peer(unsigned state, unsigned timer) {
    return in_states(state, CONNECTED_STATES) && timer != DIAG_TIMER_TIME_WAIT;
}

bool endpoint_of(const sockaddr_storage& ss, platform_tcp_endpoint* out) {
    *out = {};
    if (ss.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
        out->family = AF_INET;
        std::memcpy(out->addr, &a->sin_addr, 4);
        out->port = ntohs(a->sin_port);
        return true;
    }
    if (ss.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
        out->family = AF_INET6;
        std::memcpy(out->addr, &a->sin6_addr, 16);
        out->port = ntohs(a->sin6_port);
        return true;
    }
    return false;
}

// Hands each line of a kernel table (its heading left out, the line feed cut) to `line`, which
// returns whether to read on. Read in large blocks: a busy machine's table is long, and the
// kernel writes it out a few KiB a read whatever is asked. False when it cannot be read.
template <typename F>
bool each_table_line(bool v6, F&& line) {
    int fd = open(v6 ? "/proc/net/tcp6" : "/proc/net/tcp", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    static thread_local std::vector<char> buffer(1 << 16);
    size_t held = 0;  // the start of a line not yet whole
    bool heading = true, more = true;
    while (more) {
        ssize_t got = read(fd, buffer.data() + held, buffer.size() - 1 - held);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        const size_t end = held + (size_t)got;
        size_t start = 0;
        for (char* feed; more && (feed = static_cast<char*>(std::memchr(buffer.data() + start, '\n', end - start)));) {
            *feed = '\0';
            if (!heading) more = line(static_cast<const char*>(buffer.data() + start));
            heading = false;
            start = (size_t)(feed - buffer.data()) + 1;
        }
        held = end - start;
        std::memmove(buffer.data(), buffer.data() + start, held);
        if (held == buffer.size() - 1) held = 0;  // no line is that long: not a table
    }
    close(fd);
    return true;
}

// Looks through the table for one socket.
bool find_in_table(bool v6, const platform_tcp_endpoint* local, const platform_tcp_endpoint* remote,
                   platform_tcp_owner* out) {
    bool found = false;
    each_table_line(v6, [&](const char* line) {
        found = platform_tcp_table_find(line, v6, local, remote, out);
        return !found;
    });
    return found;
}

}  // namespace

bool platform_tcp_table_find(const char* text, bool v6, const platform_tcp_endpoint* local,
                             const platform_tcp_endpoint* remote, platform_tcp_owner* out) {
    const char* line = text;
    while (line && *line) {
        const char* next = std::strchr(line, '\n');
        platform_tcp_endpoint l, r;
        unsigned state = 0, timer = 0;
        platform_tcp_owner owner{};
        if (parse_line(line, v6, &l, &r, &state, &timer, &owner)) {
            bool match;
            if (remote) {
                match = same_endpoint(l, *local) && same_endpoint(r, *remote) && live_peer(state, timer);
            } else {
                match = state == TCP_STATE_LISTEN && l.family == local->family && l.port == local->port &&
                        (same_endpoint(l, *local) || is_wildcard(l));
            }
            if (match) {
                *out = owner;
                return true;
            }
        }
        line = next ? next + 1 : nullptr;
    }
    return false;
}

namespace {

bool open_diag(platform_tcp_diag* diag) {
    if (diag->fd >= 0) return true;
    if (diag->refused) return false;
    diag->fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (diag->fd < 0) {
        // Short of descriptors or memory this time; anything else is the system's refusal.
        if (errno != EMFILE && errno != ENFILE && errno != ENOBUFS && errno != ENOMEM) diag->refused = errno ? errno : EPERM;
        return false;
    }
    // The kernel answers at once; the bound only keeps a caller's loop from ever hanging here.
    timeval bound{0, 100 * 1000};
    setsockopt(diag->fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    return true;
}

// Whether a request's failure is the system's refusal of diagnostics to this process: a
// security module's policy without netlink read permission, or a seccomp filter on sending or
// receiving, lets the socket open and then fails every request with EPERM or EACCES (on the
// send, on the receive, or as the kernel's error answer). The socket is closed and never opened
// again: look-ups read the tables from then on.
bool refused_by(platform_tcp_diag* diag, int error) {
    if (error != EPERM && error != EACCES) return false;
    diag->refused = error;
    platform_tcp_diag_close(diag);
    return true;
}

uint64_t cookie_of(const inet_diag_msg* msg) {
    return (uint64_t)msg->id.idiag_cookie[0] | ((uint64_t)msg->id.idiag_cookie[1] << 32);
}

// A record of a socket its program closed and whose end the other side acknowledged: the small
// time-wait record (reported in TIME_WAIT or in its substate FIN_WAIT2, with the time-wait
// timer), which keeps no owner (it reads as root).
bool is_closed_record(const inet_diag_msg* msg) {
    return msg->idiag_state == TCP_STATE_TIME_WAIT || msg->idiag_timer == DIAG_TIMER_TIME_WAIT;
}

// A record's source or destination as an endpoint (an IPv4-mapped address as the IPv4 one).
platform_tcp_endpoint record_endpoint(const inet_diag_msg* msg, bool source) {
    platform_tcp_endpoint e{};
    e.family = msg->idiag_family == AF_INET6 ? AF_INET6 : AF_INET;
    std::memcpy(e.addr, source ? msg->id.idiag_src : msg->id.idiag_dst, e.family == AF_INET6 ? 16 : 4);
    e.port = ntohs(source ? msg->id.idiag_sport : msg->id.idiag_dport);
    return unmapped(e);
}

// The owner the kernel tells of a live socket: one its program has closed (no inode) names its
// owner only where the kernel keeps it (elsewhere it reads as root's).
bool owner_told(const inet_diag_msg* msg) { return msg->idiag_inode != 0 || platform_tcp_orphans_keep_owner(); }

// The kernel's socket diagnostics, asked for the one socket bound to `local` and connected to
// `remote` (an exact lookup: its cost does not grow with the number of sockets, unlike reading
// the whole table), on the caller's open diagnostics socket. *out gets the socket's owner as the
// kernel reports it (root's for an orphan on older kernels). An IPv6 socket connected to an IPv4
// address is found by its IPv4 addresses, and reports them mapped.
bool diag_lookup(const platform_tcp_endpoint& local, const platform_tcp_endpoint& remote, platform_tcp_peer* out,
                 platform_tcp_diag* diag) {
    struct {
        nlmsghdr nlh;
        inet_diag_req_v2 req;
    } request{};
    request.nlh.nlmsg_len = sizeof request;
    request.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.nlh.nlmsg_flags = NLM_F_REQUEST;
    request.nlh.nlmsg_seq = ++diag->seq;
    request.req.sdiag_family = (uint8_t)local.family;
    request.req.sdiag_protocol = IPPROTO_TCP;
    request.req.idiag_states = ~0u;
    request.req.id.idiag_sport = htons(local.port);
    request.req.id.idiag_dport = htons(remote.port);
    const size_t n = local.family == AF_INET6 ? 16 : 4;
    std::memcpy(request.req.id.idiag_src, local.addr, n);
    std::memcpy(request.req.id.idiag_dst, remote.addr, n);
    request.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    bool found = false, answered = false;
    if (sendto(diag->fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        (ssize_t)sizeof request) {
        if (refused_by(diag, errno)) return false;
    } else {
        // The answer to this request (one to an earlier request that gave up waiting is skipped).
        for (int replies = 0; replies < 8 && !answered; replies++) {
            alignas(nlmsghdr) char reply[8192];
            ssize_t got = recv(diag->fd, reply, sizeof reply, 0);
            if (got < 0 && refused_by(diag, errno)) return false;
            if (got <= 0) break;
            for (auto* h = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(h, (size_t)got); h = NLMSG_NEXT(h, got)) {
                if (h->nlmsg_seq != request.nlh.nlmsg_seq) continue;
                answered = true;
                if (h->nlmsg_type == NLMSG_ERROR && h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) &&
                    refused_by(diag, -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error))
                    return false;
                if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
                const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
                if (!same_endpoint(record_endpoint(msg, true), unmapped(local)) ||
                    !same_endpoint(record_endpoint(msg, false), unmapped(remote)))
                    break;  // not the socket asked for
                const bool closed = is_closed_record(msg);
                if (!closed && !in_states(msg->idiag_state, CONNECTED_STATES))
                    break;  // still connecting: no accepted connection's peer
                *out = {};
                out->cookie = cookie_of(msg);
                out->closed_record = closed;
                if (!out->closed_record) {
                    out->owner.uid = (uid_t)msg->idiag_uid;
                    out->owner.inode = msg->idiag_inode;
                    out->owner_known = true;
                }
                found = true;
                break;
            }
        }
    }
    // No answer in time: one may still come, and must not be read for the next request.
    if (!answered) platform_tcp_diag_close(diag);
    return found;
}

// The same from the kernel's TCP tables, where diagnostics are refused: a live socket only (a
// closed socket's record keeps no owner there), and no cookie.
bool table_lookup(const platform_tcp_endpoint& local, const platform_tcp_endpoint& remote, platform_tcp_peer* out) {
    platform_tcp_owner owner{};
    bool found = find_in_table(local.family == AF_INET6, &local, &remote, &owner);
    if (!found && local.family == AF_INET) {
        const platform_tcp_endpoint local6 = mapped(local), remote6 = mapped(remote);
        found = find_in_table(true, &local6, &remote6, &owner);
    }
    if (!found) return false;
    *out = {};
    out->owner = owner;
    out->owner_known = true;
    return true;
}

// The socket bound to `local` and connected to `remote`: by the diagnostics (on the caller's
// socket, or on one of its own), or from the tables where they are refused (also when this very
// request found them refused).
bool socket_lookup(const platform_tcp_endpoint& local, const platform_tcp_endpoint& remote, platform_tcp_peer* out,
                   platform_tcp_diag* diag) {
    platform_tcp_diag own;
    if (!diag) diag = &own;
    bool found = open_diag(diag) && diag_lookup(local, remote, out, diag);
    if (!found && diag->refused) found = table_lookup(local, remote, out);
    if (diag == &own) platform_tcp_diag_close(&own);
    return found;
}

}  // namespace

namespace {

// What the kernel tells of a socket its program has closed while its connection still ends
// (FIN_WAIT1: an orphan, no inode): newer kernels keep the owner it was made by, older ones
// report root for every such socket. Found once, on a loopback connection of our own whose
// client socket is made under another user's file-system identity when we are root (a
// per-thread setting, put back at once), so that "root" and "the owner" can be told apart.
// The closed client stays in FIN_WAIT1 for as long as the look-up takes, however long the
// kernel's tables are: its peer never reads and has the smallest receive buffer, so what the
// client wrote beyond it waits in the client's send queue, and its close waits behind that (a
// close the peer acknowledged at once would leave only a record without an owner, sooner than a
// long table is read). Closing the peer with its bytes unread then resets both at once.
bool probe_orphans_keep_owner() {
    const uid_t maker = geteuid() == 0 ? (uid_t)65534 : geteuid();
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t at_len = sizeof at;
    int smallest = 1;  // the kernel's least
    if (lfd < 0 || setsockopt(lfd, SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest) != 0 ||
        bind(lfd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(lfd, 4) != 0 ||
        getsockname(lfd, reinterpret_cast<sockaddr*>(&at), &at_len) != 0) {
        if (lfd >= 0) close(lfd);
        return false;
    }
    platform_tcp_diag diag;
    int answer = -1;
    // A few tries, should the system end an orphan early (short of memory for them).
    for (int attempt = 0; attempt < 3 && answer < 0; attempt++) {
        int previous = geteuid() == 0 ? (int)syscall(SYS_setfsuid, maker) : -1;
        int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (previous >= 0) syscall(SYS_setfsuid, previous);
        if (c < 0) break;
        sockaddr_storage mine{};
        socklen_t mine_len = sizeof mine;
        platform_tcp_endpoint client, server;
        sockaddr_storage theirs{};
        std::memcpy(&theirs, &at, sizeof at);
        if (setsockopt(c, SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest) != 0 ||
            connect(c, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
            getsockname(c, reinterpret_cast<sockaddr*>(&mine), &mine_len) != 0 || !endpoint_of(mine, &client) ||
            !endpoint_of(theirs, &server)) {
            close(c);
            break;
        }
        int accepted = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        // Writes until the peer has no more room and bytes wait unsent (bounded: the peer's
        // buffer is a few KiB).
        static const char filler[4096] = {};
        int unsent = 0;
        for (int round = 0; round < 64 && unsent <= 0; round++) {
            while (send(c, filler, sizeof filler, MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
            }
            if (ioctl(c, SIOCOUTQNSD, &unsent) != 0) break;
            if (unsent <= 0) usleep(1000);  // what was sent is acknowledged: more fits
        }
        close(c);
        platform_tcp_peer peer{};
        if (unsent > 0 && socket_lookup(client, server, &peer, &diag) && peer.owner_known && peer.owner.inode == 0)
            answer = peer.owner.uid == maker;
        if (accepted >= 0) close(accepted);
    }
    platform_tcp_diag_close(&diag);
    close(lfd);
    return answer == 1;
}

}  // namespace

bool platform_tcp_orphans_keep_owner(void) {
    static const bool keeps = probe_orphans_keep_owner();
    return keeps;
}

void platform_tcp_diag_close(platform_tcp_diag* diag) {
    if (diag->fd >= 0) close(diag->fd);
    diag->fd = -1;
}

bool platform_tcp_diag_usable(platform_tcp_diag* diag, int* refusal) {
    // A request for a socket that cannot be (port 0 on both ends): the kernel answers that there
    // is none, where the system lets diagnostics be asked at all.
    if (open_diag(diag)) {
        platform_tcp_endpoint nowhere{};
        nowhere.family = AF_INET;
        nowhere.addr[0] = 127;
        nowhere.addr[3] = 1;
        platform_tcp_peer none{};
        diag_lookup(nowhere, nowhere, &none, diag);
    }
    if (!diag->refused) return true;  // short of descriptors now, or no answer: asked again at the next look-up
    if (refusal) *refusal = diag->refused;
    return false;
}

bool platform_tcp_peer_find(int fd, platform_tcp_peer* out, uint16_t* peer_port, platform_tcp_diag* diag) {
    sockaddr_storage mine{}, theirs{};
    socklen_t mine_len = sizeof mine, theirs_len = sizeof theirs;
    if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mine_len) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &theirs_len) != 0)
        return false;
    platform_tcp_endpoint local, remote;
    if (!endpoint_of(mine, &local) || !endpoint_of(theirs, &remote)) return false;
    if (peer_port) *peer_port = remote.port;
    return platform_tcp_peer_of(&local, &remote, out, diag);
}

bool platform_tcp_peer_of(const platform_tcp_endpoint* local, const platform_tcp_endpoint* remote,
                          platform_tcp_peer* out, platform_tcp_diag* diag) {
    // The peer's socket: its local address is our remote one.
    if (!socket_lookup(*remote, *local, out, diag)) return false;
    if (out->owner_known && out->owner.inode == 0 && !platform_tcp_orphans_keep_owner()) out->owner_known = false;
    return true;
}

bool platform_tcp_table_peers_of(const platform_tcp_endpoint* local, bool mapped_table,
                                 void (*each)(void* context, const platform_tcp_endpoint* peer, bool owner_known,
                                              const platform_tcp_owner* owner),
                                 void* context) {
    if (mapped_table && local->family != AF_INET) return true;  // none can be there
    const platform_tcp_endpoint at = mapped_table ? mapped(*local) : *local;
    const bool v6 = at.family == AF_INET6;
    const bool orphans_keep_owner = platform_tcp_orphans_keep_owner();
    return each_table_line(v6, [&](const char* line) {
        platform_tcp_endpoint l, r;
        const char* rest = nullptr;
        unsigned state = 0, timer = 0;
        platform_tcp_owner owner{};
        if (parse_endpoints(line, v6, &l, &r, &rest) && same_endpoint(r, at) && parse_rest(rest, &state, &timer, &owner) &&
            live_peer(state, timer)) {
            const platform_tcp_endpoint peer = unmapped(l);
            each(context, &peer, owner.inode != 0 || orphans_keep_owner, &owner);
        }
        return true;
    });
}

bool platform_tcp_endpoint_of(const void* sockaddr_storage_, platform_tcp_endpoint* out) {
    return endpoint_of(*static_cast<const sockaddr_storage*>(sockaddr_storage_), out);
}

bool platform_tcp_peer_owner(int fd, platform_tcp_owner* out, uint16_t* peer_port, platform_tcp_diag* diag) {
    platform_tcp_peer peer{};
    if (!platform_tcp_peer_find(fd, &peer, peer_port, diag) || !peer.owner_known) return false;
    *out = peer.owner;
    return true;
}

bool platform_tcp_connection_stands(int fd) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
    return in_states(info.tcpi_state, CONNECTED_STATES);
}

namespace {

// Asks for every TCP socket in one of `states` whose remote port is `port`, of `family` or, with
// AF_UNSPEC, of both IPv4 and IPv6 in one look through the kernel's table (the older form of the
// request, which the kernel answers for both), and hands each record to `each`. False when the
// answer did not come in full within DUMP_MS, or was an error (*error: the kernel's; a refusal
// of diagnostics on the send or the receive, or as the answer to a request by family, marks
// them refused): the socket is closed then, so that the rest of this answer is never read for
// another request.
template <typename F>
bool dump_port(platform_tcp_diag* diag, int family, uint16_t port, uint32_t states, F&& each, int* error) {
    *error = 0;
    if (!open_diag(diag)) return false;
    // "remote port equal": on a match the program's end (accept), otherwise past it (reject).
    struct bytecode {
        nlattr attr;
        inet_diag_bc_op op[2];
    } filter{};
    filter.attr.nla_len = (uint16_t)sizeof filter;
    filter.attr.nla_type = INET_DIAG_REQ_BYTECODE;
    filter.op[0] = {INET_DIAG_BC_D_EQ, (unsigned char)sizeof filter.op, (unsigned short)(sizeof filter.op + 4)};
    filter.op[1] = {0, 0, port};
    struct {
        nlmsghdr nlh;
        inet_diag_req_v2 req;
        bytecode filter;
    } request{};
    struct {
        nlmsghdr nlh;
        inet_diag_req req;
        bytecode filter;
    } both{};
    nlmsghdr* nlh;
    size_t size;
    if (family == AF_UNSPEC) {
        both.req.idiag_family = AF_INET;  // not looked at: both families are told
        both.req.idiag_states = states;
        both.filter = filter;
        nlh = &both.nlh;
        size = sizeof both;
        nlh->nlmsg_type = TCPDIAG_GETSOCK;
    } else {
        request.req.sdiag_family = (uint8_t)family;
        request.req.sdiag_protocol = IPPROTO_TCP;
        request.req.idiag_states = states;
        request.filter = filter;
        nlh = &request.nlh;
        size = sizeof request;
        nlh->nlmsg_type = SOCK_DIAG_BY_FAMILY;
    }
    nlh->nlmsg_len = (uint32_t)size;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    nlh->nlmsg_seq = ++diag->seq;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    const uint64_t end_ms = platform_ticks_ms() + DUMP_MS;
    static thread_local std::vector<char> buffer(65536);
    bool done = false;
    if (sendto(diag->fd, nlh, size, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) != (ssize_t)size) {
        if (refused_by(diag, errno)) return false;
    } else {
        while (!done && !*error && platform_ticks_ms() < end_ms) {
            ssize_t got = recv(diag->fd, buffer.data(), buffer.size(), 0);
            if (got < 0 && refused_by(diag, errno)) return false;
            if (got <= 0) break;
            for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, (size_t)got); h = NLMSG_NEXT(h, got)) {
                if (h->nlmsg_seq != nlh->nlmsg_seq) continue;  // a late answer to an earlier request
                if (h->nlmsg_type == NLMSG_DONE) {
                    done = true;
                    break;
                }
                if (h->nlmsg_type == NLMSG_ERROR) {
                    const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
                    *error = h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && e->error < 0 ? -e->error : EINVAL;
                    // The older form's refusal may be that of the form alone: asked by family next.
                    if (family != AF_UNSPEC && refused_by(diag, *error)) return false;
                    break;
                }
                if (h->nlmsg_type != nlh->nlmsg_type || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
                each(static_cast<const inet_diag_msg*>(NLMSG_DATA(h)));
            }
        }
    }
    if (!done) platform_tcp_diag_close(diag);
    return done;
}

}  // namespace

bool platform_tcp_peers_of(const platform_tcp_endpoint* local, platform_tcp_diag* diag,
                           void (*each)(void* context, uint64_t cookie, bool owner_known, uid_t uid), void* context) {
    // A peer whose connection this side has not ended: this side has sent no end, so the peer's
    // socket has not seen one (a peer that was sent one is in CLOSE_WAIT or later, or has only
    // its time-wait record left). Its own close it may have made (FIN_WAIT1, or FIN_WAIT2 as a
    // live socket or as the record left of it).
    constexpr uint32_t UNENDED = (1u << TCP_ESTABLISHED) | (1u << TCP_FIN_WAIT1) | (1u << TCP_FIN_WAIT2);
    const platform_tcp_endpoint at = unmapped(*local);
    size_t told = 0;
    auto note = [&](const inet_diag_msg* msg) {
        if (told >= DUMP_RECORDS_MAX || !same_endpoint(record_endpoint(msg, false), at) ||
            !in_states(msg->idiag_state, UNENDED))
            return;
        told++;
        const bool closed = is_closed_record(msg);
        each(context, cookie_of(msg), !closed && owner_told(msg), (uid_t)msg->idiag_uid);
    };
    int error = 0;
    if (!diag->family_by_family) {
        if (dump_port(diag, AF_UNSPEC, at.port, UNENDED, note, &error)) return true;
        if (!error) return false;
        diag->family_by_family = true;  // this kernel takes the older form no more
        told = 0;
    }
    if (!dump_port(diag, at.family, at.port, UNENDED, note, &error)) return false;
    // IPv6 sockets connected to the IPv4-mapped address of an IPv4 listener are IPv6's.
    return at.family != AF_INET || dump_port(diag, AF_INET6, at.port, UNENDED, note, &error);
}

int platform_tcp_accept_queue_length(int listen_fd) {
    // A listener's TCP_INFO tells the length of its accept queue in place of unacknowledged
    // segments.
    tcp_info info{};
    socklen_t len = sizeof info;
    if (getsockopt(listen_fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || info.tcpi_state != TCP_LISTEN) return -1;
    return (int)info.tcpi_unacked;
}

bool platform_tcp_listener_owner(const platform_tcp_endpoint* addr, platform_tcp_owner* out) {
    return find_in_table(addr->family == AF_INET6, addr, nullptr, out);
}

bool platform_process_holds_socket(pid_t pid, unsigned long inode) {
    if (pid <= 0 || inode == 0) return false;
    char dir_path[64];
    snprintf(dir_path, sizeof dir_path, "/proc/%d/fd", (int)pid);
    DIR* dir = opendir(dir_path);
    if (!dir) return false;
    char want[64];
    snprintf(want, sizeof want, "socket:[%lu]", inode);
    bool held = false;
    while (!held) {
        dirent* e = readdir(dir);
        if (!e) break;
        if (e->d_name[0] == '.') continue;
        char link_path[128], target[64];
        snprintf(link_path, sizeof link_path, "%s/%s", dir_path, e->d_name);
        ssize_t n = readlink(link_path, target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        held = std::strcmp(target, want) == 0;
    }
    closedir(dir);
    return held;
}

pid_t platform_process_holding_socket(unsigned long inode) {
    if (inode == 0) return 0;
    DIR* proc = opendir("/proc");
    if (!proc) return 0;
    pid_t found = 0;
    while (found == 0) {
        dirent* e = readdir(proc);
        if (!e) break;
        char* end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        if (platform_process_holds_socket((pid_t)pid, inode)) found = (pid_t)pid;
    }
    closedir(proc);
    return found;
}
