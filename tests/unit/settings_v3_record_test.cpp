// The settings record: format-11 defaults, encoding round trips, field numbering checked by an
// independent decoder, the bounds of the schema, accessors and the invariant check.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>

#include "core/xmalloc.h"
#include "foundation/morvane_pb.h"
#include "foundation/settings.h"
#include "foundation/settings_limits.h"
#include "foundation/settings_v3.h"
#include "tests/support/protoc_raw.h"
#include "tests/support/settings_records.h"

namespace {

// Decodes without migrations, so the record comes back exactly as encoded; a failed decode gives a
// null pointer.
settings_ptr decode(const std::string& bytes) {
    return settings_ptr(settings_v3_deserialize_without_migrations(bytes.data(), bytes.size()));
}

// The expected state of a default sound: enabled, no file, volume 0.5.
void expect_default_sound(const morvane_sound_t& s) {
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.file, nullptr);
    EXPECT_EQ(s.volume, 0.5);
}

TEST(settings_v3_record, defaults_field_by_field) {
    // The record is owned by settings_ptr and freed when it leaves scope.
    settings_ptr s(settings_v3_new_defaults_v11());
    EXPECT_EQ(s->version, 11u);
    EXPECT_EQ(s->start_on_boot_type, MORVANE_START_ON_BOOT_TYPE_NO);
    EXPECT_FALSE(s->use_dorvik);
    EXPECT_TRUE(s->minimize_to_tray);
    EXPECT_TRUE(s->update_check);
    EXPECT_STREQ(s->ipc_addr, "tcp://127.1.2.3:4000");
    EXPECT_TRUE(s->has_stats);
    EXPECT_EQ(s->stats.version, 1u);
    EXPECT_EQ(s->stats.launch_count, 0u);
    EXPECT_EQ(s->client_id.size, 0u);
    // The default app_version is 6000001, which also shows up as field 58 in the encoded form
    // checked below.
    EXPECT_EQ(s->app_version, 6000001u);
    EXPECT_FALSE(s->auto_profile_switch);
    EXPECT_EQ(s->profile, 0u);
    EXPECT_FALSE(s->show_active_input);
    EXPECT_FALSE(s->with_global_mute);
    // Legacy fields stay empty.
    EXPECT_FALSE(s->has_key);
    EXPECT_EQ(s->key_groups_count, 0u);
    EXPECT_EQ(s->extra_trigger_keys_count, 0u);
    EXPECT_EQ(s->device_name_or_uuid, nullptr);
    EXPECT_STREQ(s->device_label, "");

    ASSERT_EQ(s->profiles_count, 1u);
    const morvane_profile_t& p = s->profiles[0];
    // The 16 bytes the default profile id must hold; the exported settings_v3_default_profile_id
    // must match them too.
    const uint8_t id[16] = {0xad, 0x8b, 0x76, 0x09, 0x83, 0xb9, 0xbd, 0x0d,
                            0x4a, 0x31, 0xe0, 0x3d, 0x83, 0xc1, 0x21, 0x6a};
    EXPECT_EQ(std::memcmp(p.id, id, 16), 0);
    EXPECT_EQ(std::memcmp(settings_v3_default_profile_id, id, 16), 0);
    EXPECT_STREQ(p.name, "Default");
    EXPECT_EQ(p.activation_triggers_count, 0u);
    ASSERT_TRUE(p.has_settings);

    const morvane_profile_settings_t& ps = p.settings;
    EXPECT_EQ(ps.threshold, 0.5);
    EXPECT_FALSE(ps.use_deact_threshold);
    EXPECT_EQ(ps.deact_threshold, 0.25);
    EXPECT_FALSE(ps.safe);
    EXPECT_EQ(ps.safe_interval_ms, 1000u);
    EXPECT_EQ(ps.release_delay_ms, 500u);
    EXPECT_EQ(ps.activation_mode, MORVANE_ACTIVATION_MODE_AUTOMATIC);
    EXPECT_EQ(ps.meter_type, MORVANE_METER_TYPE_CAPTURE_API);
    // The 15 sound presence flags in slot order, so slot 11 is toggle_mute_global_on and slot 12
    // toggle_mute_global_off.
    const bool sound_present[15] = {ps.has_sound_on_ptt_down,
                                    ps.has_sound_on_ptt_up,
                                    ps.has_sound_on_push_to_mute_down,
                                    ps.has_sound_on_push_to_mute_up,
                                    ps.has_sound_on_push_to_mute_global_down,
                                    ps.has_sound_on_push_to_mute_global_up,
                                    ps.has_sound_on_set_mode_to_voice_activity,
                                    ps.has_sound_on_set_mode_to_tap,
                                    ps.has_sound_on_set_mode_to_manual,
                                    ps.has_sound_on_set_mode_to_tap_open_mic_to_ptt,
                                    ps.has_sound_on_set_mode_to_manual_open_mic_to_ptt,
                                    ps.has_sound_on_toggle_mute_global_on,
                                    ps.has_sound_on_toggle_mute_global_off,
                                    ps.has_sound_on_toggle_mute_on,
                                    ps.has_sound_on_toggle_mute_off};
    // Only the two global toggle-mute sounds are present by default; the other 13 are absent.
    for (int slot = 0; slot < 15; slot++) EXPECT_EQ(sound_present[slot], slot == 11 || slot == 12) << slot;
    expect_default_sound(ps.sound_on_toggle_mute_global_on);
    expect_default_sound(ps.sound_on_toggle_mute_global_off);
    EXPECT_FALSE(ps.has_key_push_to_mute_global);
    EXPECT_FALSE(ps.has_key_toggle_mute_global);
    EXPECT_FALSE(ps.open_mic_to_ptt_consume_input);
    EXPECT_FALSE(ps.overlay_enabled);
    ASSERT_TRUE(ps.has_overlay);
    EXPECT_TRUE(ps.overlay.show_when_inactive);
    EXPECT_TRUE(ps.overlay.show_activation_mode);
    EXPECT_FALSE(ps.overlay.show_ptt_key_display_name);
    EXPECT_FALSE(ps.overlay.unlock_for_moving);
    EXPECT_EQ(ps.overlay.x, 10);
    EXPECT_EQ(ps.overlay.y, 10);
    EXPECT_STREQ(ps.device_label, "Device 1");
    EXPECT_EQ(ps.key_groups_count, 0u);
    EXPECT_FALSE(ps.activation_window_enabled);
    EXPECT_EQ(ps.activation_window_ms, 1000u);
    EXPECT_EQ(ps.device_name, nullptr);
    EXPECT_EQ(ps.device_uuid, nullptr);
    EXPECT_EQ(ps.input_method, MORVANE_INPUT_METHOD_VIRTUAL);
    EXPECT_EQ(ps.mic_inactivity_detection, MORVANE_MIC_INACTIVITY_DETECTION_NONE);
    EXPECT_EQ(ps.mic_inactivity_threshold_ms, 180000u);
    ASSERT_TRUE(ps.has_mic_inactivity_sound);
    expect_default_sound(ps.mic_inactivity_sound);
    EXPECT_EQ(ps.afk_detection_source, MORVANE_AFK_DETECTION_SOURCE_PHYSICAL_INPUT);
    EXPECT_EQ(ps.afk_threshold_ms, 30000u);
    EXPECT_TRUE(ps.no_alert_while_afk);
    EXPECT_FALSE(ps.afk_auto_mute);
    EXPECT_FALSE(ps.afk_auto_unmute);
    EXPECT_EQ(ps.afk_auto_mute_threshold_ms, 120000u);
    EXPECT_EQ(ps.afk_auto_mute_detection_source, MORVANE_AFK_DETECTION_SOURCE_PHYSICAL_INPUT);
    EXPECT_EQ(ps.keys_count, 0u);

    // validate writes the reason it refuses a record here, and it is printed if the check fails.
    char why[256];
    EXPECT_TRUE(settings_v3_validate(s.get(), why, sizeof why)) << why;
}

