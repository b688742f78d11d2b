// The IPC client list: what each client holds, bounded, and the merge of all of it into the
// monitor's key-group states command.
#include <gtest/gtest.h>

#include <vector>

#include "app/main_ipc.h"
#include "core/xmalloc.h"
#include "engine/monitor_records.h"

namespace {

struct clients_fixture {
    main_ipc_clients clients;
    ~clients_fixture() { main_ipc_clients_clear(&clients); }
    ipc_client* stream(uint8_t id) { return main_ipc_client_add_stream(&clients, &id, 1); }
    // The merged command's states as a vector (freed here).
    std::vector<uint8_t> merged(uint8_t* global = nullptr) {
        monitor_command cmd;
        main_ipc_build_key_group_states(&clients, &cmd);
        EXPECT_EQ(cmd.kind, MONITOR_COMMAND_key_group_states);
        const auto& k = cmd.payload.key_group_states;
        std::vector<uint8_t> out(k.states, k.states + k.count * 2);
        EXPECT_EQ(k.states == nullptr, k.count == 0);
        if (global) *global = k.push_to_mute_global;
        xfree(k.states);
        return out;
    }
};

}  // namespace

TEST(main_ipc, a_fresh_clients_push_to_talk_at_index_5_grows_its_table_to_6_groups) {
    clients_fixture f;
    ipc_client* c = f.stream(1);
    ASSERT_TRUE(main_ipc_client_set_external_ptt(c, 5, true));
    ASSERT_EQ(c->states_count, 6u);
    std::vector<uint8_t> expected(12, 0);
    expected[10] = 1;
    EXPECT_EQ(std::vector<uint8_t>(c->states, c->states + 12), expected);
    // A lower index keeps the table; push-to-mute takes the odd byte.
    ASSERT_TRUE(main_ipc_client_set_external_push_to_mute(c, 2, true));
    EXPECT_EQ(c->states_count, 6u);
    expected[5] = 1;
    EXPECT_EQ(f.merged(), expected);
}

TEST(main_ipc, an_index_beyond_the_key_group_limit_is_refused) {
    clients_fixture f;
    ipc_client* c = f.stream(1);
    for (uint64_t index : {MAIN_IPC_KEY_GROUPS_MAX, (uint64_t)UINT32_MAX, UINT64_MAX}) {
        SCOPED_TRACE(index);
        EXPECT_FALSE(main_ipc_client_set_external_ptt(c, index, true));
        EXPECT_FALSE(main_ipc_client_set_external_push_to_mute(c, index, true));
        EXPECT_EQ(c->states_count, 0u);
        EXPECT_EQ(c->states, nullptr);
    }
    EXPECT_TRUE(main_ipc_client_set_external_ptt(c, MAIN_IPC_KEY_GROUPS_MAX - 1, true));
    EXPECT_EQ(c->states_count, MAIN_IPC_KEY_GROUPS_MAX);
}

TEST(main_ipc, merge_holds_what_any_client_holds) {
    clients_fixture f;
    main_ipc_client_add_internal(&f.clients);  // holds nothing
    ipc_client* a = f.stream(1);
    ipc_client* b = f.stream(2);
    uint8_t global = 9;
    EXPECT_TRUE(f.merged(&global).empty());
    EXPECT_EQ(global, 0);

    // Both hold group 1's push-to-talk; b also a push-to-mute of group 3 and the global one.
    main_ipc_client_set_external_ptt(a, 1, true);
    main_ipc_client_set_external_ptt(b, 1, true);
    main_ipc_client_set_external_push_to_mute(b, 3, true);
    b->push_to_mute_global = 1;
    EXPECT_EQ(f.merged(&global), (std::vector<uint8_t>{0, 0, 1, 0, 0, 0, 0, 1}));
    EXPECT_EQ(global, 1);

    // b goes: a still holds group 1, sized by the largest table left.
    main_ipc_client_remove(&f.clients, b);
    main_ipc_client_free(b);
    EXPECT_EQ(f.merged(&global), (std::vector<uint8_t>{0, 0, 1, 0}));
    EXPECT_EQ(global, 0);

    // a lets go: the command carries 0.
    main_ipc_client_set_external_ptt(a, 1, false);
    EXPECT_EQ(f.merged(), (std::vector<uint8_t>{0, 0, 0, 0}));
}
