// IPC messages of the main program as tests build them. Pointer fields borrow what they are
// given: keep it alive while the message is used, and never release such a message.
#pragma once
#include <vector>

#include "proto/ipc.pb.h"

// A message of member `tag` with every field zero.
inline morvane_ipc_message_t ipc_member(pb_size_t tag) {
    morvane_ipc_message_t m = MORVANE_IPC_MESSAGE_INIT_ZERO;
    m.which_message = tag;
    return m;
}

inline morvane_ipc_message_t ipc_activity_states(morvane_key_group_state_t aggregate,
                                                 std::vector<morvane_key_group_state_t>& groups) {
    morvane_ipc_message_t m = ipc_member(MORVANE_IPC_MESSAGE_ACTIVITY_STATE_CHANGED_TAG);
    m.message.activity_state_changed.aggregate_state = aggregate;
    m.message.activity_state_changed.key_group_states_count = pb_size_t(groups.size());
    m.message.activity_state_changed.key_group_states = groups.data();
    return m;
}

inline morvane_ipc_message_t ipc_settings_changed(const morvane_settings_t& settings) {
    morvane_ipc_message_t m = ipc_member(MORVANE_IPC_MESSAGE_SETTINGS_CHANGED_TAG);
    m.message.settings_changed.has_settings = true;
    m.message.settings_changed.settings = settings;
    return m;
}

inline morvane_ipc_message_t ipc_global_mute(bool muted) {
    morvane_ipc_message_t m = ipc_member(MORVANE_IPC_MESSAGE_GLOBAL_MUTE_CHANGED_TAG);
    m.message.global_mute_changed.is_muted = muted;
    return m;
}

inline morvane_ipc_message_t ipc_toggle_mute(uint32_t key_group_index, bool on) {
    morvane_ipc_message_t m = ipc_member(MORVANE_IPC_MESSAGE_TOGGLE_MUTE_CHANGED_TAG);
    m.message.toggle_mute_changed = {key_group_index, on};
    return m;
}
