// Writes a small starting corpus for each fuzz target: records of the current and of older
// formats, an old MessagePack file and an IPC stream of a few messages.
//   fuzz_make_seeds <dir>   (makes <dir>/settings_load, <dir>/settings_v2, <dir>/ipc_stream)
#include <msgpack.h>

#include <cstring>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/xmalloc.h"
#include "foundation/morvane_pb.h"
#include "fuzz/fuzz_support.h"
#include "proto/ipc.pb.h"

namespace fs = std::filesystem;

namespace {

void write(const fs::path& dir, const std::string& name, const std::string& bytes) {
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary) << bytes;
}

std::string encode(const pb_msgdesc_t* fields, const void* msg, bool delimited = false) {
    byte_span out = {};
    pb_ostream_t os = morvane_pb_ostream_to_buffer(&out);
    pb_encode_ex(&os, fields, msg, delimited ? PB_ENCODE_DELIMITED : 0);
    std::string bytes(reinterpret_cast<char*>(out.data), out.size);
    xfree(out.data);
    return bytes;
}

// The current defaults as format `version`, with a legacy key group and a few keys.
std::string settings_of_version(uint32_t version) {
    morvane_settings_t* s = settings_v3_get_defaults();
    s->version = version;
    morvane_profile_settings_t* ps = &s->profiles[0].settings;
    if (version <= 10) {
        ps->key_groups = static_cast<morvane_key_group_t*>(xcalloc(1, sizeof(morvane_key_group_t)));
        ps->key_groups_count = 1;
        ps->key_groups[0].has_ptt_key = true;
        ps->key_groups[0].ptt_key.keys[ps->key_groups[0].ptt_key.keys_count++] = 0x7B;
        ps->key_groups[0].push_to_mute_keys_count = 1;
        ps->key_groups[0].push_to_mute_keys[0].keys[0] = 0x70;
        ps->key_groups[0].push_to_mute_keys[0].keys_count = 1;
    }
    if (version <= 7) {
        s->threshold = 0.3;
        s->has_key_toggle_mute_global = true;
        s->key_toggle_mute_global.keys[s->key_toggle_mute_global.keys_count++] = 0x71;
    }
    if (version == 3) {
        s->has_key = true;
        s->key.keys[s->key.keys_count++] = 0x7B;
        pb_free(ps->key_groups);
        ps->key_groups = nullptr;
        ps->key_groups_count = 0;
    }
    morvane_key_t key = {};
    morvane_key_group_new(&key, ps);
    key.variant.key_push_to_talk.has_key = true;
    key.variant.key_push_to_talk.key.keys[key.variant.key_push_to_talk.key.keys_count++] = 0x41;
    key.variant.key_push_to_talk.name = xstrdup("Team");
    morvane_keys_append(ps, &key);
    s->profiles[0].activation_triggers =
        static_cast<morvane_activation_trigger_t*>(xcalloc(1, sizeof(morvane_activation_trigger_t)));
    s->profiles[0].activation_triggers_count = 1;
    s->profiles[0].activation_triggers[0].text = xstrdup("game.exe");
    std::string bytes = encode(MORVANE_SETTINGS_FIELDS, s);
    settings_v3_free(s);
    return bytes;
}

std::string message_pack(bool packed_hotkeys) {
    msgpack_sbuffer buf;
    msgpack_sbuffer_init(&buf);
    msgpack_packer pk;
    msgpack_packer_init(&pk, &buf, msgpack_sbuffer_write);
    auto key = [&](const char* k) { msgpack_pack_str_with_body(&pk, k, std::strlen(k)); };
    msgpack_pack_map(&pk, 6);
    key("version");
    msgpack_pack_uint32(&pk, packed_hotkeys ? 1 : 2);
    key("threshold");
    msgpack_pack_double(&pk, 0.4);
    key("key");
    if (packed_hotkeys) {
        msgpack_pack_uint32(&pk, 0x0002007B);
    } else {
        uint8_t bin[44] = {0x7B};
        bin[40] = 1;
        msgpack_pack_bin_with_body(&pk, bin, sizeof bin);
    }
    key("extra_trigger_keys");
    msgpack_pack_array(&pk, 1);
    msgpack_pack_uint32(&pk, 0x41);
    key("sound_on_ptt_down_file");
    msgpack_pack_str_with_body(&pk, "a.mp3", 5);
    key("update_check");
    msgpack_pack_false(&pk);
    std::string bytes(buf.data, buf.size);
    msgpack_sbuffer_destroy(&buf);
    return bytes;
}

std::string ipc_stream(void) {
    std::string stream(1, '\x07');  // appends of 8 bytes
    morvane_ipc_message_t msg = {};
    msg.which_message = MORVANE_IPC_MESSAGE_CLIENT_HELLO_TAG;
    msg.message.client_hello.ipc_version = 1;
    msg.message.client_hello.ipc_tag = const_cast<char*>("Morvane_Overlay");
    stream += encode(MORVANE_IPC_MESSAGE_FIELDS, &msg, true);
    msg = {};
    msg.which_message = MORVANE_IPC_MESSAGE_ACTIVITY_STATE_CHANGED_TAG;
    morvane_key_group_state_t states[3] = {MORVANE_KEY_GROUP_STATE_ACTIVE, MORVANE_KEY_GROUP_STATE_INACTIVE,
                                           MORVANE_KEY_GROUP_STATE_ACTIVE_RELEASE_DELAY};
    msg.message.activity_state_changed.key_group_states = states;
    msg.message.activity_state_changed.key_group_states_count = 3;
    stream += encode(MORVANE_IPC_MESSAGE_FIELDS, &msg, true);
    morvane_ipc_message_t* settings_msg = static_cast<morvane_ipc_message_t*>(xcalloc(1, sizeof *settings_msg));
    settings_msg->which_message = MORVANE_IPC_MESSAGE_SETTINGS_CHANGED_TAG;
    settings_msg->message.settings_changed.has_settings = true;
    morvane_settings_t* defaults = settings_v3_get_defaults();
    settings_msg->message.settings_changed.settings = *defaults;
    stream += encode(MORVANE_IPC_MESSAGE_FIELDS, settings_msg, true);
    settings_v3_free(defaults);
    xfree(settings_msg);
    return stream;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
        return 2;
    }
    settings_init_defaults();
    const fs::path root = argv[1];
    for (uint32_t v : {3u, 7u, 8u, 10u, 11u}) write(root / "settings_load", "v" + std::to_string(v), settings_of_version(v));
    write(root / "settings_load", "msgpack", message_pack(false));
    write(root / "settings_v2", "v1", message_pack(true));
    write(root / "settings_v2", "v2", message_pack(false));
    write(root / "ipc_stream", "three_messages", ipc_stream());
    return 0;
}
