// The old MessagePack settings format: the map reader with its first-error rule, the packed
// and binary hotkey values, the hotkey order, and the conversion to a format-3 record.
#include <gtest/gtest.h>
#include <msgpack.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "foundation/settings.h"
#include "foundation/settings_limits.h"

namespace {

// Builds one MessagePack map with msgpack-c.
struct pack {
    // Growable output buffer that every pack call appends to; bytes() points into it, so a span is
    // only good while this pack is alive and nothing more is written.
    msgpack_sbuffer buf;
    // Packer bound to buf through msgpack_sbuffer_write, so each msgpack_pack_* call on pk lands
    // in buf.
    msgpack_packer pk;
    pack() {
        msgpack_sbuffer_init(&buf);
        msgpack_packer_init(&pk, &buf, msgpack_sbuffer_write);
    }
    ~pack() { msgpack_sbuffer_destroy(&buf); }
    // Each helper returns *this, and the tests chain key and value with the comma operator, which
    // packs them left to right as one map entry.
    pack& key(const char* k) {
        msgpack_pack_str_with_body(&pk, k, std::strlen(k));
        return *this;
    }
    pack& str(const std::string& s) {
        msgpack_pack_str_with_body(&pk, s.data(), s.size());
        return *this;
    }
    pack& bin(const std::vector<uint8_t>& b) {
        msgpack_pack_bin_with_body(&pk, b.data(), b.size());
        return *this;
    }
    // The span aliases the packer's buffer and is not a copy; it must be parsed before the pack
    // goes out of scope.
    byte_span bytes() { return byte_span{reinterpret_cast<uint8_t*>(buf.data), buf.size}; }
};

// Lets a unique_ptr release a parsed record through settings_v2_free, so an early ASSERT return
// still frees it.
struct v2_deleter {
    void operator()(SettingsV2* s) const { settings_v2_free(s); }
};
using v2_ptr = std::unique_ptr<SettingsV2, v2_deleter>;

// Copies only the first count entries, so stale slots beyond count never reach a comparison.
std::vector<uint32_t> keys_of(const HotkeyV2& h) { return std::vector<uint32_t>(h.keys, h.keys + h.count); }

// The 44-byte binary of a hotkey: the given keys (the rest zero) and a count.
std::vector<uint8_t> hotkey_bin(std::vector<uint32_t> keys, uint32_t count) {
    // 44 bytes: ten 4-byte key slots followed by one 4-byte count.
    std::vector<uint8_t> out(44, 0);
    // Pads the key list with zeros to ten slots, so hotkey_bin({0x41}, 1) still writes nine zero
    // slots.
    keys.resize(10, 0);
    for (size_t i = 0; i < 10; i++) {
        // Little-endian: byte b of a slot holds bits 8*b to 8*b+7 of the key, so 0x7B becomes 7B
        // 00 00 00.
        for (int b = 0; b < 4; b++) out[4 * i + b] = (uint8_t)(keys[i] >> (8 * b));
    }
    // The count goes in bytes 40 to 43 as given, so a test can store a count (0 or 12) that does
    // not match the keys it wrote.
    for (int b = 0; b < 4; b++) out[40 + b] = (uint8_t)(count >> (8 * b));
    return out;
}

TEST(hotkey_v2, add_keeps_hotkey_order) {
    HotkeyV2 h = {};
    // The second add of 0xA2 must land in front of the 0x7B added first, so insertion order is not
    // what decides the order.
    EXPECT_TRUE(hotkey_v2_add(&h, 0x7B));
    EXPECT_TRUE(hotkey_v2_add(&h, 0xA2));  // LCTRL
    EXPECT_EQ(keys_of(h), (std::vector<uint32_t>{0xA2, 0x7B}));
    EXPECT_TRUE(hotkey_v2_add(&h, 0x41));
    EXPECT_TRUE(hotkey_v2_add(&h, 0x5B));  // LWIN
    EXPECT_TRUE(hotkey_v2_add(&h, 0x10));  // SHIFT
    // The expected order puts these three codes ahead of 0x41 and 0x7B, and 0x41 ahead of the 0x7B
    // added before it.
    EXPECT_EQ(keys_of(h), (std::vector<uint32_t>{0xA2, 0x10, 0x5B, 0x41, 0x7B}));
    // A duplicate still reports success but neither grows the list nor moves the key.
    EXPECT_TRUE(hotkey_v2_add(&h, 0x41));  // already there: unchanged
    EXPECT_EQ(h.count, 5u);

    HotkeyV2 full = {};
    // Ten distinct codes, 0x30 to 0x39, fill every slot.
    for (uint32_t k = 0x30; k < 0x3A; k++) ASSERT_TRUE(hotkey_v2_add(&full, k));
    // An eleventh key is refused and the count stays at the capacity of ten.
    EXPECT_FALSE(hotkey_v2_add(&full, 0x41));
    EXPECT_EQ(full.count, 10u);
}

TEST(hotkey_v2, packed_values) {
    // The low 16 bits are the key code and the upper bits add keys: here 0x0002 adds 0x11, which
    // comes before the code.
    EXPECT_EQ(keys_of(hotkey_v2_from_packed(0x0002007B)), (std::vector<uint32_t>{0x11, 0x7B}));
    // 0x000F adds four keys, all placed before the code 0x41.
    EXPECT_EQ(keys_of(hotkey_v2_from_packed(0x000F0041)), (std::vector<uint32_t>{0x11, 0x10, 0x12, 0x5B, 0x41}));
    // With a zero key code the upper bits add nothing: the hotkey has no keys.
    EXPECT_EQ(hotkey_v2_from_packed(0x000F0000).count, 0u);  // no key code: not bound
    // When the code equals a key the upper bits add, it appears once, not twice.
    EXPECT_EQ(keys_of(hotkey_v2_from_packed(0x00020011)), std::vector<uint32_t>{0x11});  // not twice
}

TEST(hotkey_v2, to_hotkey_keeps_keys_and_order) {
    // The keys are deliberately not in the order hotkey_v2_add would give, to show the conversion
    // copies them as stored.
    HotkeyV2 h = {{0x7B, 0x11, 0x41}, 3};  // as stored, not re-sorted
    morvane_hotkey_t v3 = hotkey_v3_from_v2(&h);
    ASSERT_EQ(v3.keys_count, 3u);
    EXPECT_EQ(v3.keys[0], 0x7Bu);
    EXPECT_EQ(v3.keys[1], 0x11u);
    EXPECT_EQ(v3.keys[2], 0x41u);
    // A format-2 hotkey has no joystick inputs, so both joystick lists come out empty.
    EXPECT_EQ(v3.joy_buttons_count, 0u);
    EXPECT_EQ(v3.joy_povs_count, 0u);
}

TEST(settings_v2, empty_map_gives_defaults) {
    pack p;
    // A zero-entry map is valid input, so every field keeps its default.
    msgpack_pack_map(&p.pk, 0);
    v2_ptr s(settings_v2_parse(p.bytes()));
    ASSERT_NE(s, nullptr);
    // The record reports version 2 even though no version key was read.
    EXPECT_EQ(s->version, 2u);
    EXPECT_EQ(s->threshold, 0.5);
    EXPECT_EQ(s->deact_threshold, 0.25);
    EXPECT_EQ(s->safe_interval_ms, 1000u);
    EXPECT_EQ(s->update_interval_ms, 10u);
    EXPECT_EQ(s->release_delay_ms, 500u);
    // The main hotkey defaults to the single key 0x7B; every other hotkey starts unbound.
    EXPECT_EQ(keys_of(s->hotkeys[SETTINGS_V2_KEY]), std::vector<uint32_t>{0x7B});
    for (size_t i = 1; i < SETTINGS_V2_HOTKEY_COUNT; i++) EXPECT_EQ(s->hotkeys[i].count, 0u);
    for (const SettingsV2Sound& sound : s->sounds) {
        EXPECT_FALSE(sound.on);
        EXPECT_EQ(sound.file, nullptr);
        EXPECT_EQ(sound.volume, 1.0);
    }
    EXPECT_TRUE(s->minimize_to_tray);
    EXPECT_TRUE(s->update_check);
    EXPECT_EQ(s->extra_trigger_keys_count, 0u);
}

TEST(settings_v2, bytes_that_are_not_a_map_give_no_record) {
    const std::vector<std::string> inputs = {
        std::string("\x08\x0b\x18\x01", 4),  // a protobuf record: an integer, not a map
        std::string("\x93\x01\x02\x03", 4),  // an array
        std::string("\x82\xa1k", 3),         // a map cut short
        std::string("\xc1", 1),              // a byte MessagePack never uses
    };
    // byte_span takes a non-const pointer, hence the const_cast on the string's data.
    for (const std::string& in : inputs) {
        byte_span b{reinterpret_cast<uint8_t*>(const_cast<char*>(in.data())), in.size()};
        EXPECT_EQ(settings_v2_parse(b), nullptr);
    }
    // A null span of size zero gives no record as well.
    EXPECT_EQ(settings_v2_parse(byte_span{nullptr, 0}), nullptr);
}

TEST(settings_v2, what_the_parser_allocates_stays_in_proportion_to_the_input) {
    // Arrays and maps announcing more elements than bytes follow (the parser allocates them as
    // announced), and files larger than any real old settings file, give no record.
    const std::vector<std::string> inputs = {
        std::string("\xdd\xff\xff\xff\xff", 5),                        // array of 2^32 - 1
        std::string("\x81\xa1k\xdd\x00\x10\x00\x00\x01\x02", 10),    // a value: array of 2^20, 2 bytes
        "\x81\xa1k" + std::string(SETTINGS_V2_MAX_FILE_SIZE, '\x01'),  // a map, too long
    };
    for (const std::string& in : inputs) {
        byte_span b{reinterpret_cast<uint8_t*>(const_cast<char*>(in.data())), in.size()};
        // Streaming in.size() names the failing input by its length.
        EXPECT_EQ(settings_v2_parse(b), nullptr) << in.size();
    }

    // Extra trigger keys beyond the bound are dropped (the conversion keeps 20 in any case).
    pack p;
    // One map entry whose value is an array announcing 1000 binary hotkeys, all of which really
    // follow.
    msgpack_pack_map(&p.pk, 1);
    p.key("extra_trigger_keys"), msgpack_pack_array(&p.pk, 1000);
    // Key codes cycle through 0x41 to 0x5A via i % 26, each hotkey holding one key.
    for (uint32_t i = 0; i < 1000; i++) p.bin(hotkey_bin({0x41 + i % 26}, 1));
    v2_ptr s(settings_v2_parse(p.bytes()));
    ASSERT_NE(s, nullptr);
    // Only SETTINGS_MAX_LEGACY_EXTRA_TRIGGER_KEYS of the 1000 are kept; the parse still succeeds.
    ASSERT_EQ(s->extra_trigger_keys_count, SETTINGS_MAX_LEGACY_EXTRA_TRIGGER_KEYS);
    // Entry 63 is the 64th written: 0x41 + 63 % 26 = 0x41 + 11 = 0x4C, so the kept entries keep
    // their input order.
    EXPECT_EQ(keys_of(s->extra_trigger_keys[63]), std::vector<uint32_t>{0x41 + 63 % 26});
}

TEST(settings_v2, every_field_is_read) {
    pack p;
    // The map header must announce exactly the 16 pairs packed below, or the reader would find the
    // map cut short.
    msgpack_pack_map(&p.pk, 16);
    p.key("version"), msgpack_pack_uint32(&p.pk, 2);
    p.key("threshold"), msgpack_pack_int32(&p.pk, -1);  // an integer read as a number
    p.key("use_deact_threshold"), msgpack_pack_true(&p.pk);
    p.key("deact_threshold"), msgpack_pack_float(&p.pk, 0.125f);
    p.key("safe"), msgpack_pack_true(&p.pk);
    // The largest 32-bit value, which must survive both the parse and the conversion.
    p.key("safe_interval_ms"), msgpack_pack_uint32(&p.pk, 4294967295u);
    // This binary hotkey lands in hotkeys[9], as checked below.
    p.key("key_swap_mode_between_manual_and_tap"), p.bin(hotkey_bin({0x11, 0x54}, 2));
    // Two binaries: the second has count 0, so it is kept as an entry but unbound.
    p.key("extra_trigger_keys"), msgpack_pack_array(&p.pk, 2), p.bin(hotkey_bin({0x70}, 1)), p.bin(hotkey_bin({}, 0));
    p.key("meter_type"), msgpack_pack_uint32(&p.pk, 1);
    p.key("use_dorvik"), msgpack_pack_true(&p.pk);
    p.key("sound_on_set_mode_to_manual_open_mic_to_ptt"), msgpack_pack_true(&p.pk);
    p.key("sound_on_set_mode_to_manual_open_mic_to_ptt_volume"), msgpack_pack_double(&p.pk, 0.3);
    p.key("sound_on_set_mode_to_manual_open_mic_to_ptt_file"), p.str("ding.mp3");
    p.key("open_mic_to_ptt_consume_input"), msgpack_pack_true(&p.pk);
    // Stored as a number; the conversion turns 4 into
    // MORVANE_START_ON_BOOT_TYPE_YES_MINIMIZED_ADMIN.
    p.key("start_on_boot_type"), msgpack_pack_uint32(&p.pk, 4);
    // A key the reader does not know, with a nil value, must not fail the parse.
    p.key("unknown_key"), msgpack_pack_nil(&p.pk);
    v2_ptr s(settings_v2_parse(p.bytes()));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->threshold, -1.0);
    EXPECT_TRUE(s->use_deact_threshold);
    EXPECT_EQ(s->deact_threshold, 0.125);
    EXPECT_TRUE(s->safe);
    EXPECT_EQ(s->safe_interval_ms, 4294967295u);
    EXPECT_EQ(keys_of(s->hotkeys[9]), (std::vector<uint32_t>{0x11, 0x54}));
    ASSERT_EQ(s->extra_trigger_keys_count, 2u);
    EXPECT_EQ(keys_of(s->extra_trigger_keys[0]), std::vector<uint32_t>{0x70});
    EXPECT_EQ(s->extra_trigger_keys[1].count, 0u);
    EXPECT_EQ(s->meter_type, 1u);
    EXPECT_TRUE(s->use_dorvik);
    // The sound keys above fill slot 10 of the sounds array: flag, volume and file together.
    EXPECT_TRUE(s->sounds[10].on);
    EXPECT_EQ(s->sounds[10].volume, 0.3);
    EXPECT_STREQ(s->sounds[10].file, "ding.mp3");
    EXPECT_TRUE(s->open_mic_to_ptt_consume_input);
    EXPECT_EQ(s->start_on_boot_type, 4u);