// The default record as an independent decoder (protoc) sees it: every tag number, nested
// message and value of the stored format.
TEST(settings_v3_record, default_encoding_read_by_protoc) {
    settings_ptr s(settings_v3_new_defaults_v11());
    // The default record is encoded and then turned into text by protoc's raw decoder, so the
    // numbering is checked by code that does not share this encoder.
    std::string text = protoc_decode_raw(encode(s.get()));

    // Fields that are zero, false or empty do not appear, so only non-zero defaults are listed;
    // double fields print as 64-bit hex words, and nested messages appear as numbered blocks.
    const char* expected = R"(1: 11
39: 1
41: 1
42: "tcp://127.1.2.3:4000"
54 {
  1: 1
}
58: 6000001
66 {
  1: "\255\213v\t\203\271\275\rJ1\340=\203\301!j"
  2: "Default"
  4 {
    1: 0x3fe0000000000000
    3: 0x3fd0000000000000
    5: 1000
    7: 500
    9: 1
    21 {
      1: 1
      3: 0x3fe0000000000000
    }
    22 {
      1: 1
      3: 0x3fe0000000000000
    }
    37 {
      1: 1
      2: 1
      5: 10
      6: 10
    }
    38: "Device 1"
    41: 1000
    46: 180000
    47 {
      1: 1
      3: 0x3fe0000000000000
    }
    48: 1
    49: 30000
    50: 1
    53: 120000
    54: 1
  }
}
)";
    // Any renumbered field, added non-zero default or changed nested message breaks this exact
    // text match.
    EXPECT_EQ(text, expected);
}

// ---- A record using every part of the schema -----------------------------------------------

morvane_hotkey_t hotkey_with(uint32_t vk, bool joystick) {
    // One key code; with joystick set, one button and one hat, each given a joystick id, since
    // validation refuses a button or hat that has no id.
    morvane_hotkey_t h = {};
    // keys_count is zero on a fresh hotkey, so the code goes into slot 0.
    h.keys[h.keys_count++] = vk;
    if (joystick) {
        morvane_joy_button_t& b = h.joy_buttons[h.joy_buttons_count++];
        b.has_joy_id = true;
        std::memset(b.joy_id.guid, 0x11, 16);
        strcpy(b.joy_id.name, "Pad");
        b.button_index = 2;
        morvane_joy_pov_t& pov = h.joy_povs[h.joy_povs_count++];
        pov.has_joy_id = true;
        std::memset(pov.joy_id.guid, 0x22, 16);
        pov.hat_index = 1;
        // A diagonal direction; validation refuses CENTERED, so a stored hat must point somewhere.
        pov.direction = MORVANE_HAT_DIRECTION_LEFT_DOWN;
    }
    return h;
}

