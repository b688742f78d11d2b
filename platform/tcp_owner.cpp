#include "platform/tcp_owner.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr unsigned TCP_STATE_TIME_WAIT = 0x06;
constexpr unsigned TCP_STATE_LISTEN = 0x0A;
constexpr unsigned DIAG_TIMER_TIME_WAIT = 3;  // inet_diag's timer of a time-wait record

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

bool same_endpoint(const platform_tcp_endpoint& a, const platform_tcp_endpoint& b) {
    const size_t n = a.family == AF_INET6 ? 16 : 4;
    return a.family == b.family && a.port == b.port && std::memcmp(a.addr, b.addr, n) == 0;
}

bool is_wildcard(const platform_tcp_endpoint& a) {
    static const uint8_t zero[16] = {};
    return std::memcmp(a.addr, zero, a.family == AF_INET6 ? 16 : 4) == 0;
}

// One table line: "sl: local remote state tx:rx tr:when retrnsmt uid timeout inode ...".
bool parse_line(const char* line, bool v6, platform_tcp_endpoint* local, platform_tcp_endpoint* remote,
                unsigned* state, platform_tcp_owner* owner) {
    const char* p = std::strchr(line, ':');
    if (!p) return false;
    p++;
    while (*p == ' ') p++;
    if (!parse_endpoint(p, v6, local, &p) || *p != ' ') return false;
    while (*p == ' ') p++;
    if (!parse_endpoint(p, v6, remote, &p)) return false;
    unsigned long st = 0, uid = 0, inode = 0;
    unsigned long tx = 0, rx = 0, tr = 0, when = 0, retr = 0, timeout = 0;
    if (sscanf(p, " %lx %lx:%lx %lx:%lx %lx %lu %lu %lu", &st, &tx, &rx, &tr, &when, &retr, &uid, &timeout,
               &inode) != 9)
        return false;
    *state = (unsigned)st;
    owner->uid = (uid_t)uid;
    owner->inode = inode;
    return true;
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

// Looks through the table file line by line (it can be long on a busy machine).
bool find_in_table(bool v6, const platform_tcp_endpoint* local, const platform_tcp_endpoint* remote,
                   platform_tcp_owner* out) {
    FILE* f = fopen(v6 ? "/proc/net/tcp6" : "/proc/net/tcp", "re");
    if (!f) return false;
    char line[512];
    bool found = false;
    if (fgets(line, sizeof line, f)) {  // the heading
        while (!found && fgets(line, sizeof line, f)) found = platform_tcp_table_find(line, v6, local, remote, out);
    }
    fclose(f);
    return found;
}

}  // namespace

