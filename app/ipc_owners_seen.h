// The owners the IPC endpoint's looks at its queue saw, by the peer socket's cookie (the kernel's
// number for a socket, never given twice, which the record left of a closed socket keeps): so
// that a peer that closes while its connection waits is still judged by the owner its socket
// had. Only peers of connections the endpoint has not ended are noted (the looks tell no others);
// each is kept while the looks see it, live or as that record, and forgotten once taken.
// Bounded. Not thread-safe: the endpoint's acceptor alone uses it.
#pragma once
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <unordered_map>

// Owners noted at most; a few looks in a row that do not see a peer forget it (a look may miss
// one that changes meanwhile).
constexpr size_t IPC_OWNERS_SEEN_MAX = 4 * SOMAXCONN;
constexpr uint32_t IPC_OWNERS_SEEN_LOOKS_MISSED_MAX = 2;

struct ipc_owner_seen {
    uid_t uid;
    uint32_t look;  // the last look that saw the peer
};

struct ipc_owners_seen {
    std::unordered_map<uint64_t, ipc_owner_seen> peers;
    uint32_t looks = 0;  // the looks done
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
