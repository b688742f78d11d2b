// Reading follows the first-error rule of the old reader: once a value of the wrong type, an
// unusable string or a duplicate key has been met, that value reads as 0, false or null and
// every later key reads as missing (keeping its default).
#include "foundation/settings_v2.h"

#include <msgpack.h>

#include <algorithm>
#include <cstring>

#include "core/xmalloc.h"
#include "foundation/settings_limits.h"

const char* const settings_v2_sound_names[SETTINGS_V2_SOUND_COUNT] = {
    "sound_on_ptt_down",
    "sound_on_ptt_up",
    "sound_on_push_to_mute_down",
    "sound_on_push_to_mute_up",
    "sound_on_push_to_mute_global_down",
    "sound_on_push_to_mute_global_up",
    "sound_on_set_mode_to_voice_activity",
    "sound_on_set_mode_to_tap",
    "sound_on_set_mode_to_manual",
    "sound_on_set_mode_to_tap_open_mic_to_ptt",
    "sound_on_set_mode_to_manual_open_mic_to_ptt",
};

const char* const settings_v2_hotkey_names[SETTINGS_V2_HOTKEY_COUNT] = {
    "key",
    "key_push_to_mute",
    "key_push_to_mute_global",
    "key_set_mode_to_voice_activity",
    "key_set_mode_to_tap",
    "key_set_mode_to_manual",
    "key_set_mode_to_tap_open_mic_to_ptt",
    "key_set_mode_to_manual_open_mic_to_ptt",
    "key_swap_mode_between_manual_and_voice_activity",
    "key_swap_mode_between_manual_and_tap",
    "key_swap_mode_between_manual_and_manual_open_mic_to_ptt",
};

namespace {

void set_defaults(SettingsV2* s) {
    *s = {};
    s->version = 2;
    s->threshold = 0.5;
    s->deact_threshold = 0.25;
    s->safe_interval_ms = 1000;
    s->update_interval_ms = 10;
    s->release_delay_ms = 500;
    for (SettingsV2Sound& sound : s->sounds) sound.volume = 1.0;
    s->hotkeys[SETTINGS_V2_KEY].keys[0] = 0x7B;  // F12
    s->hotkeys[SETTINGS_V2_KEY].count = 1;
    s->minimize_to_tray = true;
    s->update_check = true;
}

// The root map with the sticky error of the old reader.
struct reader {
    const msgpack_object_map* map;
    bool error;

    // The value of `key`, or null when the map lacks it or the reader is in error. A key
    // present twice puts the reader in error (and reads as a value of the wrong type).
    const msgpack_object* find(const char* key) {
        if (error) return nullptr;
        const size_t len = std::strlen(key);
        const msgpack_object* found = nullptr;
        for (uint32_t i = 0; i < map->size; i++) {
            const msgpack_object& k = map->ptr[i].key;
            if (k.type != MSGPACK_OBJECT_STR || k.via.str.size != len || std::memcmp(k.via.str.ptr, key, len) != 0)
                continue;
            if (found) {
                error = true;
                return &nil;
            }
            found = &map->ptr[i].val;
        }
        return found;
    }

    uint32_t u32(const msgpack_object* o) {
        if (!error && o->type == MSGPACK_OBJECT_POSITIVE_INTEGER && o->via.u64 <= UINT32_MAX) return (uint32_t)o->via.u64;
        error = true;
        return 0;
    }

    double f64(const msgpack_object* o) {
        if (!error) {
            switch (o->type) {
                case MSGPACK_OBJECT_POSITIVE_INTEGER: return (double)o->via.u64;
                case MSGPACK_OBJECT_NEGATIVE_INTEGER: return (double)o->via.i64;
                case MSGPACK_OBJECT_FLOAT32:
                case MSGPACK_OBJECT_FLOAT64: return o->via.f64;
                default: break;
            }
        }
        error = true;
        return 0.0;
    }

    bool boolean(const msgpack_object* o) {
        if (!error && o->type == MSGPACK_OBJECT_BOOLEAN) return o->via.boolean;
        error = true;
        return false;
    }

    // A new string of at most SETTINGS_V2_MAX_STRING - 1 bytes without a NUL inside.
    char* string(const msgpack_object* o) {
        if (!error && o->type == MSGPACK_OBJECT_STR && o->via.str.size < SETTINGS_V2_MAX_STRING &&
            std::memchr(o->via.str.ptr, 0, o->via.str.size) == nullptr) {
            return xstrndup(o->via.str.ptr, o->via.str.size);
        }
        error = true;
        return nullptr;
    }