morvane_settings_t* full_record(void) {
    // Starts from the format-11 defaults and sets a non-default value in every part of the schema,
    // so a field lost by encode, decode, equal or clone shows up.
    morvane_settings_t* s = settings_v3_new_defaults_v11();
    s->start_on_boot_type = MORVANE_START_ON_BOOT_TYPE_YES_MINIMIZED_ADMIN;
    s->auto_profile_switch = true;
    s->with_global_mute = true;
    s->show_active_input = true;
    s->client_id.size = 16;
    std::memset(s->client_id.bytes, 0x5a, 16);
    s->stats.launch_count = 3;
    s->stats.mode_times_count = 1;
    // The only mode_times entry: manual mode with 12.25.
    s->stats.mode_times[0] = {MORVANE_ACTIVATION_MODE_MANUAL, 12.25};
    s->stats.events_count = 2;
    // The events use two different payload cases, so both the oneof tag and its payload must make
    // the trip.
    s->stats.events[0].which_payload = MORVANE_STATS_EVENT_START_ON_BOOT_ENABLED_TAG;
    s->stats.events[0].payload.start_on_boot_enabled.admin = true;
    s->stats.events[1].which_payload = MORVANE_STATS_EVENT_FIRST_TIME_SETUP_FINISHED_TAG;
    std::memset(s->stats.events[1].id, 0x01, 16);
    s->stats.installer_tag.size = 4;
    // Copies four bytes, "abc" and its NUL, to match the size of 4.
    std::memcpy(s->stats.installer_tag.bytes, "abc", 4);

    // A second profile before the Default one, current.
    s->profiles = static_cast<morvane_profile_t*>(xarray_insert(s->profiles, 0, 1, sizeof(morvane_profile_t)));
    s->profiles_count = 2;
    s->profile = 0;
    morvane_profile_t* p = &s->profiles[0];
    *p = {};
    std::memset(p->id, 0x42, 16);
    strcpy(p->name, "Games");
    p->activation_triggers_count = 2;
    // Two triggers of different types, the second limited to the active window.
    p->activation_triggers = static_cast<morvane_activation_trigger_t*>(xcalloc(2, sizeof(morvane_activation_trigger_t)));
    p->activation_triggers[0] = {MORVANE_ACTIVATION_TRIGGER_TYPE_BINARY_NAME, xstrdup("game.exe"), false};
    p->activation_triggers[1] = {MORVANE_ACTIVATION_TRIGGER_TYPE_WINDOW_TITLE, xstrdup("Lobby"), true};
    p->has_settings = true;
    morvane_profile_settings_t* ps = &p->settings;
    // Fills the profile settings with defaults before the changes below.
    settings_v3_profile_settings_defaults(ps);
    ps->activation_mode = MORVANE_ACTIVATION_MODE_TAP_OPEN_MIC_TO_PTT;
    ps->input_method = MORVANE_INPUT_METHOD_DORVIK;
    ps->mic_inactivity_detection = MORVANE_MIC_INACTIVITY_DETECTION_ACTIVITY;
    ps->device_name = xstrdup("Pipe Mic");
    ps->device_uuid = xstrdup("vmic");
    ps->has_sound_on_ptt_down = true;
    ps->sound_on_ptt_down = {true, xstrdup("/tmp/down.mp3"), 0.75};
    ps->has_sound_on_toggle_mute_off = true;
    // Present but disabled with no file, so presence and enabled are distinguished in the round
    // trip.
    ps->sound_on_toggle_mute_off = {false, nullptr, 1.0};
    // Negative coordinates check that signed values survive encoding.
    ps->overlay.x = -5;
    ps->overlay.y = -7;

    // Every Key variant: 1-10 plain, then a group (11) with its members (12-14).
    for (pb_size_t v = 1; v <= 10; v++) {
        morvane_key_t k = {};
        k.which_variant = v;
        *morvane_key_get_hotkey(&k) = hotkey_with(0x70 + v, v == 1);
        morvane_keys_append(ps, &k);
    }
    morvane_key_t group;
    // The new group is variant 11, a push-to-talk key with a group id of its own that the members
    // below refer to.
    morvane_key_group_new(&group, ps);
    group.variant.key_push_to_talk.has_key = true;
    group.variant.key_push_to_talk.key = hotkey_with(0x7B, true);
    group.variant.key_push_to_talk.name = xstrdup("Squad");
    morvane_keys_append(ps, &group);
    // Variants 12 to 14 each name the group's id, are marked bound and get key codes 0x580C to
    // 0x580E.
    for (pb_size_t v = 12; v <= 14; v++) {
        morvane_key_t k = {};
        k.which_variant = v;
        *morvane_key_get_key_group_id(&k) = group.variant.key_push_to_talk.id;
        *morvane_key_get_has_key(&k) = true;
        *morvane_key_get_hotkey(&k) = hotkey_with(0x5800 + v, false);
        morvane_keys_append(ps, &k);
    }
    return s;
}

TEST(settings_v3_record, full_record_round_trip) {
    settings_ptr s(full_record());
    char why[256];
    // The record must pass validation before the round trip means anything.
    ASSERT_TRUE(settings_v3_validate(s.get(), why, sizeof why)) << why;
    std::string bytes = encode(s.get());
    settings_ptr d = decode(bytes);
    ASSERT_NE(d, nullptr);
    // Decoding the encoding gives an equal record, and encoding it again gives the same bytes.
    EXPECT_TRUE(settings_v3_equal(s.get(), d.get()));
    EXPECT_EQ(encode(d.get()), bytes);

    // Spot checks on what travelled through pointers, unions and presence flags.
    ASSERT_EQ(d->profiles_count, 2u);
    const morvane_profile_t& p = d->profiles[0];
    EXPECT_STREQ(p.name, "Games");
    ASSERT_EQ(p.activation_triggers_count, 2u);
    EXPECT_STREQ(p.activation_triggers[1].text, "Lobby");
    EXPECT_TRUE(p.activation_triggers[1].active_window_only);
    EXPECT_EQ(p.activation_triggers[1].type, MORVANE_ACTIVATION_TRIGGER_TYPE_WINDOW_TITLE);
    const morvane_profile_settings_t& ps = p.settings;
    EXPECT_STREQ(ps.device_uuid, "vmic");
    EXPECT_TRUE(ps.has_sound_on_ptt_down);
    EXPECT_STREQ(ps.sound_on_ptt_down.file, "/tmp/down.mp3");
    EXPECT_EQ(ps.sound_on_ptt_down.volume, 0.75);
    EXPECT_TRUE(ps.has_sound_on_toggle_mute_off);
    EXPECT_FALSE(ps.sound_on_toggle_mute_off.enabled);
    EXPECT_FALSE(ps.has_sound_on_ptt_up);
    EXPECT_EQ(ps.overlay.y, -7);
    ASSERT_EQ(ps.keys_count, 14u);
    // The 14 keys come back in the order appended, so key i has variant i + 1.
    for (pb_size_t i = 0; i < 14; i++) EXPECT_EQ(ps.keys[i].which_variant, i + 1u);
    // keys[0] is variant 1, the only plain key built with joystick inputs.
    const morvane_hotkey_t& h1 = ps.keys[0].variant.key_push_to_mute_global;
    ASSERT_EQ(h1.joy_buttons_count, 1u);
    EXPECT_EQ(h1.joy_buttons[0].button_index, 2u);
    EXPECT_STREQ(h1.joy_buttons[0].joy_id.name, "Pad");
    ASSERT_EQ(h1.joy_povs_count, 1u);
    EXPECT_EQ(h1.joy_povs[0].direction, MORVANE_HAT_DIRECTION_LEFT_DOWN);
    EXPECT_EQ(h1.joy_povs[0].joy_id.guid[15], 0x22);
    EXPECT_STREQ(ps.keys[10].variant.key_push_to_talk.name, "Squad");
    // keys[13] is variant 14, the last group member: 0x5800 + 14 = 0x580E.
    EXPECT_EQ(ps.keys[13].variant.key_extra_trigger.key.keys[0], 0x580Eu);
    EXPECT_TRUE(ps.keys[13].variant.key_extra_trigger.has_key);
    EXPECT_EQ(d->stats.events[0].which_payload, MORVANE_STATS_EVENT_START_ON_BOOT_ENABLED_TAG);
    EXPECT_EQ(d->stats.events[1].which_payload, MORVANE_STATS_EVENT_FIRST_TIME_SETUP_FINISHED_TAG);
    EXPECT_EQ(d->stats.installer_tag.size, 4u);
    EXPECT_EQ(d->client_id.size, 16u);

    // A change anywhere makes the records unequal; a clone is equal and independent.
    settings_ptr c(settings_v3_clone_without_migrations(s.get()));
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(settings_v3_equal(c.get(), s.get()));
    // The clone owns its own strings: equal content at a different address.
    EXPECT_NE(c->profiles[0].settings.device_uuid, s->profiles[0].settings.device_uuid);
    // keys[12] is variant 13; changing one key code deep inside the union must make equal report a
    // difference.
    c->profiles[0].settings.keys[12].variant.key_toggle_mute.key.keys[0]++;
    EXPECT_FALSE(settings_v3_equal(c.get(), s.get()));
    // Two null records count as equal; one null and one record do not.
    EXPECT_TRUE(settings_v3_equal(nullptr, nullptr));
    EXPECT_FALSE(settings_v3_equal(s.get(), nullptr));
    EXPECT_EQ(settings_v3_clone_without_migrations(nullptr), nullptr);
}

