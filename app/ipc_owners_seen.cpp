#include "app/ipc_owners_seen.h"

void ipc_owners_seen_note(ipc_owners_seen* seen, uint64_t cookie, bool owner_known, uid_t uid) {
    auto it = seen->peers.find(cookie);
    if (it != seen->peers.end()) {
        it->second.look = seen->looks + 1;
    } else if (owner_known && seen->peers.size() < IPC_OWNERS_SEEN_MAX) {
        seen->peers[cookie] = ipc_owner_seen{uid, seen->looks + 1};
    }
}

void ipc_owners_seen_look_done(ipc_owners_seen* seen) {
    seen->looks++;
    std::erase_if(seen->peers,
                  [&](const auto& e) { return seen->looks - e.second.look > IPC_OWNERS_SEEN_LOOKS_MISSED_MAX; });
}

bool ipc_owners_seen_take(ipc_owners_seen* seen, uint64_t cookie, uid_t* uid) {
    auto it = seen->peers.find(cookie);
    if (it == seen->peers.end()) return false;
    *uid = it->second.uid;
    seen->peers.erase(it);
    return true;
}

void ipc_owners_seen_clear(ipc_owners_seen* seen) { seen->peers.clear(); }