    // Formats 0 and 1 pack a hotkey into an integer; later formats store the 44-byte binary.
    // A later-format value that is not such a binary reads as a hotkey that is not bound and
    // leaves the rest of the file readable.
    HotkeyV2 hotkey(const msgpack_object* o, uint32_t version) {
        if (version <= 1) return hotkey_v2_from_packed(u32(o));
        if (!error && o->type == MSGPACK_OBJECT_BIN && o->via.bin.size == HOTKEY_V2_ENCODED_SIZE)
            return hotkey_v2_from_bytes(reinterpret_cast<const uint8_t*>(o->via.bin.ptr));
        return HotkeyV2{};
    }

    static const msgpack_object nil;
};

const msgpack_object reader::nil = {};

void read_extra_trigger_keys(reader& r, const msgpack_object* o, SettingsV2* s) {
    if (o->type != MSGPACK_OBJECT_ARRAY) {
        r.error = true;
        return;
    }
    // Keys beyond the bound would be dropped by the conversion anyway.
    const uint32_t n = std::min<uint32_t>(o->via.array.size, SETTINGS_MAX_LEGACY_EXTRA_TRIGGER_KEYS);
    if (n == 0) return;
    s->extra_trigger_keys = static_cast<HotkeyV2*>(xcalloc(n, sizeof(HotkeyV2)));
    for (uint32_t i = 0; i < n && !r.error; i++) {
        s->extra_trigger_keys[s->extra_trigger_keys_count++] = r.hotkey(&o->via.array.ptr[i], s->version);
    }
}

void read_map(reader& r, SettingsV2* s) {
    const msgpack_object* o;
    if ((o = r.find("version"))) s->version = r.u32(o);
    if ((o = r.find("threshold"))) s->threshold = r.f64(o);
    if ((o = r.find("use_deact_threshold"))) s->use_deact_threshold = r.boolean(o);
    if ((o = r.find("deact_threshold"))) s->deact_threshold = r.f64(o);
    if ((o = r.find("safe"))) s->safe = r.boolean(o);
    if ((o = r.find("safe_interval_ms"))) s->safe_interval_ms = r.u32(o);
    if ((o = r.find("update_interval_ms"))) s->update_interval_ms = r.u32(o);
    if ((o = r.find("release_delay_ms"))) s->release_delay_ms = r.u32(o);
    for (size_t i = 0; i < SETTINGS_V2_HOTKEY_COUNT; i++) {
        if ((o = r.find(settings_v2_hotkey_names[i]))) s->hotkeys[i] = r.hotkey(o, s->version);
    }
    if ((o = r.find("extra_trigger_keys"))) read_extra_trigger_keys(r, o, s);
    if ((o = r.find("activation_mode"))) s->activation_mode = r.u32(o);
    if ((o = r.find("meter_type"))) s->meter_type = r.u32(o);
    if ((o = r.find("device_name_or_uuid"))) s->device_name_or_uuid = r.string(o);
    if ((o = r.find("use_dorvik"))) s->use_dorvik = r.boolean(o);
    for (size_t i = 0; i < SETTINGS_V2_SOUND_COUNT; i++) {
        const char* name = settings_v2_sound_names[i];
        char key[96];
        if ((o = r.find(name))) s->sounds[i].on = r.boolean(o);
        std::snprintf(key, sizeof key, "%s_volume", name);
        if ((o = r.find(key))) s->sounds[i].volume = r.f64(o);
        std::snprintf(key, sizeof key, "%s_file", name);
        if ((o = r.find(key))) s->sounds[i].file = r.string(o);
    }
    if ((o = r.find("minimize_to_tray"))) s->minimize_to_tray = r.boolean(o);
    if ((o = r.find("open_mic_to_ptt_consume_input"))) s->open_mic_to_ptt_consume_input = r.boolean(o);
    if ((o = r.find("update_check"))) s->update_check = r.boolean(o);
    if ((o = r.find("start_on_boot_type"))) s->start_on_boot_type = r.u32(o);
}

// Whether every array and map of the MessagePack data announces no more elements than bytes
// remain for them (each takes at least one byte), so that the parser, which allocates every
// container as announced, allocates in proportion to the input. Data that ends early or holds
// an unknown type byte is left to the parser, which refuses it.
bool containers_fit(const uint8_t* p, size_t n) {
    size_t pos = 0;
    uint64_t pending = 1;  // objects announced and not yet read
    // Big-endian length of `bytes` bytes at pos; false past the end.
    auto length = [&](size_t bytes, uint64_t* out) {
        if (n - pos < bytes) return false;
        *out = 0;
        for (size_t i = 0; i < bytes; i++) *out = (*out << 8) | p[pos++];
        return true;
    };
    auto skip = [&](uint64_t bytes) {
        if (n - pos < bytes) return false;
        pos += (size_t)bytes;
        return true;
    };
    while (pending > 0 && pos < n) {
        const uint8_t b = p[pos++];
        pending--;
        uint64_t elements = 0, len = 0;
        if (b <= 0x7f || b >= 0xe0 || b == 0xc0 || b == 0xc2 || b == 0xc3) continue;  // no payload
        if (b >= 0x80 && b <= 0x8f) {
            elements = 2u * (b & 0x0f);
        } else if (b >= 0x90 && b <= 0x9f) {
            elements = b & 0x0f;
        } else if (b >= 0xa0 && b <= 0xbf) {
            if (!skip(b & 0x1f)) return true;
            continue;
        } else {
            switch (b) {
                case 0xc4: case 0xd9: if (!length(1, &len) || !skip(len)) return true; continue;  // bin8, str8
                case 0xc5: case 0xda: if (!length(2, &len) || !skip(len)) return true; continue;  // bin16, str16
                case 0xc6: case 0xdb: if (!length(4, &len) || !skip(len)) return true; continue;  // bin32, str32
                case 0xc7: if (!length(1, &len) || !skip(len + 1)) return true; continue;  // ext8
                case 0xc8: if (!length(2, &len) || !skip(len + 1)) return true; continue;  // ext16
                case 0xc9: if (!length(4, &len) || !skip(len + 1)) return true; continue;  // ext32
                case 0xcc: case 0xd0: if (!skip(1)) return true; continue;
                case 0xcd: case 0xd1: if (!skip(2)) return true; continue;
                case 0xca: case 0xce: case 0xd2: if (!skip(4)) return true; continue;
                case 0xcb: case 0xcf: case 0xd3: if (!skip(8)) return true; continue;
                case 0xd4: if (!skip(2)) return true; continue;  // fixext 1 to 16: type byte + data
                case 0xd5: if (!skip(3)) return true; continue;
                case 0xd6: if (!skip(5)) return true; continue;
                case 0xd7: if (!skip(9)) return true; continue;
                case 0xd8: if (!skip(17)) return true; continue;
                case 0xdc: if (!length(2, &elements)) return true; break;  // array16
                case 0xdd: if (!length(4, &elements)) return true; break;  // array32
                case 0xde: if (!length(2, &elements)) return true; elements *= 2; break;  // map16
                case 0xdf: if (!length(4, &elements)) return true; elements *= 2; break;  // map32
                default: return true;  // 0xc1 is never used
            }
        }
        pending += elements;
        if (pending > n - pos) return false;
    }
    return true;
}

}  // namespace