    // The conversion carries the same values into a format-3 record.
    settings_init_defaults();
    // The caller owns the returned record and frees it with settings_v3_free at the end of the
    // test.
    morvane_settings_t* v3 = settings_v2_to_v3(s.get());
    EXPECT_EQ(v3->version, 3u);
    EXPECT_EQ(v3->safe_interval_ms, 4294967295u);
    EXPECT_EQ(v3->update_interval_ms, 10u);
    EXPECT_EQ(v3->start_on_boot_type, MORVANE_START_ON_BOOT_TYPE_YES_MINIMIZED_ADMIN);
    // The map had no "key" entry, so the format-2 default hotkey is carried over and marked
    // present.
    EXPECT_TRUE(v3->has_key);  // the default F12
    EXPECT_EQ(v3->key.keys[0], 0x7Bu);
    // An unbound format-2 hotkey becomes an absent format-3 hotkey rather than an empty one.
    EXPECT_FALSE(v3->has_key_push_to_mute);
    ASSERT_TRUE(v3->has_key_swap_mode_between_manual_and_tap);
    EXPECT_EQ(v3->key_swap_mode_between_manual_and_tap.keys_count, 2u);
    EXPECT_EQ(v3->extra_trigger_keys_count, 2u);
    ASSERT_TRUE(v3->has_sound_on_set_mode_to_manual_open_mic_to_ptt);
    EXPECT_STREQ(v3->sound_on_set_mode_to_manual_open_mic_to_ptt.file, "ding.mp3");
    // A sound never set in the old file still comes out present, but disabled and without a file.
    ASSERT_TRUE(v3->has_sound_on_ptt_down);
    EXPECT_FALSE(v3->sound_on_ptt_down.enabled);
    EXPECT_EQ(v3->sound_on_ptt_down.file, nullptr);
    EXPECT_TRUE(v3->use_dorvik);
    EXPECT_TRUE(v3->open_mic_to_ptt_consume_input);
    settings_v3_free(v3);
}

