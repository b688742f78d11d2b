// The owners the endpoint's looks at its queue noted: what is noted, kept, taken and forgotten,
// and that another user's peers, however many every look sees, never leave the owner's peers
// unnoted (their connections that nobody accepted, a queue overflowed, stay ESTABLISHED on their
// side for good, and each look tells them as peers of connections not ended).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/ipc_owners_seen.h"

namespace {

constexpr uid_t OWNER = 1000, OTHER = 65534;
constexpr uint64_t WATCHED = 1u << 30;  // the cookie each scenario asks about at its end

// `n` live peers of `uid` in the look under way, cookies from `first` on.
void note_many(ipc_owners_seen* seen, uint64_t first, size_t n, uid_t uid) {
    for (size_t i = 0; i < n; i++) ipc_owners_seen_note(seen, first + i, true, uid);
}

}  // namespace

TEST(ipc_owners_seen, the_owners_peers_are_noted_kept_and_forgotten_as_the_looks_see_them) {
    struct scenario {
        const char* name;
        std::function<void(ipc_owners_seen*)> looks;
        bool noted;  // an owner is noted for WATCHED at the end
        uid_t uid;
    } const scenarios[] = {
        {"a live peer of the owner's", [](ipc_owners_seen* s) {
             ipc_owners_seen_note(s, WATCHED, true, OWNER);
             ipc_owners_seen_look_done(s);
         }, true, OWNER},
        {"another user's live peer, noted as theirs", [](ipc_owners_seen* s) {
             ipc_owners_seen_note(s, WATCHED, true, OTHER);
             ipc_owners_seen_look_done(s);
         }, true, OTHER},
        {"the record of a closed socket never seen live tells no owner", [](ipc_owners_seen* s) {
             ipc_owners_seen_note(s, WATCHED, false, 0);
             ipc_owners_seen_look_done(s);
         }, false, 0},
        {"seen live, then only as the record of its closed socket: the owner seen is kept", [](ipc_owners_seen* s) {
             ipc_owners_seen_note(s, WATCHED, true, OWNER);
             ipc_owners_seen_look_done(s);
             for (int look = 0; look < 5; look++) {
                 ipc_owners_seen_note(s, WATCHED, false, 0);
                 ipc_owners_seen_look_done(s);
             }
         }, true, OWNER},
        {"missed by as many looks as may miss it: kept", [](ipc_owners_seen* s) {
             ipc_owners_seen_note(s, WATCHED, true, OWNER);
             ipc_owners_seen_look_done(s);
             for (uint32_t look = 0; look < IPC_OWNERS_SEEN_LOOKS_MISSED_MAX; look++) ipc_owners_seen_look_done(s);
         }, true, OWNER},
        {"missed by one look more: forgotten", [](ipc_owners_seen* s) {
             ipc_owners_seen_note(s, WATCHED, true, OWNER);
             ipc_owners_seen_look_done(s);
             for (uint32_t look = 0; look <= IPC_OWNERS_SEEN_LOOKS_MISSED_MAX; look++) ipc_owners_seen_look_done(s);
         }, false, 0},
        {"nothing waits any more: forgotten", [](ipc_owners_seen* s) {
             ipc_owners_seen_note(s, WATCHED, true, OWNER);
             ipc_owners_seen_look_done(s);
             ipc_owners_seen_clear(s);
         }, false, 0},
        {"taken once: forgotten", [](ipc_owners_seen* s) {
             ipc_owners_seen_note(s, WATCHED, true, OWNER);
             ipc_owners_seen_look_done(s);
             uid_t uid = 0;
             EXPECT_TRUE(ipc_owners_seen_take(s, WATCHED, &uid));
         }, false, 0},
        {"another user's peers beyond the bound, seen by every look before the owner's: the owner's is noted",
         [](ipc_owners_seen* s) {
             for (int look = 0; look < 3; look++) {
                 note_many(s, 1, IPC_OWNERS_SEEN_MAX + 1000, OTHER);
                 ipc_owners_seen_look_done(s);
             }
             note_many(s, 1, IPC_OWNERS_SEEN_MAX + 1000, OTHER);
             ipc_owners_seen_note(s, WATCHED, true, OWNER);
             ipc_owners_seen_look_done(s);
         }, true, OWNER},
        {"another user's peers beyond the bound: theirs beyond it are not noted", [](ipc_owners_seen* s) {
             note_many(s, 1, IPC_OWNERS_SEEN_MAX, OTHER);
             ipc_owners_seen_note(s, WATCHED, true, OTHER);
             ipc_owners_seen_look_done(s);
         }, false, 0},
        {"the owner's own peers beyond the bound: those beyond it are not noted", [](ipc_owners_seen* s) {
             note_many(s, 1, IPC_OWNERS_SEEN_MAX, OWNER);
             ipc_owners_seen_note(s, WATCHED, true, OWNER);
             ipc_owners_seen_look_done(s);
         }, false, 0},
    };
    for (const scenario& sc : scenarios) {
        SCOPED_TRACE(sc.name);
        ipc_owners_seen seen;
        seen.endpoint_owner = OWNER;
        sc.looks(&seen);
        uid_t uid = 0;
        EXPECT_EQ(ipc_owners_seen_take(&seen, WATCHED, &uid), sc.noted);
        if (sc.noted) EXPECT_EQ(uid, sc.uid);
    }
}