SettingsV2* settings_v2_parse(byte_span data) {
    if (!data.data || data.size == 0 || data.size > SETTINGS_V2_MAX_FILE_SIZE) return nullptr;
    if (!containers_fit(data.data, (size_t)data.size)) return nullptr;
    msgpack_unpacked tree;
    msgpack_unpacked_init(&tree);
    size_t offset = 0;
    msgpack_unpack_return rc = msgpack_unpack_next(&tree, reinterpret_cast<const char*>(data.data), (size_t)data.size, &offset);
    if (rc != MSGPACK_UNPACK_SUCCESS || tree.data.type != MSGPACK_OBJECT_MAP) {
        msgpack_unpacked_destroy(&tree);
        return nullptr;
    }
    SettingsV2* s = static_cast<SettingsV2*>(xcalloc(1, sizeof(SettingsV2)));
    set_defaults(s);
    reader r{&tree.data.via.map, false};
    read_map(r, s);
    msgpack_unpacked_destroy(&tree);
    s->version = 2;
    return s;
}

void settings_v2_free(SettingsV2* settings) {
    if (!settings) return;
    xfree(settings->device_name_or_uuid);
    for (SettingsV2Sound& sound : settings->sounds) xfree(sound.file);
    xfree(settings->extra_trigger_keys);
    xfree(settings);
}
