#include "app/ipc_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "app/ipc_owners_seen.h"
#include "foundation/ipc_addr.h"
#include "foundation/log_limiter.h"
#include "foundation/w_log.h"
#include "platform/clock.h"
#include "platform/tcp_owner.h"
#include "platform/thread_name.h"

namespace {

constexpr uint64_t ACCEPTED_ID = 0;  // the epoll entry of the accepted connections' hand-over
constexpr size_t READ_CHUNK = 65536;  // at most this much is taken from a connection at a time
constexpr int READY_MAX = 64;
constexpr int HANDOVER_BYTES = 1 << 20;  // 65536 connections waiting to be served, at most
// Connections the acceptor takes in a row before it looks at its stop signal again.
constexpr size_t ACCEPTS_IN_A_ROW = 1024;
// Connections waiting to be accepted: a burst must not overflow the queue while the acceptor
// waits for a processor (the kernel drops what does not fit, and the peer's connect then waits a
// second to try again).
constexpr int BACKLOG = SOMAXCONN;
// A queue longer than this is judged from a look at all its peers at once, taken again at least
// each SNAPSHOT_MS while it lasts: a peer that wrote and closed keeps its owner only until this
// side acknowledges its close (some 40 ms), and a long queue takes longer than that to go
// through one by one.
constexpr int SNAPSHOT_QUEUE = 16;
constexpr uint64_t SNAPSHOT_MS = 5;
// What the acceptor waits after its wake-up before it accepts (see acceptor_main).
constexpr int SETTLE_MS = 1;
// Where owners are read from the kernel's tables, the connections one read of them judges, at
// most (each holds a descriptor meanwhile): as many as the queue holds.
constexpr size_t TABLE_BATCH_MAX = BACKLOG;

// A connection accepted and not yet judged: its descriptor, and its peer's address as accept
// told it.
struct unjudged {
    int fd;
    sockaddr_storage from;
};

// An accepted connection of the owner's, as the acceptor hands it to the serving thread.
struct accepted_connection {
    int fd;
    unsigned long peer_inode;
};
static_assert(sizeof(accepted_connection) <= PIPE_BUF, "written whole into the hand-over pipe");

struct connection {
    int fd = -1;
    std::vector<uint8_t> out;  // queued bytes, from out_pos on
    size_t out_pos = 0;
    bool broken = false;  // a write failed: nothing more is written
    bool watching_out = false;
};

// "tcp://host:port" of a loopback address (checked first) as a socket address.
bool listen_address(const char* addr, sockaddr_storage* out, socklen_t* len) {
    bool ipv6 = false;
    if (!ipc_addr_is_loopback(addr, &ipv6)) return false;
    const char* host = addr + std::strlen("tcp://");
    const char* colon = std::strrchr(host, ':');
    std::string host_text(host, colon);
    if (ipv6) host_text = host_text.substr(1, host_text.size() - 2);  // the brackets
    const char* port_text = colon + 1;
    unsigned long port = std::strcmp(port_text, "*") == 0 ? 0 : std::strtoul(port_text, nullptr, 10);
    *out = {};
    if (ipv6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(out);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons((uint16_t)port);
        if (inet_pton(AF_INET6, host_text.c_str(), &a->sin6_addr) != 1) return false;
        *len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(out);
        a->sin_family = AF_INET;
        a->sin_port = htons((uint16_t)port);
        if (inet_pton(AF_INET, host_text.c_str(), &a->sin_addr) != 1) return false;
        *len = sizeof *a;
    }
    return true;
}

}  // namespace

struct ipc_server {
    int listen_fd = -1;
    int epoll_fd = -1;
    uint16_t port = 0;
    uid_t owner_uid = 0;
    uint64_t (*clock_ms)(void) = nullptr;
    uint64_t next_id = 1;
    std::unordered_map<uint64_t, connection> connections;
    epoll_event ready[READY_MAX] = {};
    int ready_count = 0;
    int ready_pos = 0;
    uint8_t chunk[READ_CHUNK];
    // The acceptor: its thread, its stop signal, and the pipe that hands what it accepted over.
    std::thread acceptor;
    int stop_fd = -1;
    int handover[2] = {-1, -1};
    // The acceptor's own.
    log_limiter refusals;
    platform_tcp_diag diag;
    bool tables_logged = false;  // the log told that owners are read from the kernel's TCP tables
    platform_tcp_endpoint listen_at{};
    // The owners of the peers of connections not ended by this side, as the looks at the queue
    // saw them (and not yet used).
    ipc_owners_seen owners_seen;
    uint64_t next_snapshot_ms = 0;  // the next look at the whole queue, not before
    bool pause = false;  // an accept failed for want of a descriptor or memory
    std::vector<unjudged> batch;  // where owners are read from the tables: the connections of one read
};