TEST(settings_v3_record, unknown_tags_are_skipped) {
    settings_ptr s(settings_v3_new_defaults_v11());
    std::string bytes = encode(s.get());
    // Field 200 (varint 7) and field 201 (length-delimited "xyz") from some later format.
    std::string later = bytes + std::string("\xc0\x0c\x07\xca\x0c\x03xyz", 9);
    settings_ptr d = decode(later);
    ASSERT_NE(d, nullptr);
    // The unknown fields are dropped while decoding, so encoding again gives the original bytes.
    EXPECT_EQ(encode(d.get()), bytes);
}

TEST(settings_v3_record, bounds_of_strings_and_hotkeys) {
    settings_ptr s(settings_v3_new_defaults_v11());
    // 127 characters plus the terminator fill the 128-byte buffer and still make the round trip.
    std::memset(s->ipc_addr, 'a', 127);
    s->ipc_addr[127] = '\0';
    settings_ptr d = decode(encode(s.get()));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(std::strlen(d->ipc_addr), 127u);
    // All 128 bytes are text, so the encoder finds no terminator and returns an empty span.
    std::memset(s->ipc_addr, 'a', 128);  // no room left for the terminator
    byte_span b = settings_v3_serialize_realloc(s.get());
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.size, 0u);
    // Restores the default address so the rest of the test starts from a valid record.
    strcpy(s->ipc_addr, SETTINGS_V3_DEFAULT_IPC_ADDR);

    // A full hotkey (10 keys, 3 buttons, 2 hats) encodes; an eleventh key does not decode.
    morvane_key_t k = {};
    // Ten keys, three buttons and two hats fill every list of the hotkey.
    k.which_variant = MORVANE_KEY_KEY_TOGGLE_MUTE_GLOBAL_TAG;
    morvane_hotkey_t& h = k.variant.key_toggle_mute_global;
    for (uint32_t i = 0; i < 10; i++) h.keys[h.keys_count++] = 0x41 + i;
    for (int i = 0; i < 3; i++) {
        h.joy_buttons[h.joy_buttons_count].has_joy_id = true;
        h.joy_buttons[h.joy_buttons_count++].button_index = i;
    }
    for (int i = 0; i < 2; i++) {
        h.joy_povs[h.joy_povs_count].has_joy_id = true;
        h.joy_povs[h.joy_povs_count++].direction = MORVANE_HAT_DIRECTION_UP;
    }
    morvane_keys_append(&s->profiles[0].settings, &k);
    std::string bytes = encode(s.get());
    ASSERT_FALSE(bytes.empty());
    d = decode(bytes);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->profiles[0].settings.keys[0].variant.key_toggle_mute_global.keys_count, 10u);

    // Hand-made Hotkey with 11 packed key codes.
    std::string hotkey = std::string("\x0a\x0b", 2) + std::string(11, '\x41');
    morvane_hotkey_t decoded;
    const char* err = nullptr;
    // The decoder refuses the eleventh code instead of writing past the list.
    EXPECT_FALSE(morvane_pb_decode_bytes(MORVANE_HOTKEY_FIELDS, &decoded, hotkey.data(), hotkey.size(), &err));
    // The same encoding with ten codes decodes, so the limit is exactly ten.
    hotkey = std::string("\x0a\x0a", 2) + std::string(10, '\x41');
    EXPECT_TRUE(morvane_pb_decode_bytes(MORVANE_HOTKEY_FIELDS, &decoded, hotkey.data(), hotkey.size(), &err));
}

TEST(settings_v3_record, garbage_does_not_decode) {
    EXPECT_EQ(decode(std::string("\x0a\xff\xff\xff\xff\x0f", 6)), nullptr);
    EXPECT_EQ(decode(std::string("\x92\x04\x05\x0a\x03", 5)), nullptr);  // profile cut short
}

