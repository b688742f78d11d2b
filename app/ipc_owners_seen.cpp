/*
 * Maps peer cookies to owners, with a separate cap for each kind of peer. Each note stamps a peer
 * with the number of the look under way (looks + 1). Each finished look increments looks and
 * forgets peers that went unseen for more than two looks. of_endpoint_owner counts the endpoint
 * owner's entries, so that owner's peers and everyone else's are capped apart.
 */
#include "app/ipc_owners_seen.h"

#include <iterator>

namespace {

// Forgets one peer noted.
void forget(ipc_owners_seen* seen, std::unordered_map<uint64_t, ipc_owner_seen>::iterator it) {
    if (it->second.uid == seen->endpoint_owner) seen->of_endpoint_owner--;
    seen->peers.erase(it);
}

}  // namespace

void ipc_owners_seen_note(ipc_owners_seen* seen, uint64_t cookie, bool owner_known, uid_t uid) {
    auto it = seen->peers.find(cookie);
    if (it != seen->peers.end()) {
        // An entry already noted only refreshes its stamp and keeps its uid, even when this look
        // sees just the record of a closed socket.
        it->second.look = seen->looks + 1;
        return;
    }
    const bool owners = uid == seen->endpoint_owner;
    const size_t of_kind = owners ? seen->of_endpoint_owner : seen->peers.size() - seen->of_endpoint_owner;
    // A closed record with no owner noted earlier adds nothing.
    if (!owner_known || of_kind >= IPC_OWNERS_SEEN_MAX) return;
    seen->peers[cookie] = ipc_owner_seen{uid, seen->looks + 1};
    seen->of_endpoint_owner += owners;
}

void ipc_owners_seen_look_done(ipc_owners_seen* seen) {
    seen->looks++;
    for (auto it = seen->peers.begin(); it != seen->peers.end();) {
        auto next = std::next(it);
        // For example, when looks becomes 5, a peer stamped 2 (gap 3) is forgotten, while one
        // stamped 3 (gap 2) is kept.
        if (seen->looks - it->second.look > IPC_OWNERS_SEEN_LOOKS_MISSED_MAX) forget(seen, it);
        it = next;
    }
}

bool ipc_owners_seen_take(ipc_owners_seen* seen, uint64_t cookie, uid_t* uid) {
    auto it = seen->peers.find(cookie);
    if (it == seen->peers.end()) return false;
    *uid = it->second.uid;
    forget(seen, it);
    return true;
}

void ipc_owners_seen_clear(ipc_owners_seen* seen) {
    seen->peers.clear();
    seen->of_endpoint_owner = 0;
}
