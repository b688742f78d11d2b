// The IPC endpoint's server side: a plain TCP listener on a loopback address that accepts its
// connections itself, so that each one is judged on the socket this side holds.
//
// Every local user shares loopback, so a connection is served only when the peer's socket belongs
// to the user this program runs as. A thread of the server's own accepts connections the moment
// they come and looks their owner up at once, by the connection's own addresses and ports (the
// kernel's socket diagnostics; or its TCP tables where the system refuses those, read once for all
// the connections waiting then, so that a flood of connections costs one read and not one each), on
// a socket it keeps open until it has decided, and confirms after the look-up that this socket
// still holds that address pair (a connection reset before it was judged left the pair free for
// another socket): no other connection can stand in for it, and nothing of it is read before it is
// judged. Peers on IPv6 sockets of an IPv4 address's mapped form are judged the same way. (A peer
// that wrote and closed at once still tells its owner until this side acknowledges its close, some
// 40 ms; while a long queue waits, the owners of all its peers are noted at once every few
// milliseconds, and a peer whose closed socket is the one noted is judged by that owner. The
// acceptor waits a millisecond after it wakes before it accepts, so that a quick client's bytes and
// close come before it holds the new socket. What it cannot judge any more is refused.) A refused
// connection is closed at once (reset where owners are read from the kernel's tables, so that
// nothing of it stays in them); its log lines are bounded (a few each 10 s, then a count). Judged
// connections wait for the serving thread in a hand-over of bounded size.
//
// Bytes of an accepted connection come in order, up to its end: a peer that wrote and closed
// at once still has everything it wrote delivered before the close. Writes never wait: what the
// kernel does not take at once waits in the connection's queue and goes out as the peer reads.
//
// Not thread-safe: one thread (the main loop) uses a server; its acceptor shares nothing with
// that thread but the hand-over.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

struct ipc_server;

// Listens on `addr` ("tcp://<127.x.x.x or [::1]>:<port>", port "*" or 0 for any free one); any
// other address is refused with a log line. A failed bind logs
// "WARN: zmq_bind failed (zmq_ipc_socket)". Null when not listening. Connections are served
// when their peer belongs to `owner_uid`; the start logs which way owners are told and what that
// means for clients. clock_ms (null: the system's tick) paces the log of refused connections.
ipc_server* ipc_server_open(const char* addr, uid_t owner_uid, uint64_t (*clock_ms)(void) = nullptr);
void ipc_server_close(ipc_server* server);  // null is ignored; every connection is closed
// The port listened on.
uint16_t ipc_server_port(const ipc_server* server);
// A descriptor that poll() reports readable while the server has something to do (a
// connection to accept, bytes to read, a queue to write out).
int ipc_server_poll_fd(const ipc_server* server);

enum ipc_server_event_kind : uint8_t {
    IPC_SERVER_OPENED = 0,  // an accepted connection of the owner's
    IPC_SERVER_DATA = 1,    // a chunk of its byte stream
    IPC_SERVER_CLOSED = 2,  // the peer closed it (after its last chunk); the connection is gone
};

struct ipc_server_event {
    ipc_server_event_kind kind;
    uint64_t id;  // the connection's number: never 0, never given twice by a server
    const uint8_t* data;  // DATA: valid until the next call on the server
    size_t data_len;
    unsigned long peer_inode;  // OPENED: the peer socket's inode (0 when its program closed it)
};

// The next event, without waiting; false when nothing is there now.
bool ipc_server_next(ipc_server* server, ipc_server_event* event);

// Writes to a connection: what the kernel does not take now is queued. False when the
// connection is gone or broken (nothing is queued then).
bool ipc_server_send(ipc_server* server, uint64_t id, const void* bytes, size_t n);
// Bytes waiting in the connection's queue (0 for a connection that is gone).
size_t ipc_server_queued(const ipc_server* server, uint64_t id);
// Closes a connection from this side (what is queued and cannot go at once is dropped); no
// event follows for it. An unknown id is ignored.
void ipc_server_close_connection(ipc_server* server, uint64_t id);
// Open connections (accepted and not yet closed).
size_t ipc_server_connection_count(const ipc_server* server);