TEST(settings_v3_record, current_profile_accessors) {
    settings_ptr s(full_record());
    // full_record inserted Games at index 0 and made it current.
    EXPECT_STREQ(settings_v3_get_current_profile(s.get())->name, "Games");
    // The default profile id is found at index 1, after the inserted profile.
    EXPECT_EQ(settings_v3_find_profile(s.get(), settings_v3_default_profile_id), 1);
    uint8_t other[16] = {};
    // An id that no profile has, or no record at all, gives -1.
    EXPECT_EQ(settings_v3_find_profile(s.get(), other), -1);
    EXPECT_EQ(settings_v3_find_profile(nullptr, other), -1);

    settings_ptr t(settings_v3_clone_without_migrations(s.get()));
    // The clone has the same current profile as the record it came from.
    EXPECT_TRUE(settings_v3_same_current_profile(s.get(), t.get()));
    // Index 1 is still in range, but it selects a different profile.
    t->profile = 1;
    EXPECT_FALSE(settings_v3_same_current_profile(s.get(), t.get()));
    EXPECT_STREQ(settings_v3_get_current_profile(t.get())->name, "Default");
    EXPECT_FALSE(settings_v3_same_current_profile(s.get(), nullptr));

    // An index past the two profiles makes the getter exit with code 1, printing the failed
    // condition.
    t->profile = 2;
    EXPECT_EXIT(settings_v3_get_current_profile(t.get()), ::testing::ExitedWithCode(1),
                "self->profile < self->profiles_count");
}

// ---- The invariant check --------------------------------------------------------------------

TEST(settings_v3_record, validate_refuses_broken_records) {
    using edit = std::function<void(morvane_settings_t*)>;
    // Both helpers reach into profile 0 of the record they are given; key is captured by reference
    // and uses ps.
    auto ps = [](morvane_settings_t* s) { return &s->profiles[0].settings; };
    auto key = [&](morvane_settings_t* s, int i) { return &ps(s)->keys[i]; };
    // One case: text the reason must contain, and the change that breaks a copy of full_record.
    struct bad {
        const char* why_contains;
        edit change;
    };
    const bad cases[] = {
        {"version", [](morvane_settings_t* s) { s->version = 10; }},
        {"no profile",
         [](morvane_settings_t* s) {
             // Releasing every field leaves the record without profiles; the version is then put
             // back so the missing profile is the only fault.
             pb_release(MORVANE_SETTINGS_FIELDS, s);
             s->version = 11;
         }},
        {"current profile", [](morvane_settings_t* s) { s->profile = 2; }},
        {"invalid key variant", [&](morvane_settings_t* s) { key(s, 3)->which_variant = 0; }},
        {"invalid key variant", [&](morvane_settings_t* s) { key(s, 3)->which_variant = 15; }},
        {"used twice",
         [&](morvane_settings_t* s) {
             // A copy of the group key (index 10) reuses the group's id; its name is cleared so
             // the two keys do not point at the same string.
             morvane_key_t k = *key(s, 10);
             k.variant.key_push_to_talk.name = nullptr;
             morvane_keys_append(ps(s), &k);
         }},
        {"does not fit the key tables",
         [&](morvane_settings_t* s) { key(s, 11)->variant.key_push_to_mute.key.keys[0] = 65536; }},
        {"hat direction", [&](morvane_settings_t* s) {
             // A stored hat always points somewhere: the hotkey tests assert it.
             key(s, 0)->variant.key_push_to_mute_global.joy_povs[0].direction = MORVANE_HAT_DIRECTION_CENTERED;
         }},
        {"joystick hat without joystick id",
         [&](morvane_settings_t* s) { key(s, 0)->variant.key_push_to_mute_global.joy_povs[0].has_joy_id = false; }},
        {"joystick button without joystick id",
         [&](morvane_settings_t* s) { key(s, 10)->variant.key_push_to_talk.key.joy_buttons[0].has_joy_id = false; }},
        {"key codes", [&](morvane_settings_t* s) { key(s, 2)->variant.key_set_mode_to_tap.keys_count = 11; }},
        {"toggle-mute keys",
         [&](morvane_settings_t* s) {
             // key(s, 12) is a toggle-mute key in the group; 20 more copies make 21, one more than
             // the 20 accepted in the test below.
             for (int i = 0; i < 20; i++) morvane_keys_append(ps(s), key(s, 12));
         }},
        {"secondary push-to-talk keys",
         [&](morvane_settings_t* s) {
             // key(s, 13) is the extra trigger in the group; 20 more copies break its bound.
             for (int i = 0; i < 20; i++) morvane_keys_append(ps(s), key(s, 13));
         }},
        {"push-to-talk keys bound",
         [&](morvane_settings_t* s) {
             // The window's overview shows at most 100 bound push-to-talk keys.
             for (int i = 0; i < 100; i++) {
                 morvane_key_t k;
                 morvane_key_group_new(&k, ps(s));
                 k.variant.key_push_to_talk.has_key = true;
                 k.variant.key_push_to_talk.key.keys[k.variant.key_push_to_talk.key.keys_count++] = 0x41;
                 morvane_keys_append(ps(s), &k);
             }
         }},
        {"events", [](morvane_settings_t* s) { s->stats.events_count = 101; }},
        // The endpoint opens loopback addresses only: any other leaves the program without one.
        {"ipc_addr tcp://0.0.0.0:4000 is not a loopback address",
         [](morvane_settings_t* s) { settings_v3_set_ipc_addr(s, "tcp://0.0.0.0:4000"); }},
        {"is not a loopback address", [](morvane_settings_t* s) { settings_v3_set_ipc_addr(s, "tcp://192.168.1.5:4000"); }},
        {"is not a loopback address", [](morvane_settings_t* s) { settings_v3_set_ipc_addr(s, "tcp://localhost:4000"); }},
        {"is not a loopback address", [](morvane_settings_t* s) { settings_v3_set_ipc_addr(s, "ipc:///tmp/morvane"); }},
        // A port the system picks is one no client, overlay or second start can find.
        {"ipc_addr tcp://127.0.0.1:0 is not a loopback address with a port from 1 to 65535",
         [](morvane_settings_t* s) { settings_v3_set_ipc_addr(s, "tcp://127.0.0.1:0"); }},
        {"ipc_addr tcp://127.0.0.1:00000 is not",
         [](morvane_settings_t* s) { settings_v3_set_ipc_addr(s, "tcp://127.0.0.1:00000"); }},
        {"ipc_addr tcp://127.0.0.1:* is not",
         [](morvane_settings_t* s) { settings_v3_set_ipc_addr(s, "tcp://127.0.0.1:*"); }},
        {"ipc_addr tcp://[::1]:* is not", [](morvane_settings_t* s) { settings_v3_set_ipc_addr(s, "tcp://[::1]:*"); }},
        // Thresholds are levels from 0 to 1.
        {"threshold nan", [&](morvane_settings_t* s) { ps(s)->threshold = std::nan(""); }},
        {"threshold inf", [&](morvane_settings_t* s) { ps(s)->threshold = INFINITY; }},
        {"threshold 7 is not a level", [&](morvane_settings_t* s) { ps(s)->threshold = 7.0; }},
        {"threshold -0.01", [&](morvane_settings_t* s) { ps(s)->threshold = -0.01; }},
        {"deact_threshold -inf", [&](morvane_settings_t* s) { ps(s)->deact_threshold = -INFINITY; }},
        {"profile 1: deact_threshold 1.5", [](morvane_settings_t* s) { s->profiles[1].settings.deact_threshold = 1.5; }},
        {"profile 1: profile id used twice",
         [](morvane_settings_t* s) { std::memcpy(s->profiles[1].id, s->profiles[0].id, 16); }},
    };
    // Each case starts from a fresh full_record, so only its own change can cause the refusal.
    for (const bad& c : cases) {
        SCOPED_TRACE(c.why_contains);
        settings_ptr s(full_record());
        c.change(s.get());
        // Preset so that a reason validate never wrote shows up as "unchanged" in the failure
        // message.
        char why[256] = "unchanged";
        EXPECT_FALSE(settings_v3_validate(s.get(), why, sizeof why));
        EXPECT_NE(std::string(why).find(c.why_contains), std::string::npos) << why;
    }
    // A null record is refused, even with no buffer for the reason.
    EXPECT_FALSE(settings_v3_validate(nullptr, nullptr, 0));
}