bool platform_tcp_table_find(const char* text, bool v6, const platform_tcp_endpoint* local,
                             const platform_tcp_endpoint* remote, platform_tcp_owner* out) {
    const char* line = text;
    while (line && *line) {
        const char* next = std::strchr(line, '\n');
        platform_tcp_endpoint l, r;
        unsigned state = 0;
        platform_tcp_owner owner{};
        if (parse_line(line, v6, &l, &r, &state, &owner)) {
            bool match;
            if (remote) {
                match = same_endpoint(l, *local) && same_endpoint(r, *remote) && state != TCP_STATE_TIME_WAIT;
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
    diag->fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (diag->fd < 0) return false;
    // The kernel answers at once; the bound only keeps a caller's loop from ever hanging here.
    timeval bound{0, 100 * 1000};
    setsockopt(diag->fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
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

// The owner the kernel tells of a live socket: one its program has closed (no inode) names its
// owner only where the kernel keeps it (elsewhere it reads as root's).
bool owner_told(const inet_diag_msg* msg) { return msg->idiag_inode != 0 || platform_tcp_orphans_keep_owner(); }

// The kernel's socket diagnostics, asked for the one socket bound to `local` and connected to
// `remote` (an exact lookup: its cost does not grow with the number of sockets, unlike reading
// the whole table), on the caller's diagnostics socket or on one of its own. *out gets the
// socket's owner as the kernel reports it (root's for an orphan on older kernels).
bool diag_lookup(const platform_tcp_endpoint& local, const platform_tcp_endpoint& remote, platform_tcp_peer* out,
                 platform_tcp_diag* diag) {
    platform_tcp_diag own;
    if (!diag) diag = &own;
    if (!open_diag(diag)) return false;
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
    if (sendto(diag->fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
        (ssize_t)sizeof request) {
        // The answer to this request (one to an earlier request that gave up waiting is skipped).
        for (int replies = 0; replies < 8 && !answered; replies++) {
            alignas(nlmsghdr) char reply[8192];
            ssize_t got = recv(diag->fd, reply, sizeof reply, 0);
            if (got <= 0) break;
            for (auto* h = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(h, (size_t)got); h = NLMSG_NEXT(h, got)) {
                if (h->nlmsg_seq != request.nlh.nlmsg_seq) continue;
                answered = true;
                if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
                const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
                if (msg->id.idiag_sport != request.req.id.idiag_sport || msg->id.idiag_dport != request.req.id.idiag_dport ||
                    std::memcmp(msg->id.idiag_src, request.req.id.idiag_src, n) != 0 ||
                    std::memcmp(msg->id.idiag_dst, request.req.id.idiag_dst, n) != 0)
                    break;  // not the socket asked for
                *out = {};
                out->cookie = cookie_of(msg);
                out->closed_record = is_closed_record(msg);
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
bool probe_orphans_keep_owner() {
    const uid_t maker = geteuid() == 0 ? (uid_t)65534 : geteuid();
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t at_len = sizeof at;
    if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(lfd, 4) != 0 ||
        getsockname(lfd, reinterpret_cast<sockaddr*>(&at), &at_len) != 0) {
        if (lfd >= 0) close(lfd);
        return false;
    }
    platform_tcp_diag diag;
    int answer = -1;
    // The orphan is seen only until the listener's side acknowledges the close: a few tries.
    for (int attempt = 0; attempt < 20 && answer < 0; attempt++) {
        int previous = geteuid() == 0 ? (int)syscall(SYS_setfsuid, maker) : -1;
        int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (previous >= 0) syscall(SYS_setfsuid, previous);
        if (c < 0) break;
        sockaddr_storage mine{};
        socklen_t mine_len = sizeof mine;
        platform_tcp_endpoint client, server;
        sockaddr_storage theirs{};
        std::memcpy(&theirs, &at, sizeof at);
        if (connect(c, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
            getsockname(c, reinterpret_cast<sockaddr*>(&mine), &mine_len) != 0 || !endpoint_of(mine, &client) ||
            !endpoint_of(theirs, &server)) {
            close(c);
            break;
        }
        int accepted = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        close(c);
        platform_tcp_peer peer{};
        if (diag_lookup(client, server, &peer, &diag) && peer.owner_known && peer.owner.inode == 0)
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
    if (!diag_lookup(*remote, *local, out, diag)) return false;
    if (out->owner_known && out->owner.inode == 0 && !platform_tcp_orphans_keep_owner()) out->owner_known = false;
    return true;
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

bool platform_tcp_clients_of(const platform_tcp_endpoint* local, platform_tcp_diag* diag,
                             void (*each)(void* context, uint64_t cookie, uid_t uid), void* context) {
    if (!open_diag(diag)) return false;
    // Every socket whose remote port is the listener's, in a state with an owner (the
    // connecting, listening and time-wait ones left out); the address is compared here.
    struct {
        nlmsghdr nlh;
        inet_diag_req_v2 req;
        nlattr attr;
        inet_diag_bc_op op[2];
    } request{};
    request.nlh.nlmsg_len = sizeof request;
    request.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.nlh.nlmsg_seq = ++diag->seq;
    request.req.sdiag_family = (uint8_t)local->family;
    request.req.sdiag_protocol = IPPROTO_TCP;
    request.req.idiag_states = (1u << TCP_ESTABLISHED) | (1u << TCP_FIN_WAIT1) | (1u << TCP_FIN_WAIT2) |
                               (1u << TCP_CLOSE_WAIT) | (1u << TCP_LAST_ACK) | (1u << TCP_CLOSING);
    request.attr.nla_len = (uint16_t)(sizeof request.attr + sizeof request.op);
    request.attr.nla_type = INET_DIAG_REQ_BYTECODE;
    // "remote port equal": on a match the program's end (accept), otherwise past it (reject).
    request.op[0] = {INET_DIAG_BC_D_EQ, (unsigned char)sizeof request.op, (unsigned short)(sizeof request.op + 4)};
    request.op[1] = {0, 0, local->port};
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(diag->fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        (ssize_t)sizeof request)
        return false;
    const size_t n = local->family == AF_INET6 ? 16 : 4;
    const uint16_t port = htons(local->port);
    static thread_local std::vector<char> buffer(65536);
    for (;;) {
        ssize_t got = recv(diag->fd, buffer.data(), buffer.size(), 0);
        if (got <= 0) return false;
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, (size_t)got); h = NLMSG_NEXT(h, got)) {
            if (h->nlmsg_seq != request.nlh.nlmsg_seq) continue;  // a late answer to an earlier request
            if (h->nlmsg_type == NLMSG_DONE) return true;
            if (h->nlmsg_type == NLMSG_ERROR) return false;
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
            const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            if (msg->id.idiag_dport != port || std::memcmp(msg->id.idiag_dst, local->addr, n) != 0 ||
                is_closed_record(msg) || !owner_told(msg))
                continue;
            each(context, cookie_of(msg), (uid_t)msg->idiag_uid);
        }
    }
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
