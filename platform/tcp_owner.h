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
// whose address is local's or the wildcard. False when there is none, or only the record of a
// socket its program closed (TIME_WAIT, or its substate FIN_WAIT2 with the time-wait timer: no
// owner), or one still connecting.
bool platform_tcp_table_find(const char* text, bool v6, const platform_tcp_endpoint* local,
                             const platform_tcp_endpoint* remote, platform_tcp_owner* out);

// A socket for the kernel's socket diagnostics that a caller of many look-ups keeps (opened at
// the first look-up); close it with platform_tcp_diag_close. One thread at a time uses it.
struct platform_tcp_diag {
    int fd = -1;
    uint32_t seq = 0;
    int refused = 0;  // the errno with which the system refused diagnostics to this process; 0: not refused
    bool family_by_family = false;  // the kernel looks at both families in one request no more
};
void platform_tcp_diag_close(platform_tcp_diag* diag);
// Whether the kernel's socket diagnostics can be asked here (the socket is opened and one request
// made): false where the system refuses them to this process (a seccomp filter, a service
// manager's address-family restriction, a security module), with the errno it gave in *refusal;
// every later call on `diag` then knows it at once. The refusal may come only with the requests
// (EPERM or EACCES on their send or receive, or as the kernel's answer: a security module's
// policy without netlink read permission, a seccomp filter on sending or receiving): a look-up or
// look that meets it notes it on `diag` the same way (`refused` turns non-zero). Look-ups then
// read the kernel's TCP tables instead (the one that met it too): a live socket's owner is told
// the same way, but the record of a socket its program closed keeps no cookie there, and no look
// at a whole queue can be had.
bool platform_tcp_diag_usable(platform_tcp_diag* diag, int* refusal);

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
// peer's owner is gone from then on). A peer on an IPv6 socket connected to the IPv4-mapped
// address of an IPv4 `local` is found too. Where diagnostics are refused, from the kernel's TCP
// tables (the cookie is 0 then). Only a socket that can be the peer of an accepted connection
// counts (not one still connecting).
bool platform_tcp_peer_of(const platform_tcp_endpoint* local, const platform_tcp_endpoint* remote,
                          platform_tcp_peer* out, platform_tcp_diag* diag);
// The peers of the connections to the listener at `local`, in one read of the kernel's TCP
// table of local's family (or, with mapped_table, of the IPv6 table, for the IPv6 sockets
// connected to the IPv4-mapped address of an IPv4 `local`): for each live socket connected to
// `local` (not one still connecting, nor the record of one its program closed), `each` with its
// own endpoint as local's side reports it (the IPv4 form of a mapped one) and its owner
// (owner_known false for a socket its program closed, where the kernel does not keep its owner).
// Where the diagnostics are refused, this judges at once every connection accepted before it:
// a read costs some milliseconds and a microsecond or two per socket the machine holds, however
// many connections it judges. False when the table cannot be read.
bool platform_tcp_table_peers_of(const platform_tcp_endpoint* local, bool mapped_table,
                                 void (*each)(void* context, const platform_tcp_endpoint* peer, bool owner_known,
                                              const platform_tcp_owner* owner),
                                 void* context);
// Whether the connection of a connected socket still stands: false once it was reset or aborted
// (its address pair is then no longer its own, and another socket may already have taken the
// peer's). Asked of the socket itself (which holds its lock a moment): after a look-up of the
// peer by the address pair, it confirms that the socket found was this very connection's peer.
bool platform_tcp_connection_stands(int fd);
// A socket address (AF_INET or AF_INET6) as an endpoint; false for another family.
bool platform_tcp_endpoint_of(const void* sockaddr_storage_, platform_tcp_endpoint* out);
// The peers of the connections to the listener at `local` (an address this process listens on)
// that this side has not ended: those waiting to be accepted, and those accepted and still open.
// One call of `each` per peer socket, with its cookie and its owner where the kernel tells it
// (owner_known false for the record of a socket its program has closed: only its cookie is left).
// Peers of connections this side has closed are left out, however many another user keeps open.
// The owners of a whole queue at once, IPv6 sockets connected to an IPv4 listener's mapped
// address included: one look through the kernel's table of TCP sockets, about 1-3 ms plus 1-2 us
// per peer told (two looks on kernels that take one family at a time). False when the kernel
// could not be asked or did not answer in full within 100 ms (the diagnostics socket is then
// opened anew at its next use, so that no late answer is taken for another's).
bool platform_tcp_peers_of(const platform_tcp_endpoint* local, platform_tcp_diag* diag,
                           void (*each)(void* context, uint64_t cookie, bool owner_known, uid_t uid), void* context);
// Connections waiting in a listening socket's accept queue; -1 when unknown.
int platform_tcp_accept_queue_length(int listen_fd);
// Whether the kernel tells the owner of a socket its program has closed while its connection
// still ends (a client that wrote and closed at once). Older kernels report root for all of
// them: there such a peer is of an unknown owner. Found by a probe on loopback at the first call
// (well under a millisecond with the diagnostics; a read of the kernel's tables without them),
// then kept; the probe's closed socket stays in its state while it is looked up, so the answer
// is the same however many sockets the machine holds.
bool platform_tcp_orphans_keep_owner(void);
// The owner of the socket listening on the address (IPv4 or IPv6). False when none is found.
bool platform_tcp_listener_owner(const platform_tcp_endpoint* addr, platform_tcp_owner* out);
// Whether the process holds the socket of this inode among its open descriptors.
bool platform_process_holds_socket(pid_t pid, unsigned long inode);
// A process that holds the socket of this inode, among those whose descriptors this process may
// look at (its user's); 0 when none is found.
pid_t platform_process_holding_socket(unsigned long inode);