TEST(settings_v3_record, validate_judges_enum_fields_as_the_numbers_they_hold) {
    // A decoded enum field holds any int32 a file or a peer sent, also values no enum type of
    // the record can hold.
    using setter = std::function<void(morvane_settings_t*, int32_t)>;
    // The setters go through morvane_pb_enum_set, which stores the raw int32, the same way a
    // decoder fills an enum field.
    auto ps = [](morvane_settings_t* s) { return &s->profiles[0].settings; };
    struct field {
        const char* name;
        setter set;
        // One past the largest valid value of that enum, so the first number it must refuse.
        int32_t first_bad;
    };
    const field fields[] = {
        {"start_on_boot_type", [](morvane_settings_t* s, int32_t v) { morvane_pb_enum_set(&s->start_on_boot_type, v); }, 5},
        {"activation_mode", [&](morvane_settings_t* s, int32_t v) { morvane_pb_enum_set(&ps(s)->activation_mode, v); }, 5},
        {"meter_type", [&](morvane_settings_t* s, int32_t v) { morvane_pb_enum_set(&ps(s)->meter_type, v); }, 2},
        {"input_method", [&](morvane_settings_t* s, int32_t v) { morvane_pb_enum_set(&ps(s)->input_method, v); }, 3},
        {"mic_inactivity_detection",
         [&](morvane_settings_t* s, int32_t v) { morvane_pb_enum_set(&ps(s)->mic_inactivity_detection, v); }, 3},
        {"afk_detection_source",
         [&](morvane_settings_t* s, int32_t v) { morvane_pb_enum_set(&ps(s)->afk_detection_source, v); }, 2},
        {"afk_auto_mute_detection_source",
         [&](morvane_settings_t* s, int32_t v) { morvane_pb_enum_set(&ps(s)->afk_auto_mute_detection_source, v); }, 2},
        {"activation trigger 0: type",
         [](morvane_settings_t* s, int32_t v) { morvane_pb_enum_set(&s->profiles[0].activation_triggers[0].type, v); }, 3},
        {"hat direction",
         [&](morvane_settings_t* s, int32_t v) {
             morvane_pb_enum_set(&ps(s)->keys[0].variant.key_push_to_mute_global.joy_povs[0].direction, v);
         },
         5},
    };
    for (const field& f : fields) {
        // Each field is tried with one past its range, -1, 99 and both int32 extremes.
        for (int32_t value : {f.first_bad, -1, 99, INT32_MAX, INT32_MIN}) {
            SCOPED_TRACE(std::string(f.name) + " = " + std::to_string(value));
            settings_ptr s(full_record());
            f.set(s.get(), value);
            char why[256] = "unchanged";
            EXPECT_FALSE(settings_v3_validate(s.get(), why, sizeof why));
            EXPECT_NE(std::string(why).find(f.name), std::string::npos) << why;
            // The reason must name both the field and the refused number.
            EXPECT_NE(std::string(why).find(std::to_string(value)), std::string::npos) << why;
            // Decoded from its encoding, the same value is refused the same way.
            const std::string bytes = encode(s.get());
            settings_ptr decoded(settings_v3_deserialize_without_migrations(bytes.data(), bytes.size()));
            ASSERT_NE(decoded, nullptr);
            EXPECT_FALSE(settings_v3_validate(decoded.get(), nullptr, 0));
        }
    }
}

