// Who owns the other end of a local TCP connection. Every user of the machine shares loopback,
// so a local endpoint learns its peer's user from the kernel's socket tables (/proc/net/tcp and
// /proc/net/tcp6): the peer's socket is the entry whose local address is the connection's remote
// one and whose remote address is the connection's local one. A socket already closed by its
// program and waiting out its last state (TIME_WAIT) has no owner there any more; such a peer,
// and one not found at all, is of an unknown owner. Nothing here logs.
#pragma once
#include <sys/types.h>

#include <cstdint>

struct platform_tcp_endpoint {
    int family;        // AF_INET or AF_INET6
    uint8_t addr[16];  // 4 bytes for AF_INET, in network order as in in_addr / in6_addr
    uint16_t port;     // host order
};

struct platform_tcp_owner {
    uid_t uid;
    unsigned long inode;  // the socket's inode number (0 for a socket no program holds any more)
};

// In the text of one kernel table (the content of /proc/net/tcp, or tcp6 when `v6`), the socket
// bound to `local` and connected to `remote`; with remote null, a listening socket on local's port
// whose address is local's or the wildcard. False when there is none, or it is in TIME_WAIT.
bool platform_tcp_table_find(const char* text, bool v6, const platform_tcp_endpoint* local,
                             const platform_tcp_endpoint* remote, platform_tcp_owner* out);

// A socket for the kernel's socket diagnostics that a caller of many look-ups keeps (opened at
// the first look-up); close it with platform_tcp_diag_close. One thread at a time uses it.
struct platform_tcp_diag {
    int fd = -1;
    uint32_t seq = 0;
};
void platform_tcp_diag_close(platform_tcp_diag* diag);

// The owner of the peer of a connected TCP socket descriptor (found by the addresses the
// descriptor reports, through the kernel's socket diagnostics: the same facts as the tables,
// looked up for the one socket; on `diag` when given). *peer_port (when given) receives the
// peer's port. False when unknown, for a peer its program closed whose close this side
// acknowledged (only a time-wait record is left of it, which keeps no owner), and for one its
// program closed before, where the kernel does not keep its owner (see below).
bool platform_tcp_peer_owner(int fd, platform_tcp_owner* out, uint16_t* peer_port, platform_tcp_diag* diag = nullptr);

// What the kernel tells of the peer of a connected socket: its owner while the peer's socket
// lives, and its cookie (the kernel's number for a socket, never given twice, which the small
// record left of a closed socket keeps) also after.
struct platform_tcp_peer {
    platform_tcp_owner owner;  // valid when owner_known
    uint64_t cookie;
    bool owner_known;
    bool closed_record;  // only the record of a socket its program closed is left: no owner
};
// The peer of a connected TCP socket descriptor, as platform_tcp_peer_owner finds it, with its
// cookie. False when neither the peer's socket nor a closed record of it is found.
bool platform_tcp_peer_find(int fd, platform_tcp_peer* out, uint16_t* peer_port, platform_tcp_diag* diag);
// The same for the connection between `local` (this side) and `remote` (the peer), as accept
// reports it: no call on the connection's own socket, which would hold its lock (segments that
// come meanwhile are merged, and a peer's data and close merged are acknowledged at once: the
// peer's owner is gone from then on).
bool platform_tcp_peer_of(const platform_tcp_endpoint* local, const platform_tcp_endpoint* remote,
                          platform_tcp_peer* out, platform_tcp_diag* diag);
// A socket address (AF_INET or AF_INET6) as an endpoint; false for another family.
bool platform_tcp_endpoint_of(const void* sockaddr_storage_, platform_tcp_endpoint* out);
// The client sockets connected now to `local` (an address this process listens on) whose owner
// the kernel tells, one call of `each` per socket, with its cookie and owner: the owners of a
// whole queue of connections in one request (its cost is about 1 ms plus 1-2 us per socket).
// False when the kernel could not be asked.
bool platform_tcp_clients_of(const platform_tcp_endpoint* local, platform_tcp_diag* diag,
                             void (*each)(void* context, uint64_t cookie, uid_t uid), void* context);
// Connections waiting in a listening socket's accept queue; -1 when unknown.
int platform_tcp_accept_queue_length(int listen_fd);
// Whether the kernel tells the owner of a socket its program has closed while its connection
// still ends (a client that wrote and closed at once). Older kernels report root for all of
// them: there such a peer is of an unknown owner. Found by a probe on loopback at the first call
// (well under a millisecond), then kept.
bool platform_tcp_orphans_keep_owner(void);
// The owner of the socket listening on the address (IPv4 or IPv6). False when none is found.
bool platform_tcp_listener_owner(const platform_tcp_endpoint* addr, platform_tcp_owner* out);
// Whether the process holds the socket of this inode among its open descriptors.
bool platform_process_holds_socket(pid_t pid, unsigned long inode);
