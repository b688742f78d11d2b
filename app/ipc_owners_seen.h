// The owners the IPC endpoint's looks at its queue saw, by the peer socket's cookie (the kernel's
// number for a socket, never given twice, which the record left of a closed socket keeps): so
// that a peer that closes while its connection waits is still judged by the owner its socket
// had. Only peers of connections the endpoint has not ended are noted (the looks tell no others);
// each is kept while the looks see it, live or as that record, and forgotten once taken.
// Bounded, the peers of the endpoint's owner apart from all others': another user's connections
// that nobody accepted (a queue overflowed: the kernel dropped the last step of their handshake,
// and with SYN cookies kept nothing of them) stay ESTABLISHED on their side for good, and every
// look tells them, as many as that user makes; they must never leave the owner's peers no room.
// Not thread-safe: the endpoint's acceptor alone uses it.
#pragma once
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <unordered_map>

// Owners noted at most, of the endpoint owner's peers and as many of others'; a few looks in a
// row that do not see a peer forget it (a look may miss one that changes meanwhile).
constexpr size_t IPC_OWNERS_SEEN_MAX = 4 * SOMAXCONN;
constexpr uint32_t IPC_OWNERS_SEEN_LOOKS_MISSED_MAX = 2;

struct ipc_owner_seen {
    uid_t uid;
    uint32_t look;  // the last look that saw the peer
};

struct ipc_owners_seen {
    uid_t endpoint_owner = 0;  // whose peers have room of their own
    std::unordered_map<uint64_t, ipc_owner_seen> peers;
    size_t of_endpoint_owner = 0;  // the peers noted that are endpoint_owner's
    uint32_t looks = 0;            // the looks done
};

// A peer the look under way saw: its owner, or (owner_known false) only the record left of its
// closed socket.
void ipc_owners_seen_note(ipc_owners_seen* seen, uint64_t cookie, bool owner_known, uid_t uid);
// The look under way is done: the peers the last looks did not see are forgotten.
void ipc_owners_seen_look_done(ipc_owners_seen* seen);
// The owner noted for the peer socket of this cookie, forgotten then; false when none is.
bool ipc_owners_seen_take(ipc_owners_seen* seen, uint64_t cookie, uid_t* uid);
// No connection waits any more: all is forgotten.
void ipc_owners_seen_clear(ipc_owners_seen* seen);