TEST(settings_v3_record, validate_holds_a_record_to_the_limits_of_records_from_outside) {
    // What the validator accepts can be copied (which decodes its encoding), saved and read
    // back; what it refuses would be refused when read.
    settings_v3_init();
    // Builds n profiles, each with the given number of triggers of text_bytes characters and the
    // given number of toggle-mute-global keys.
    auto with_profiles = [](size_t n, size_t triggers, size_t text_bytes, size_t keys) {
        settings_ptr s(settings_v3_get_defaults());
        // Grows the profiles array from one to n; slots 1 onward are filled by copying profile 0.
        s->profiles = static_cast<morvane_profile_t*>(xarray_resize(s->profiles, 1, n, sizeof(morvane_profile_t)));
        for (size_t p = 1; p < n; p++) {
            EXPECT_TRUE(morvane_profile_copy(&s->profiles[p], &s->profiles[0]));
            // The low and high byte of the index keep the ids distinct, since a repeated id is
            // refused.
            s->profiles[p].id[0] = (uint8_t)p;
            s->profiles[p].id[1] = (uint8_t)(p >> 8);
        }
        s->profiles_count = (pb_size_t)n;
        for (pb_size_t p = 0; p < s->profiles_count; p++) {
            morvane_profile_t* profile = &s->profiles[p];
            profile->activation_triggers =
                static_cast<morvane_activation_trigger_t*>(xcalloc(triggers ? triggers : 1, sizeof(morvane_activation_trigger_t)));
            profile->activation_triggers_count = (pb_size_t)triggers;
            for (size_t t = 0; t < triggers; t++) {
                profile->activation_triggers[t].text = static_cast<char*>(xcalloc(text_bytes + 1, 1));
                std::memset(profile->activation_triggers[t].text, 'w', text_bytes);
            }
            morvane_profile_settings_t* ps = &profile->settings;
            ps->keys = static_cast<morvane_key_t*>(xcalloc(keys ? keys : 1, sizeof(morvane_key_t)));
            for (size_t k = 0; k < keys; k++) {
                // Each key holds one code, 0x41, and keys_count counts the keys as they are
                // written.
                morvane_key_t* key = &ps->keys[ps->keys_count++];
                key->which_variant = MORVANE_KEY_KEY_TOGGLE_MUTE_GLOBAL_TAG;
                key->variant.key_toggle_mute_global.keys[key->variant.key_toggle_mute_global.keys_count++] = 0x41;
            }
        }
        return s;
    };
    struct fixture {
        const char* name;
        settings_ptr record;
        const char* refused_for;
    };
    // 256 profiles and 4096-byte texts are the limits; one more of either is refused.
    fixture cases[] = {
        {"256 profiles of 30 keys", with_profiles(256, 0, 0, 30), nullptr},
        {"257 profiles", with_profiles(257, 0, 0, 0), "more than 256 profiles"},
        {"texts of 4096 bytes", with_profiles(1, 4, 4096, 0), nullptr},
        {"a text of 4097 bytes", with_profiles(1, 1, 4097, 0), "a text (field 2) of 4097 bytes"},
        {"an encoding past the file size", with_profiles(256, 4, 4096, 0), "(at most 4194304)"},
        {"more keys than all the record may hold", with_profiles(60, 0, 0, 400), "needs more than 8388608 bytes"},
    };
    // By reference, because each fixture holds a unique settings_ptr.
    for (fixture& c : cases) {
        SCOPED_TRACE(c.name);
        char why[256] = "unchanged";
        const bool valid = settings_v3_validate(c.record.get(), why, sizeof why);
        EXPECT_EQ(valid, c.refused_for == nullptr) << why;
        if (c.refused_for) {
            EXPECT_NE(std::string(why).find(c.refused_for), std::string::npos) << why;
        } else {
            // settings_v3_clone goes through the encoding, so an accepted record must also survive
            // being read back.
            settings_ptr copy(settings_v3_clone(c.record.get()));
            EXPECT_TRUE(settings_v3_equal(copy.get(), c.record.get()));
        }
    }
}

TEST(settings_v3_record, validate_accepts_what_is_allowed) {
    settings_ptr s(full_record());
    morvane_profile_settings_t* ps = &s->profiles[0].settings;
    // Exactly 20 toggle-mute keys in a group, a key naming no group, key code 65535, a diagonal hat.
    morvane_key_t tm = ps->keys[12];
    for (int i = 0; i < 19; i++) morvane_keys_append(ps, &tm);
    // The twentieth-first copy names a group id that no key has, so it is not counted in the group
    // and is accepted.
    tm.variant.key_toggle_mute.key_group_id = 999;
    morvane_keys_append(ps, &tm);
    ps->keys[11].variant.key_push_to_mute.key.keys[0] = 65535;
    ps->keys[0].variant.key_push_to_mute_global.joy_povs[0].direction = MORVANE_HAT_DIRECTION_RIGHT_UP;
    // 100 bound push-to-talk keys (one is there already), and any number without a key.
    for (int i = 0; i < 120; i++) {
        morvane_key_t k;
        morvane_key_group_new(&k, ps);
        if (i < 99) {
            k.variant.key_push_to_talk.has_key = true;
            k.variant.key_push_to_talk.key.keys[k.variant.key_push_to_talk.key.keys_count++] = 0x41;
        }
        morvane_keys_append(ps, &k);
    }
    // Index 1 is still a valid current profile.
    s->profile = 1;
    // The ends of the level scale, the default address (empty), both loopback forms.
    ps->threshold = 0.0;
    ps->deact_threshold = 1.0;
    s->profiles[1].settings.threshold = 1.0;
    char why[256];
    // The empty default address, the built-in default, ports 1 and 65535 on IPv4 loopback, and
    // IPv6 loopback are all accepted.
    for (const char* addr :
         {"", "tcp://127.1.2.3:4000", "tcp://127.0.0.1:1", "tcp://127.0.0.1:65535", "tcp://[::1]:4000"}) {
        std::strcpy(s->ipc_addr, addr);
        EXPECT_TRUE(settings_v3_validate(s.get(), why, sizeof why)) << addr << ": " << why;
    }
}