TEST(settings_v2, hotkey_values_follow_the_file_version) {
    {  // version 1: packed integers
        pack p;
        msgpack_pack_map(&p.pk, 2);
        // Version 1 tells the reader that hotkey values are packed integers.
        p.key("version"), msgpack_pack_uint32(&p.pk, 1);
        p.key("key"), msgpack_pack_uint32(&p.pk, 0x0002007B);
        v2_ptr s(settings_v2_parse(p.bytes()));
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(keys_of(s->hotkeys[SETTINGS_V2_KEY]), (std::vector<uint32_t>{0x11, 0x7B}));
        // Whatever version the file declared, the parsed record is stamped 2.
        EXPECT_EQ(s->version, 2u);  // always 2 once parsed
    }
    {  // no version: read as version 2, where an integer is not a hotkey; later keys still read
        pack p;
        msgpack_pack_map(&p.pk, 2);
        // Without a version key the file is read as version 2, so this integer is not a hotkey and
        // the key stays unbound.
        p.key("key"), msgpack_pack_uint32(&p.pk, 0x0002007B);
        p.key("update_check"), msgpack_pack_false(&p.pk);
        v2_ptr s(settings_v2_parse(p.bytes()));
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->hotkeys[SETTINGS_V2_KEY].count, 0u);
        // The later boolean is still read, so an integer hotkey in version 2 is not an error that
        // stops reading.
        EXPECT_FALSE(s->update_check);
    }
    {  // binary counts: 0 is not bound, 12 reads as 10; a binary of another length is not bound
        pack p;
        msgpack_pack_map(&p.pk, 3);
        // The key 0x41 is written but the count 0 leaves the hotkey unbound.
        p.key("key"), p.bin(hotkey_bin({0x41}, 0));
        // A count of 12 is clamped to the ten slots, so all ten written keys are kept.
        p.key("key_push_to_mute"), p.bin(hotkey_bin({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 12));
        // 40 bytes instead of 44: the length alone makes the hotkey unbound.
        p.key("key_push_to_mute_global"), p.bin(std::vector<uint8_t>(40, 1));
        v2_ptr s(settings_v2_parse(p.bytes()));
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->hotkeys[SETTINGS_V2_KEY].count, 0u);
        EXPECT_EQ(keys_of(s->hotkeys[SETTINGS_V2_KEY_PUSH_TO_MUTE]),
                  (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
        EXPECT_EQ(s->hotkeys[SETTINGS_V2_KEY_PUSH_TO_MUTE_GLOBAL].count, 0u);
    }
}

// The first value of the wrong type (or an unusable string) reads as zero, and every later key
// keeps its default.
TEST(settings_v2, first_error_stops_reading) {
    // One case: a name for the trace, the bad entry to pack, and a check on the field it set.
    struct row {
        const char* name;
        std::function<void(pack&)> bad;
        std::function<void(const SettingsV2&)> check;
    };
    const std::vector<row> rows = {
        {"string threshold", [](pack& p) { p.key("threshold"), p.str("high"); },
         [](const SettingsV2& s) { EXPECT_EQ(s.threshold, 0.0); }},
        {"negative threshold", [](pack& p) { p.key("threshold"), msgpack_pack_int32(&p.pk, -5); },
         [](const SettingsV2& s) { EXPECT_EQ(s.threshold, -5.0); }},  // a number: fine
        {"integer too large", [](pack& p) { p.key("safe_interval_ms"), msgpack_pack_uint64(&p.pk, 1ull << 32); },
         [](const SettingsV2& s) { EXPECT_EQ(s.safe_interval_ms, 0u); }},
        {"string of 1000 bytes", [](pack& p) { p.key("device_name_or_uuid"), p.str(std::string(1000, 'x')); },
         [](const SettingsV2& s) { EXPECT_EQ(s.device_name_or_uuid, nullptr); }},
        {"string with a NUL", [](pack& p) { p.key("device_name_or_uuid"), p.str(std::string("a\0b", 3)); },
         [](const SettingsV2& s) { EXPECT_EQ(s.device_name_or_uuid, nullptr); }},
        {"boolean as integer", [](pack& p) { p.key("use_dorvik"), msgpack_pack_uint32(&p.pk, 1); },
         [](const SettingsV2& s) { EXPECT_FALSE(s.use_dorvik); }},
        {"extra keys not an array", [](pack& p) { p.key("extra_trigger_keys"), msgpack_pack_true(&p.pk); },
         [](const SettingsV2& s) { EXPECT_EQ(s.extra_trigger_keys_count, 0u); }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        pack p;
        // Three entries: the bad one first, then two booleans whose defaults are true.
        msgpack_pack_map(&p.pk, 3);
        // The bad entry comes first, so both booleans are read only if it was accepted.
        r.bad(p);
        p.key("minimize_to_tray"), msgpack_pack_false(&p.pk);  // read after every key above
        p.key("update_check"), msgpack_pack_false(&p.pk);
        v2_ptr s(settings_v2_parse(p.bytes()));
        ASSERT_NE(s, nullptr);
        r.check(*s);
        // Every row except the negative threshold is an error; after an error both booleans keep
        // their default true, otherwise they read as the false values written.
        const bool errored = std::string(r.name) != "negative threshold";
        EXPECT_EQ(s->minimize_to_tray, errored);
        EXPECT_EQ(s->update_check, errored);
    }
    {  // a string of 999 bytes is the longest taken
        pack p;
        msgpack_pack_map(&p.pk, 1);
        // 999 bytes is one under the 1000 refused above, so it is the boundary that is still
        // taken.
        p.key("device_name_or_uuid"), p.str(std::string(999, 'y'));
        v2_ptr s(settings_v2_parse(p.bytes()));
        ASSERT_NE(s->device_name_or_uuid, nullptr);
        EXPECT_EQ(std::strlen(s->device_name_or_uuid), 999u);
    }
}

}  // namespace