namespace {

void watch(ipc_server* s, int op, int fd, uint64_t id, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = id;
    epoll_ctl(s->epoll_fd, op, fd, &ev);
}

void drop(ipc_server* s, uint64_t id) {
    auto it = s->connections.find(id);
    if (it == s->connections.end()) return;
    epoll_ctl(s->epoll_fd, EPOLL_CTL_DEL, it->second.fd, nullptr);
    close(it->second.fd);
    s->connections.erase(it);
}

// Writes what the kernel takes of the queue now; the connection is watched for room to write
// while something stays queued.
void flush(ipc_server* s, uint64_t id, connection* c) {
    while (!c->broken && c->out_pos < c->out.size()) {
        ssize_t n = send(c->fd, c->out.data() + c->out_pos, c->out.size() - c->out_pos, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            c->out_pos += (size_t)n;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            c->broken = true;  // the peer is gone: its end shows as the close of its stream
        }
    }
    if (c->broken || c->out_pos == c->out.size()) {
        if (c->out.capacity() > READ_CHUNK) std::vector<uint8_t>().swap(c->out);
        c->out.clear();
        c->out_pos = 0;
    }
    const bool want_out = !c->out.empty();
    if (want_out != c->watching_out) {
        c->watching_out = want_out;
        watch(s, EPOLL_CTL_MOD, c->fd, id, want_out ? EPOLLIN | EPOLLOUT : EPOLLIN);
    }
}

void log_suppressed(ipc_server* s, uint64_t now_ms);

// The count of an interval that ended comes before the next refusal's line, also when the
// refusal is accepted in the same run of accepts as the last one of that interval.
void log_refusal(ipc_server* s, const char* why, uid_t uid, uint16_t peer_port, uint64_t now_ms) {
    log_suppressed(s, now_ms);
    if (!log_limiter_admit(&s->refusals, now_ms)) return;
    if (!why)
        w_log_printf(W_LOG_POS_FMT "WARN: refused a connection of user %u (peer port %u): the IPC endpoint serves only "
                     "the programs of user %u\n",
                     W_LOG_POS, (unsigned)uid, (unsigned)peer_port, (unsigned)s->owner_uid);
    else
        w_log_printf(W_LOG_POS_FMT "WARN: refused a connection (peer port %u): %s\n", W_LOG_POS, (unsigned)peer_port, why);
}

void log_suppressed(ipc_server* s, uint64_t now_ms) {
    uint64_t n = log_limiter_take_suppressed(&s->refusals, now_ms);
    if (n)
        w_log_printf(W_LOG_POS_FMT "WARN: %llu more connections refused in the last %llu s\n", W_LOG_POS,
                     (unsigned long long)n, (unsigned long long)(s->refusals.interval_ms / 1000));
}

// That owners are read from the kernel's TCP tables, where the system refuses diagnostics: at the
// start, or once where the refusal comes only with the requests.
void log_tables_instead(int refusal) {
    w_log_printf(W_LOG_POS_FMT "WARN: this system refuses the kernel's socket diagnostics to this program (%s): the "
                 "IPC endpoint reads its clients' owners from the kernel's TCP tables instead, one read for all the "
                 "connections waiting, so a client that writes and closes %s is refused (one that waits for the "
                 "answer is served)\n",
                 W_LOG_POS, strerror(refusal),
                 platform_tcp_orphans_keep_owner() ? "at once, when its close is acknowledged before the tables are "
                                                     "read (a busy machine, long tables),"
                                                   : "before it is served");
}

// Notes the owners of the peers of every connection this side has not ended (those waiting in
// the acceptor's queue, and the owner's served ones), so that one that closes while it waits is
// still judged by the owner its socket had (the record left of its socket keeps its cookie).
// An owner stays noted while the looks see its peer, live or as that record: connections this
// side has ended leave the table, however many of them another user keeps open.
void look_at_the_queue(ipc_server* s) {
    const bool seen = platform_tcp_peers_of(&s->listen_at, &s->diag, [](void* seen, uint64_t cookie, bool owner_known, uid_t uid) {
        ipc_owners_seen_note(static_cast<ipc_owners_seen*>(seen), cookie, owner_known, uid);
    }, &s->owners_seen);
    if (seen) ipc_owners_seen_look_done(&s->owners_seen);
}

constexpr const char* CLOSED = "its owner cannot be told (its program closed it before it was served)";
constexpr const char* RESET = "its owner cannot be told (it was reset before it was served)";

// The owner of an accepted connection's peer: its socket's, or, where only the record of its
// closed socket is left, the one a look at the queue saw for that very socket (the record keeps
// the socket's cookie, which the kernel never gives twice). The peer is found by the
// connection's address pair; that this is the pair of this very connection is confirmed after
// (a connection reset before it was accepted leaves its pair free, and the owner's next client
// may have been given it meanwhile). Null when the owner is told, else why it cannot be.
const char* peer_owner(ipc_server* s, int fd, const sockaddr_storage& from, platform_tcp_owner* owner,
                       uint16_t* peer_port) {
    platform_tcp_endpoint remote{};
    if (!platform_tcp_endpoint_of(&from, &remote)) return CLOSED;
    *peer_port = remote.port;
    platform_tcp_peer peer{};
    const bool found = platform_tcp_peer_of(&s->listen_at, &remote, &peer, &s->diag);
    if (!platform_tcp_connection_stands(fd)) return RESET;
    if (!found) return CLOSED;
    uid_t seen_uid = 0;
    const bool was_seen = peer.cookie && ipc_owners_seen_take(&s->owners_seen, peer.cookie, &seen_uid);
    if (peer.owner_known) {
        *owner = peer.owner;
        return nullptr;
    }
    if (peer.closed_record && was_seen) {
        *owner = {seen_uid, 0};
        return nullptr;
    }
    return CLOSED;
}

enum class taken { CONNECTION, RETRY, NONE_WAITS, SHORT };

// The next waiting connection, with its peer's address as accept tells it (asked of the socket,
// it would be locked meanwhile). SHORT: no descriptor or memory left for it.
taken accept_next(ipc_server* s, unjudged* out) {
    *out = {};
    socklen_t from_len = sizeof out->from;
    out->fd = accept4(s->listen_fd, reinterpret_cast<sockaddr*>(&out->from), &from_len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (out->fd >= 0) return taken::CONNECTION;
    if (errno == ECONNABORTED || errno == EINTR || errno == EPROTO) return taken::RETRY;  // the next one
    if (errno != EAGAIN && errno != EWOULDBLOCK) return taken::SHORT;
    ipc_owners_seen_clear(&s->owners_seen);  // nothing waits to be judged any more
    return taken::NONE_WAITS;
}

// No descriptor or memory left: the connections wait in the kernel's queue a while.
void pause_accepting(ipc_server* s) {
    const int error = errno;
    const uint64_t now_ms = s->clock_ms();
    log_suppressed(s, now_ms);
    if (log_limiter_admit(&s->refusals, now_ms))
        w_log_printf(W_LOG_POS_FMT "WARN: accept failed: %s\n", W_LOG_POS, strerror(error));
    s->pause = true;
}

// A judged connection: the owner's goes to the serving thread, any other is refused (why: the
// reason it cannot be told, null when its owner is `owner`).
void settle(ipc_server* s, int fd, const char* why, const platform_tcp_owner& owner, uint16_t peer_port) {
    if (!why && owner.uid == s->owner_uid) {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const accepted_connection a{fd, owner.inode};
        if (write(s->handover[1], &a, sizeof a) == (ssize_t)sizeof a) return;
        why = "too many connections wait to be served";
    }
    log_refusal(s, why, owner.uid, peer_port, s->clock_ms());
    // Where owners are read from the kernel's tables, reset, so that nothing of it stays there:
    // the end of a closed one waits out a minute in them on this side, and on the other for as
    // long as its program holds it; another user's thousands of them would make each read that
    // much longer. (Closed, its client can still write its request before it reads the end.)
    if (s->diag.refused) {
        linger reset{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    close(fd);
}

// Accepts one waiting connection and judges it by its owner at once, while the peer's socket
// still tells it (a peer that closed keeps its owner only until its close is acknowledged, some
// 40 ms later, unless a look at the queue saw it). False when none waits.
bool accept_one(ipc_server* s) {
    unjudged c;
    switch (accept_next(s, &c)) {
        case taken::RETRY: return true;
        case taken::NONE_WAITS: return false;
        case taken::SHORT: pause_accepting(s); return false;
        case taken::CONNECTION: break;
    }
    platform_tcp_owner owner{};
    uint16_t peer_port = 0;
    const char* why = peer_owner(s, c.fd, c.from, &owner, &peer_port);
    settle(s, c.fd, why, owner, peer_port);
    return true;
}

// A peer's endpoint as a key: its family, address and port.
std::string endpoint_key(const platform_tcp_endpoint& e) {
    std::string key(1, (char)(e.family == AF_INET6));
    key.append(reinterpret_cast<const char*>(e.addr), e.family == AF_INET6 ? 16 : 4);
    key.append(reinterpret_cast<const char*>(&e.port), sizeof e.port);
    return key;
}

// What one read of the tables told of a waiting connection's peer.
struct peer_in_table {
    bool found = false;
    bool owner_known = false;
    platform_tcp_owner owner{};
};
struct table_read {
    std::unordered_map<std::string, peer_in_table> peers;  // of the connections judged, by endpoint
    size_t unfound = 0;
};

// Where owners are read from the kernel's tables: takes the connections waiting (up to the
// queue's length, as the descriptors allow), reads the tables once for all of them, and judges
// each by the owner its peer had in that read, as a look-up by its address pair would; but at
// the cost of one read for all that wait (a read per connection let another user's flood keep
// the owner's clients waiting for ever: some milliseconds each, and tens of milliseconds on a
// machine of many sockets). The read comes after their accept and before the check that each
// still stands, so that the peer found for a connection is its own, as for a look-up. The
// connections judged; 0 when none waited.
size_t judge_from_tables(ipc_server* s) {
    std::vector<unjudged>& batch = s->batch;
    batch.clear();
    while (batch.size() < TABLE_BATCH_MAX) {
        unjudged c;
        const taken t = accept_next(s, &c);
        if (t == taken::CONNECTION) batch.push_back(c);
        if (t == taken::NONE_WAITS) break;
        if (t == taken::SHORT) {
            if (batch.empty()) pause_accepting(s);  // otherwise the ones taken free their descriptors first
            break;
        }
    }
    if (batch.empty()) return 0;
    table_read read;
    for (const unjudged& c : batch) {
        platform_tcp_endpoint e{};
        if (platform_tcp_endpoint_of(&c.from, &e)) read.peers.try_emplace(endpoint_key(e));
    }
    read.unfound = read.peers.size();
    auto note = [](void* context, const platform_tcp_endpoint* peer, bool owner_known, const platform_tcp_owner* owner) {
        auto* r = static_cast<table_read*>(context);
        auto it = r->peers.find(endpoint_key(*peer));
        if (it == r->peers.end() || it->second.found) return;
        it->second = {true, owner_known, *owner};
        r->unfound--;
    };
    platform_tcp_table_peers_of(&s->listen_at, false, note, &read);
    // IPv6 sockets of an IPv4 listener's mapped address are in the IPv6 table.
    if (read.unfound) platform_tcp_table_peers_of(&s->listen_at, true, note, &read);
    for (const unjudged& c : batch) {
        platform_tcp_endpoint remote{};
        platform_tcp_owner owner{};
        const char* why = CLOSED;
        if (platform_tcp_endpoint_of(&c.from, &remote)) {
            const peer_in_table& peer = read.peers[endpoint_key(remote)];
            if (!platform_tcp_connection_stands(c.fd)) {
                why = RESET;
            } else if (peer.found && peer.owner_known) {
                owner = peer.owner;
                why = nullptr;
            }
        }
        settle(s, c.fd, why, owner, remote.port);
    }
    return batch.size();
}

void acceptor_main(ipc_server* s) {
    pollfd fds[2] = {{s->stop_fd, POLLIN, 0}, {s->listen_fd, POLLIN, 0}};
    for (;;) {
        // While refusals are counted, the count is logged once its interval is over. After a
        // failed accept only the stop signal is heard for a moment.
        const bool pause = s->pause;
        s->pause = false;
        int rc = poll(fds, pause ? 1 : 2, pause || s->refusals.started || s->refusals.ended_suppressed ? 100 : -1);
        fds[1].revents = pause ? 0 : fds[1].revents;
        if (rc < 0 && errno != EINTR) break;
        if (fds[0].revents) break;
        log_suppressed(s, s->clock_ms());
        if (!(fds[1].revents & POLLIN)) continue;
        // A client's first bytes and its close follow its connection within microseconds;
        // accepting meanwhile holds the new socket's lock, under which the two are merged and the
        // close acknowledged at once, which ends what the kernel tells of the client's owner. So
        // the acceptor lets them come first (what it waits here is well within the ~40 ms a
        // closed client keeps its owner otherwise).
        if (poll(fds, 1, SETTLE_MS) > 0 && fds[0].revents) break;
        for (size_t count = 0; count < ACCEPTS_IN_A_ROW; count++) {
            if (s->diag.refused) {  // owners from the tables: one read for all that wait
                const size_t judged = judge_from_tables(s);
                if (!judged) break;
                count += judged - 1;
                continue;
            }
            // A long queue: its peers' owners are noted first, and again while it lasts.
            // The looks take at most half of the acceptor's time (one costs more the more peers
            // there are), so that the queue still moves.
            const uint64_t now_ms = platform_ticks_ms();
            if (now_ms >= s->next_snapshot_ms &&
                platform_tcp_accept_queue_length(s->listen_fd) > SNAPSHOT_QUEUE) {
                look_at_the_queue(s);
                const uint64_t done_ms = platform_ticks_ms();
                s->next_snapshot_ms = done_ms + std::max(SNAPSHOT_MS, done_ms - now_ms);
            }
            const bool more = accept_one(s);
            if (s->diag.refused && !s->tables_logged) {
                s->tables_logged = true;
                log_tables_instead(s->diag.refused);
            }
            if (!more) break;
        }
    }
}

// The next connection the acceptor handed over, registered for reading. False when none waits.
bool take_accepted(ipc_server* s, ipc_server_event* event) {
    accepted_connection a{};
    ssize_t n;
    do n = read(s->handover[0], &a, sizeof a);
    while (n < 0 && errno == EINTR);
    if (n != (ssize_t)sizeof a) return false;
    const uint64_t id = s->next_id++;
    s->connections[id].fd = a.fd;
    watch(s, EPOLL_CTL_ADD, a.fd, id, EPOLLIN);
    *event = {};
    event->kind = IPC_SERVER_OPENED;
    event->id = id;
    event->peer_inode = a.peer_inode;
    return true;
}

}  // namespace

ipc_server* ipc_server_open(const char* addr, uid_t owner_uid, uint64_t (*clock_ms)(void)) {
    sockaddr_storage at{};
    socklen_t at_len = 0;
    if (!listen_address(addr, &at, &at_len)) {
        w_log_printf(W_LOG_POS_FMT "WARN: ipc_addr %s is not a loopback address (127.0.0.0/8 or [::1]), not opening "
                     "the IPC endpoint\n",
                     W_LOG_POS, addr ? addr : "(null)");
        return nullptr;
    }
    auto* s = new ipc_server;
    s->owner_uid = owner_uid;
    s->owners_seen.endpoint_owner = owner_uid;
    s->clock_ms = clock_ms ? clock_ms : platform_ticks_ms;
    s->listen_fd = socket(at.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    // A restarted program binds again while connections of the last run wait out their end.
    if (s->listen_fd >= 0) setsockopt(s->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    bool ok = s->listen_fd >= 0 && bind(s->listen_fd, reinterpret_cast<sockaddr*>(&at), at_len) == 0 &&
              listen(s->listen_fd, BACKLOG) == 0 && getsockname(s->listen_fd, reinterpret_cast<sockaddr*>(&at), &at_len) == 0;
    if (ok) {
        s->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
        s->stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        ok = s->epoll_fd >= 0 && s->stop_fd >= 0 && pipe2(s->handover, O_CLOEXEC | O_NONBLOCK) == 0;
        // Room for a burst the loop takes a while to serve (the default holds 4096).
        if (ok) fcntl(s->handover[1], F_SETPIPE_SZ, HANDOVER_BYTES);
    }
    if (ok) ok = platform_tcp_endpoint_of(&at, &s->listen_at);
    int refusal = 0;
    const bool diagnostics = ok && platform_tcp_diag_usable(&s->diag, &refusal);
    s->tables_logged = !diagnostics;  // the start tells it then
    if (ok) {
        try {
            s->acceptor = std::thread(acceptor_main, s);
            platform_thread_name(s->acceptor, "ipc accept");
        } catch (const std::system_error&) {
            ok = false;
        }
    }
    if (!ok) {
        w_log_printf(W_LOG_POS_FMT "WARN: zmq_bind failed (zmq_ipc_socket)\n", W_LOG_POS);
        ipc_server_close(s);
        return nullptr;
    }
    // Which way the owners are told, and what that means for clients.
    const bool orphans = platform_tcp_orphans_keep_owner();
    if (!diagnostics)
        log_tables_instead(refusal);
    else if (!orphans)
        w_log_printf(W_LOG_POS_FMT "WARN: this system's kernel does not tell who owns a client's socket once the client "
                     "has closed it: a client that writes and closes before it is served is refused (one that waits "
                     "for the answer is served)\n",
                     W_LOG_POS);
    else
        w_log_printf(W_LOG_POS_FMT "IPC endpoint: clients are judged by their owners as the kernel's socket diagnostics "
                     "tell them (a client that writes and closes at once is served too)\n",
                     W_LOG_POS);
    s->port = ntohs(at.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&at)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&at)->sin_port);
    watch(s, EPOLL_CTL_ADD, s->handover[0], ACCEPTED_ID, EPOLLIN);
    return s;
}

void ipc_server_close(ipc_server* server) {
    if (!server) return;
    if (server->acceptor.joinable()) {
        uint64_t one = 1;
        (void)!write(server->stop_fd, &one, sizeof one);
        server->acceptor.join();
    }
    // What the acceptor handed over and nobody took.
    if (server->handover[0] >= 0) {
        accepted_connection a{};
        while (read(server->handover[0], &a, sizeof a) == (ssize_t)sizeof a) close(a.fd);
    }
    for (auto& [id, c] : server->connections) close(c.fd);
    platform_tcp_diag_close(&server->diag);
    for (int fd : {server->listen_fd, server->epoll_fd, server->stop_fd, server->handover[0], server->handover[1]})
        if (fd >= 0) close(fd);
    delete server;
}

uint16_t ipc_server_port(const ipc_server* server) { return server->port; }
int ipc_server_poll_fd(const ipc_server* server) { return server->epoll_fd; }
size_t ipc_server_connection_count(const ipc_server* server) { return server->connections.size(); }

bool ipc_server_next(ipc_server* s, ipc_server_event* event) {
    bool polled = false;
    for (;;) {
        while (s->ready_pos < s->ready_count) {
            epoll_event& ev = s->ready[s->ready_pos];
            const uint64_t id = ev.data.u64;
            if (id == ACCEPTED_ID) {
                if (take_accepted(s, event)) return true;  // the entry stays: the next call takes the next
                s->ready_pos++;
                continue;
            }
            auto it = s->connections.find(id);
            if (it == s->connections.end()) {  // closed since
                s->ready_pos++;
                continue;
            }
            connection& c = it->second;
            if (ev.events & EPOLLOUT) {
                ev.events &= ~EPOLLOUT;
                flush(s, id, &c);
            }
            s->ready_pos++;
            if (!(ev.events & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP))) continue;
            ssize_t n;
            do n = recv(c.fd, s->chunk, sizeof s->chunk, 0);
            while (n < 0 && errno == EINTR);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            *event = {};
            event->id = id;
            if (n > 0) {
                // More may wait: it is read at the next readiness, after the others had theirs.
                event->kind = IPC_SERVER_DATA;
                event->data = s->chunk;
                event->data_len = (size_t)n;
                return true;
            }
            event->kind = IPC_SERVER_CLOSED;  // its end (or a reset), after every byte before it
            drop(s, id);
            return true;
        }
        if (polled) return false;
        polled = true;
        s->ready_pos = 0;
        s->ready_count = epoll_wait(s->epoll_fd, s->ready, READY_MAX, 0);
        if (s->ready_count <= 0) {
            s->ready_count = 0;
            return false;
        }
    }
}

bool ipc_server_send(ipc_server* s, uint64_t id, const void* bytes, size_t n) {
    auto it = s->connections.find(id);
    if (it == s->connections.end() || it->second.broken) return false;
    connection& c = it->second;
    if (c.out_pos > 0 && c.out_pos >= c.out.size() / 2) {  // what went out leaves the queue
        c.out.erase(c.out.begin(), c.out.begin() + (std::ptrdiff_t)c.out_pos);
        c.out_pos = 0;
    }
    const auto* p = static_cast<const uint8_t*>(bytes);
    c.out.insert(c.out.end(), p, p + n);
    flush(s, id, &c);
    return !c.broken;
}

size_t ipc_server_queued(const ipc_server* s, uint64_t id) {
    auto it = s->connections.find(id);
    return it == s->connections.end() ? 0 : it->second.out.size() - it->second.out_pos;
}

void ipc_server_close_connection(ipc_server* s, uint64_t id) {
    auto it = s->connections.find(id);
    if (it == s->connections.end()) return;
    flush(s, id, &it->second);
    drop(s, id);
}