// The largest statistics a save can put into a record: every number at its widest, every list
// full (a file may hold as many client times as any list), every text at its bound.
void fill_largest_stats(morvane_stats_t* st) {
    // Every byte at 0xff makes each number its largest, so each varint takes its longest encoding;
    // the counts and sizes are then set back to their bounds.
    std::memset(st, 0xff, sizeof *st);
    st->mode_times_count = 10;
    st->client_id.size = 16;
    st->installer_tag.size = 128;
    st->events_count = 100;
    // Each event gets the same payload case so the oneof tag is valid.
    for (morvane_stats_event_t& e : st->events) e.which_payload = MORVANE_STATS_EVENT_RUN_TOTALS_TAG;
    st->client_times_count = SETTINGS_MAX_OTHER_LIST;
    st->client_times = static_cast<morvane_stats_client_time_t*>(
        xcalloc(SETTINGS_MAX_OTHER_LIST, sizeof(morvane_stats_client_time_t)));
    for (size_t i = 0; i < SETTINGS_MAX_OTHER_LIST; i++) {
        // One byte is left for the terminator so the tag string stays bounded.
        std::memset(st->client_times[i].tag, 'x', sizeof st->client_times[i].tag - 1);
        st->client_times[i].seconds = -1e300;
    }
}

TEST(settings_v3_record, an_accepted_record_is_read_back_after_the_save_adds_the_statistics) {
    settings_v3_init();
    // What the program adds on a save fits the reserve the validator keeps for it.
    settings_ptr largest(settings_v3_get_defaults());
    morvane_stats_t* st = &largest->stats;
    // Releases the default statistics before the largest are put in their place.
    pb_release(MORVANE_STATS_FIELDS, st);
    fill_largest_stats(st);
    std::memset(largest->client_id.bytes, 0xff, 16);
    largest->client_id.size = 16;
    largest->app_version = UINT64_MAX;
    settings_ptr bare(settings_v3_get_defaults());
    bare->has_stats = false;
    // The bytes that the largest statistics, client id and app version add over a record without
    // statistics must fit the save reserve.
    EXPECT_LE(encode(largest.get()).size() - encode(bare.get()).size(), SETTINGS_SAVE_RESERVE);

    // Records of long trigger texts over several profiles, from well below to just under the
    // file cap (each size met within a few bytes).
    auto record_of_size = [](size_t target) {
        settings_ptr s(settings_v3_get_defaults());
        auto add_trigger = [&](morvane_profile_t* profile, size_t len) {
            profile->activation_triggers = static_cast<morvane_activation_trigger_t*>(
                xarray_resize(profile->activation_triggers, profile->activation_triggers_count,
                              profile->activation_triggers_count + 1, sizeof(morvane_activation_trigger_t)));
            char* text = static_cast<char*>(xcalloc(len + 1, 1));
            std::memset(text, 'w', len);
            profile->activation_triggers[profile->activation_triggers_count++].text = text;
        };
        // The assumed encoded size of one 4096-byte trigger, text plus framing, used to stop
        // before overshooting the target.
        constexpr size_t per_trigger = 4096 + 6;
        // Each pass adds a profile with up to 200 triggers; 200 × 4102 is about 820 KB per
        // profile, so the cap is reached within a handful of profiles.
        for (uint8_t p = 1;; p++) {
            size_t size = encode(s.get()).size();
            // Stops adding profiles once two more triggers would pass the target.
            if (size + 2 * per_trigger > target) break;
            s->profiles = static_cast<morvane_profile_t*>(
                xarray_resize(s->profiles, s->profiles_count, s->profiles_count + 1, sizeof(morvane_profile_t)));
            morvane_profile_t* profile = &s->profiles[s->profiles_count++];
            settings_v3_default_profile(profile);
            profile->id[0] = p;
            for (size_t t = 0; t < 200 && size + 2 * per_trigger <= target; t++, size += per_trigger)
                add_trigger(profile, 4096);
        }
        morvane_profile_t* last = &s->profiles[s->profiles_count - 1];
        // An empty trigger is added to the last profile, and its text is then resized to make up
        // the remaining bytes, at most 4096.
        add_trigger(last, 0);
        char*& text = last->activation_triggers[last->activation_triggers_count - 1].text;
        // The remaining gap is measured after the empty trigger is in place, so its framing is
        // already counted.
        const size_t len = std::min<size_t>(4096, target - encode(s.get()).size());
        xfree(text);
        text = static_cast<char*>(xcalloc(len + 1, 1));
        std::memset(text, 'w', len);
        return s;
    };
    const std::string dir = ::testing::TempDir() + "/accepted-read-back-" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/Morvane.settings.bin";
    // Three sizes: 3 MiB, 64 bytes under the largest size the reserve allows, and 16 bytes under
    // the hard cap.
    for (size_t target : {size_t(3) << 20, size_t(SETTINGS_MAX_ENCODED_SIZE - SETTINGS_SAVE_RESERVE) - 64,
                          size_t(SETTINGS_MAX_ENCODED_SIZE) - 16}) {
        SCOPED_TRACE(target);
        settings_ptr s = record_of_size(target);
        char why[256] = "";
        // Only a record too close to the cap may be refused, and the reason must speak of the save
        // with statistics.
        if (!settings_v3_validate(s.get(), why, sizeof why)) {
            // Refused: so close to the cap that the save could not be read back.
            EXPECT_GT(target, SETTINGS_MAX_ENCODED_SIZE - SETTINGS_SAVE_RESERVE);
            EXPECT_NE(std::string(why).find("saved with statistics"), std::string::npos) << why;
            continue;
        }
        // Accepted: saved with the largest statistics, it loads as it was saved.
        EXPECT_LE(target, SETTINGS_MAX_ENCODED_SIZE - SETTINGS_SAVE_RESERVE);
        // Swaps in the largest statistics and client id, the worst case that a save can add.
        pb_release(MORVANE_STATS_FIELDS, &s->stats);
        fill_largest_stats(&s->stats);
        std::memcpy(s->client_id.bytes, largest->client_id.bytes, 16);
        s->client_id.size = 16;
        settings_v3_save(s.get(), path.c_str());
        ::testing::internal::CaptureStdout();
        settings_get_result r = settings_get(path.c_str());
        const std::string log = ::testing::internal::GetCapturedStdout();
        settings_ptr loaded(r.settings);
        EXPECT_NE(log.find("v3 parse ok"), std::string::npos) << log;
        // The loaded record must equal the saved one, statistics included.
        EXPECT_TRUE(settings_v3_equal(loaded.get(), s.get())) << log;
    }
    // Removes the per-process directory so repeated runs start clean.
    std::filesystem::remove_all(dir);
}

}  // namespace
