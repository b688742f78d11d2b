// Schema helpers: the delimited reader, the limits of records from outside, key-group
// operations, names, copies.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/xmalloc.h"
#include "foundation/morvane_pb.h"
#include "foundation/translations.h"
#include "proto/ipc.pb.h"
#include "tests/support/protoc_raw.h"
#include "tests/support/wire.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes frame_bytes(const morvane_pb_delimited_frame* f) { return bytes(f->frame_data, f->frame_data + f->frame_size); }

struct morvane_pb_reader : ::testing::Test {
    morvane_pb_delimited_reader reader;
    void SetUp() override { morvane_pb_delimited_reader_init(&reader); }
    void TearDown() override { morvane_pb_delimited_reader_free(&reader); }
    void append(const bytes& b) { morvane_pb_delimited_reader_append(&reader, b.data(), b.size()); }
};

TEST_F(morvane_pb_reader, message_split_over_two_appends) {
    // The prefix 0x03 announces three body bytes, but only two follow, so no frame can be handed
    // out yet.
    append({0x03, 0xaa, 0xbb});
    EXPECT_EQ(morvane_pb_delimited_reader_next(&reader), nullptr);
    // The third body byte completes the message, and the frame keeps its one-byte prefix, so it is
    // four bytes long.
    append({0xcc});
    const morvane_pb_delimited_frame* f = morvane_pb_delimited_reader_next(&reader);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(frame_bytes(f), (bytes{0x03, 0xaa, 0xbb, 0xcc}));
    EXPECT_EQ(morvane_pb_delimited_reader_next(&reader), nullptr);
    // Pending counts the bytes held for a frame not yet handed out, so zero means nothing is left
    // after the last frame.
    EXPECT_EQ(morvane_pb_delimited_reader_pending(&reader), 0u);
    EXPECT_EQ(morvane_pb_delimited_reader_error(&reader), MORVANE_PB_DELIMITED_OK);
}

TEST_F(morvane_pb_reader, joined_messages_and_empty_message_come_out_in_order) {
    // Two messages and an empty one (its frame is the prefix alone) in one append, then the
    // first byte of a fourth whose two-byte prefix is split.
    append({0x02, 0x11, 0x22, 0x01, 0x33, 0x00, 0x80});
    // Frames come out in stream order, and each one is its prefix followed by exactly the number
    // of bytes that prefix announces.
    const morvane_pb_delimited_frame* f = morvane_pb_delimited_reader_next(&reader);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(frame_bytes(f), (bytes{0x02, 0x11, 0x22}));
    f = morvane_pb_delimited_reader_next(&reader);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(frame_bytes(f), (bytes{0x01, 0x33}));
    f = morvane_pb_delimited_reader_next(&reader);
    ASSERT_NE(f, nullptr);
    // An empty message still yields a frame, made of its single prefix byte 0x00.
    EXPECT_EQ(frame_bytes(f), (bytes{0x00}));
    // 0x80 has its continuation bit set, so the reader waits for the rest of the prefix instead of
    // treating it as a length.
    EXPECT_EQ(morvane_pb_delimited_reader_next(&reader), nullptr);
    // 0x80 0x01 = 128 bytes follow.
    append({0x01});
    // With 0x80 0x01 the prefix is complete, but none of the 128 body bytes has arrived yet.
    EXPECT_EQ(morvane_pb_delimited_reader_next(&reader), nullptr);
    append(bytes(127, 0x55));
    // This gives 127 of the 128 body bytes, so the message is still one byte short.
    EXPECT_EQ(morvane_pb_delimited_reader_next(&reader), nullptr);
    // The last body byte arrives together with 0x04, the first byte of another message.
    append({0x55, 0x04});
    f = morvane_pb_delimited_reader_next(&reader);
    ASSERT_NE(f, nullptr);
    // 130 is the 2 prefix bytes plus the 128 body bytes.
    EXPECT_EQ(f->frame_size, 130u);
    EXPECT_EQ(morvane_pb_delimited_reader_next(&reader), nullptr);
    EXPECT_EQ(morvane_pb_delimited_reader_pending(&reader), 1u);  // the start of the next message stays
}

TEST_F(morvane_pb_reader, frames_are_handed_out_in_place) {
    // Handing out a frame moves no bytes (one append of many small frames costs one pass):
    // each frame of an append lies right after the one before.
    append(bytes(1000, 0x00));  // 1000 empty messages
    const uint8_t* first = nullptr;
    size_t n = 0;
    while (const morvane_pb_delimited_frame* f = morvane_pb_delimited_reader_next(&reader)) {
        if (!first) first = f->frame_data;
        // Each empty frame is one byte long, so frame n must begin exactly n bytes after the first
        // one, which holds only if frames are not copied out.
        ASSERT_EQ(f->frame_data, first + n) << "frame " << n;
        n++;
    }
    EXPECT_EQ(n, 1000u);

    // A frame still handed out keeps its content across an append that moves the rest.
    append({0x02, 0x11, 0x22, 0x03, 0x44});
    // Only the first frame is taken here, because the second message, with prefix 0x03, still
    // lacks two of its three body bytes.
    const morvane_pb_delimited_frame* f = morvane_pb_delimited_reader_next(&reader);
    ASSERT_NE(f, nullptr);
    // This large append comes after a frame was handed out, and the frame taken before must still
    // show its own bytes afterwards.
    append(bytes(4096, 0x66));
    EXPECT_EQ(frame_bytes(f), (bytes{0x02, 0x11, 0x22}));
    f = morvane_pb_delimited_reader_next(&reader);
    ASSERT_NE(f, nullptr);
    // The second message is completed by the first two 0x66 bytes of the large append.
    EXPECT_EQ(frame_bytes(f), (bytes{0x03, 0x44, 0x66, 0x66}));
}

TEST_F(morvane_pb_reader, byte_by_byte_message_decodes_once_as_ipc_message) {
    // client_hello {ipc_version 7, ipc_tag "Morvane_Overlay"}, delimited.
    const char* tag = "Morvane_Overlay";
    bytes wire = {0x16, 0xB2, 0x01, 0x13, 0x10, 0x07, 0x1A, 0x0F};
    wire.insert(wire.end(), tag, tag + 15);
    // The eight header bytes plus the 15 bytes of the tag give the 23 bytes asserted here.
    ASSERT_EQ(wire.size(), 23u);

    // Our encoder produces exactly these bytes.
    morvane_ipc_message_t msg = {};
    msg.which_message = MORVANE_IPC_MESSAGE_CLIENT_HELLO_TAG;
    msg.message.client_hello.ipc_version = 7;
    // The const_cast lets the literal stand in the message's char pointer for encoding, without a
    // copy.
    msg.message.client_hello.ipc_tag = const_cast<char*>(tag);
    byte_span out = {};
    // The buffer stream allocates out.data as it writes, so the test frees it with xfree after the
    // comparison.
    pb_ostream_t os = morvane_pb_ostream_to_buffer(&out);
    ASSERT_TRUE(pb_encode_ex(&os, MORVANE_IPC_MESSAGE_FIELDS, &msg, PB_ENCODE_DELIMITED));
    EXPECT_EQ(bytes(out.data, out.data + out.size), wire);
    xfree(out.data);

    int frames = 0;
    // One byte is fed per append, which checks that no frame appears before the last byte and that
    // the message is handed out exactly once.
    for (size_t i = 0; i < wire.size(); i++) {
        append({wire[i]});
        while (const morvane_pb_delimited_frame* f = morvane_pb_delimited_reader_next(&reader)) {
            frames++;
            EXPECT_EQ(i, wire.size() - 1);
            morvane_ipc_message_t decoded = {};
            pb_istream_t is = pb_istream_from_buffer(f->frame_data, f->frame_size);
            // The frame includes its length prefix, so it is decoded with PB_DECODE_DELIMITED
            // rather than as a bare message.
            ASSERT_TRUE(pb_decode_ex(&is, MORVANE_IPC_MESSAGE_FIELDS, &decoded, PB_DECODE_DELIMITED));
            EXPECT_EQ(decoded.which_message, MORVANE_IPC_MESSAGE_CLIENT_HELLO_TAG);
            EXPECT_EQ(decoded.message.client_hello.ipc_version, 7u);
            EXPECT_STREQ(decoded.message.client_hello.ipc_tag, tag);
            // Decoding allocated the tag string, and pb_release frees it.
            pb_release(MORVANE_IPC_MESSAGE_FIELDS, &decoded);
        }
    }
    EXPECT_EQ(frames, 1);
}

TEST(morvane_pb_delimited_reader, show_window_frame) {
    morvane_ipc_message_t msg = {};
    msg.which_message = MORVANE_IPC_MESSAGE_SHOW_WINDOW_TAG;
    byte_span out = {};
    pb_ostream_t os = morvane_pb_ostream_to_buffer(&out);
    ASSERT_TRUE(pb_encode_ex(&os, MORVANE_IPC_MESSAGE_FIELDS, &msg, PB_ENCODE_DELIMITED));
    // Even with no fields set, choosing the show_window case makes the body non-empty: the prefix
    // 0x03 announces three body bytes.
    EXPECT_EQ(bytes(out.data, out.data + out.size), (bytes{0x03, 0xBA, 0x02, 0x00}));
    xfree(out.data);
}

TEST(morvane_pb_delimited_reader, bad_prefixes_are_errors_and_stop_the_stream) {
    struct bad_case {
        const char* name;
        uint32_t max;
        bytes data;
        morvane_pb_delimited_error error;
    };
    // Each case builds its own reader with the given maximum. A prefix must take at most five
    // bytes and hold a value that fits in 32 bits. Only after that is the value checked against
    // the maximum.
    const bad_case cases[] = {
        {"six-byte varint", 1000, {0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, MORVANE_PB_DELIMITED_MALFORMED_PREFIX},
        {"value above 32 bits", 1000, {0xff, 0xff, 0xff, 0xff, 0x1f}, MORVANE_PB_DELIMITED_MALFORMED_PREFIX},
        {"one over the maximum", 1000, {0xe9, 0x07}, MORVANE_PB_DELIMITED_TOO_LONG},
        {"4 GiB announced", MORVANE_PB_DELIMITED_MAX_MESSAGE_SIZE, {0xff, 0xff, 0xff, 0xff, 0x0f},
         MORVANE_PB_DELIMITED_TOO_LONG},
    };
    // Worked values: 0xe9 0x07 is 0x69 + 7×128 = 1001, one over 1000. 0xff 0xff 0xff 0xff 0x0f is
    // 2^32 − 1, which fits in 32 bits and so is only too long. 0x1f in the fifth byte sets bit 32,
    // which makes the prefix malformed.
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.name);
        morvane_pb_delimited_reader reader;
        // init_max sets the largest announced length the reader accepts. Plain init uses
        // MORVANE_IPC_MAX_MESSAGE_SIZE, as a later test checks.
        morvane_pb_delimited_reader_init_max(&reader, c.max);
        morvane_pb_delimited_reader_append(&reader, c.data.data(), c.data.size());
        EXPECT_EQ(morvane_pb_delimited_reader_next(&reader), nullptr);
        EXPECT_EQ(morvane_pb_delimited_reader_error(&reader), c.error);
        EXPECT_EQ(morvane_pb_delimited_reader_pending(&reader), 0u);  // nothing kept
        // Later bytes, even a well-formed message, are not taken any more.
        const uint8_t ok[] = {0x01, 0x00};
        // The error is sticky: a valid one-byte message appended afterwards yields no frame, and
        // the error stays the same.
        morvane_pb_delimited_reader_append(&reader, ok, sizeof ok);
        EXPECT_EQ(morvane_pb_delimited_reader_next(&reader), nullptr);
        EXPECT_EQ(morvane_pb_delimited_reader_error(&reader), c.error);
        // The text for each error differs from the text "ok".
        EXPECT_STRNE(morvane_pb_delimited_error_text(c.error), "ok");
        morvane_pb_delimited_reader_free(&reader);
    }
}

TEST(morvane_pb_delimited_reader, exactly_the_maximum_and_incomplete_prefix_are_fine) {
    morvane_pb_delimited_reader reader;
    morvane_pb_delimited_reader_init_max(&reader, 1000);
    const uint8_t partial[] = {0xe8};  // first byte of 1000
    morvane_pb_delimited_reader_append(&reader, partial, 1);
    morvane_pb_delimited_reader_append(&reader, nullptr, 5);  // adds nothing
    EXPECT_EQ(morvane_pb_delimited_reader_next(&reader), nullptr);
    // An unfinished prefix is not an error, and the reader simply waits for more bytes.
    EXPECT_EQ(morvane_pb_delimited_reader_error(&reader), MORVANE_PB_DELIMITED_OK);
    // 0x07 completes the prefix as 0xe8 0x07 = 0x68 + 7×128 = 1000, exactly the maximum, and then
    // exactly 1000 body bytes follow.
    bytes rest = {0x07};
    rest.resize(1 + 1000, 0x42);
    morvane_pb_delimited_reader_append(&reader, rest.data(), rest.size());
    const morvane_pb_delimited_frame* f = morvane_pb_delimited_reader_next(&reader);
    ASSERT_NE(f, nullptr);
    // 1002 is the 2 prefix bytes plus the 1000 body bytes.
    EXPECT_EQ(f->frame_size, 1002u);
    morvane_pb_delimited_reader_free(&reader);
}

// ---- Keys of a profile ----------------------------------------------------------------------

morvane_key_t ptt(uint64_t id, int64_t order, std::vector<uint32_t> vks = {}) {
    // Builds a push-to-talk key, which heads a key group. Its id is what member keys refer to, and
    // order sorts the groups. A non-empty vks list fills the hotkey and sets has_key.
    morvane_key_t k = {};
    k.which_variant = MORVANE_KEY_KEY_PUSH_TO_TALK_TAG;
    k.variant.key_push_to_talk.id = id;
    k.variant.key_push_to_talk.order = order;
    if (!vks.empty()) {
        k.variant.key_push_to_talk.has_key = true;
        for (uint32_t vk : vks) k.variant.key_push_to_talk.key.keys[k.variant.key_push_to_talk.key.keys_count++] = vk;
    }
    return k;
}

morvane_key_t member(pb_size_t variant, uint64_t group) {
    morvane_key_t k = {};
    k.which_variant = variant;
    *morvane_key_get_key_group_id(&k) = group;
    return k;
}

morvane_key_t plain(pb_size_t variant) {
    // A zero-initialised key of the given variant. Variant 0 is the invalid one that the fatal
    // tests use.
    morvane_key_t k = {};
    k.which_variant = variant;
    return k;
}

// Holds one profile's settings. Keys are appended with morvane_keys_append, and everything they
// own is released with pb_release at teardown.
struct morvane_pb_key_groups : ::testing::Test {
    morvane_profile_settings_t ps = {};
    void add(const morvane_key_t& k) { morvane_keys_append(&ps, &k); }
    void TearDown() override { pb_release(MORVANE_PROFILE_SETTINGS_FIELDS, &ps); }
    std::string display(size_t i) {
        // The display name comes back as an allocated string, which is copied into a std::string
        // and freed with xfree.
        char* text = morvane_key_display_name(&ps, &ps.keys[i]);
        std::string s = text;
        xfree(text);
        return s;
    }
};

TEST_F(morvane_pb_key_groups, groups_counted_found_numbered_and_named) {
    // keys[0] and keys[2] are groups with ids 5 and 2, and keys[1] and keys[4] are their members.
    // keys[3] has no group field, and keys[5] names group 99, which does not exist.
    add(ptt(5, 5));
    add(member(MORVANE_KEY_KEY_PUSH_TO_MUTE_TAG, 5));
    add(ptt(2, 2, {0x41, 0x7B}));
    add(plain(MORVANE_KEY_KEY_TOGGLE_MUTE_GLOBAL_TAG));
    add(member(MORVANE_KEY_KEY_EXTRA_TRIGGER_TAG, 2));
    add(member(MORVANE_KEY_KEY_TOGGLE_MUTE_TAG, 99));  // names no group

    // Only push-to-talk keys count as groups, so there are 2 here.
    EXPECT_EQ(morvane_key_group_count(&ps), 2u);
    // Group indices follow position in the key list, not id or order. Id 5 comes first and is
    // index 0, even though its order is the larger one.
    EXPECT_EQ(morvane_key_group_index_by_id(&ps, 2), 1);
    EXPECT_EQ(morvane_key_group_index_by_id(&ps, 5), 0);
    EXPECT_EQ(morvane_key_group_index_by_id(&ps, 3), -1);
    EXPECT_EQ(morvane_key_key_group_index(&ps, &ps.keys[1]), 0);
    EXPECT_EQ(morvane_key_key_group_index(&ps, &ps.keys[4]), 1);
    // A key without a group field and a key naming a missing group both give -1.
    EXPECT_EQ(morvane_key_key_group_index(&ps, &ps.keys[3]), -1);
    EXPECT_EQ(morvane_key_key_group_index(&ps, &ps.keys[5]), -1);
    // 0x7B is the second hotkey of the group with id 2, so the lookup by virtual key finds index
    // 1.
    EXPECT_EQ(morvane_key_group_index_by_vk(&ps, 0x7B), 1);
    EXPECT_EQ(morvane_key_group_index_by_vk(&ps, 0x42), -1);
    // A group index maps back to the group's own key, and an index past the last group gives null.
    EXPECT_EQ(morvane_key_group_get(&ps, 1), &ps.keys[2]);
    EXPECT_EQ(morvane_key_group_get(&ps, 2), nullptr);
    // find_variant returns the first key of that variant, or null if there is none.
    EXPECT_EQ(morvane_keys_find_variant(&ps, MORVANE_KEY_KEY_EXTRA_TRIGGER_TAG), &ps.keys[4]);
    EXPECT_EQ(morvane_keys_find_variant(&ps, MORVANE_KEY_KEY_SET_MODE_TO_TAP_TAG), nullptr);

    morvane_key_t fresh;
    // The new group gets 6 here, one above the largest existing id and order (both 5), and it has
    // no hotkey.
    morvane_key_group_new(&fresh, &ps);
    EXPECT_EQ(fresh.which_variant, MORVANE_KEY_KEY_PUSH_TO_TALK_TAG);
    EXPECT_EQ(fresh.variant.key_push_to_talk.id, 6u);
    EXPECT_EQ(fresh.variant.key_push_to_talk.order, 6);
    EXPECT_FALSE(fresh.variant.key_push_to_talk.has_key);
    EXPECT_EQ(ps.keys_count, 6u);  // not appended

    // Groups are numbered from 1 in list order. A member's name adds its group's name in
    // parentheses, while a member of a missing group shows the plain variant name.
    EXPECT_EQ(display(0), "Push-to-Talk 1");
    EXPECT_EQ(display(1), "Push-to-Mute (Push-to-Talk 1)");
    EXPECT_EQ(display(2), "Push-to-Talk 2");
    EXPECT_EQ(display(3), "Toggle Mute (Global)");
    EXPECT_EQ(display(4), "Secondary PTT (Push-to-Talk 2)");
    EXPECT_EQ(display(5), "Toggle Mute");
}

TEST_F(morvane_pb_key_groups, first_group_gets_id_zero) {
    // A global push-to-mute has no group, so no group exists and the first new one starts at id 0
    // and order 0.
    add(plain(MORVANE_KEY_KEY_PUSH_TO_MUTE_GLOBAL_TAG));
    morvane_key_t fresh;
    morvane_key_group_new(&fresh, &ps);
    EXPECT_EQ(fresh.variant.key_push_to_talk.id, 0u);
    EXPECT_EQ(fresh.variant.key_push_to_talk.order, 0);
    EXPECT_TRUE(morvane_key_groups_sorted(&ps).empty());
}

TEST_F(morvane_pb_key_groups, sorted_by_order_then_id) {
    // The orders are 3, 1 and 1. The two order-1 groups are sorted by id, 4 before 9, and then
    // comes order 3. The member key is not a group and is left out.
    add(ptt(7, 3));
    add(ptt(9, 1));
    add(member(MORVANE_KEY_KEY_PUSH_TO_MUTE_TAG, 9));
    add(ptt(4, 1));
    std::vector<morvane_key_t*> sorted = morvane_key_groups_sorted(&ps);
    ASSERT_EQ(sorted.size(), 3u);
    EXPECT_EQ(sorted[0]->variant.key_push_to_talk.id, 4u);
    EXPECT_EQ(sorted[1]->variant.key_push_to_talk.id, 9u);
    EXPECT_EQ(sorted[2]->variant.key_push_to_talk.id, 7u);
}

TEST_F(morvane_pb_key_groups, same_order_and_id_is_fatal) {
    // Two groups with equal order and id cannot be ordered, and the sort treats this as fatal.
    // EXPECT_EXIT runs the sort in a child process and checks exit code 1 and the failed check's
    // text.
    add(ptt(3, 1));
    add(ptt(3, 1));
    EXPECT_EXIT(morvane_key_groups_sorted(&ps), ::testing::ExitedWithCode(1), "aid != bid");
}

TEST(morvane_pb_keys, accessors_by_variant) {
    // Variants 1 to 10 use the variant itself as the hotkey and have no group. Variants 11 to 14
    // keep a group id at the start of the variant and their hotkey elsewhere inside it.
    for (pb_size_t v = 1; v <= 14; v++) {
        SCOPED_TRACE(v);
        morvane_key_t k = plain(v);
        const void* hotkey = morvane_key_get_hotkey(&k);
        if (v <= 10) {
            EXPECT_EQ(hotkey, &k.variant);
            EXPECT_EQ(morvane_key_get_has_key(&k), nullptr);
            EXPECT_EQ(morvane_key_get_key_group_id(&k), nullptr);
        } else {
            EXPECT_NE(morvane_key_get_has_key(&k), nullptr);
            // The casts are needed because the accessors return different pointer types.
            EXPECT_EQ((const void*)morvane_key_get_key_group_id(&k), (const void*)&k.variant);
            EXPECT_NE(hotkey, (const void*)&k.variant);
        }
        EXPECT_NE(morvane_key_variant_name(v), nullptr);
    }
    morvane_key_t k = plain(MORVANE_KEY_KEY_PUSH_TO_TALK_TAG);
    // For push-to-talk, the hotkey and has_key accessors point at its key and has_key fields.
    EXPECT_EQ(morvane_key_get_hotkey(&k), &k.variant.key_push_to_talk.key);
    EXPECT_EQ(morvane_key_get_has_key(&k), &k.variant.key_push_to_talk.has_key);
    EXPECT_STREQ(morvane_key_variant_name(MORVANE_KEY_KEY_SWAP_MODE_BETWEEN_MANUAL_AND_MANUAL_OPEN_MIC_TO_PTT_TAG),
                 "Swap Mode: PTT / Open Mic to PTT");
    // Every variant's name is its entry of the UI text table.
    const int text_keys[15] = {0, 134, 138, 139, 140, 141, 142, 143, 144, 145, 137, 132, 135, 136, 133};
    // text_keys is indexed by variant number, and its slot 0 only fills the place of the invalid
    // variant so that v indexes it directly.
    for (pb_size_t v = 1; v <= 14; v++) EXPECT_STREQ(morvane_key_variant_name(v), tr(text_keys[v])) << v;
}

TEST(morvane_pb_keys, invalid_variant_is_fatal) {
    // Variant 0 is not a valid key, and every accessor exits with code 1 on it, as does
    // variant_name for 15, one past the last variant.
    morvane_key_t k = plain(0);
    morvane_profile_settings_t ps = {};
    EXPECT_EXIT(morvane_key_get_hotkey(&k), ::testing::ExitedWithCode(1), "invalid key variant");
    EXPECT_EXIT(morvane_key_get_has_key(&k), ::testing::ExitedWithCode(1), "invalid key variant");
    EXPECT_EXIT(morvane_key_variant_name(15), ::testing::ExitedWithCode(1), "invalid key variant");
    EXPECT_EXIT(morvane_key_display_name(&ps, &k), ::testing::ExitedWithCode(1), "invalid key variant");
    EXPECT_EXIT(morvane_key_key_group_index(&ps, &k), ::testing::ExitedWithCode(1), "invalid key variant");
}

// ---- Names, flags, joystick parts -----------------------------------------------------------

TEST(morvane_pb_names, hat_and_mode_short_names_and_generated_names) {
    const std::pair<uint32_t, const char*> hats[] = {{0, "CENTERED"}, {1, "UP"},     {2, "RIGHT"},
                                                     {3, "RIGHTUP"},  {4, "DOWN"},   {6, "RIGHTDOWN"},
                                                     {8, "LEFT"},     {9, "LEFTUP"}, {12, "LEFTDOWN"},
                                                     {5, "UNKNOWN"},  {16, "UNKNOWN"}};
    // Hat values combine bits: 1 UP, 2 RIGHT, 4 DOWN, 8 LEFT. So 3 = 1|2 is RIGHTUP and 12 = 4|8
    // is LEFTDOWN, while 5 (up with down) and 16 get UNKNOWN.
    for (auto [v, name] : hats) EXPECT_STREQ(morvane_hat_direction_short_name(v), name) << v;
    const char* modes[] = {"VA", "Tap", "PTT", "OM2Tap", "OM2PTT", "unknown"};
    // Short names are indexed by mode number, and 5, one past the last mode, gives "unknown".
    for (int m = 0; m < 6; m++) EXPECT_STREQ(morvane_activation_mode_short_name((morvane_activation_mode_t)m), modes[m]);

    EXPECT_STREQ(morvane_hat_direction_name(MORVANE_HAT_DIRECTION_RIGHT_UP), "RIGHT_UP");
    // Full names are the enum constants' names, and a value without a constant, like hat 5 here or
    // app state 1 below, gives "unknown".
    EXPECT_STREQ(morvane_hat_direction_name((morvane_hat_direction_t)5), "unknown");
    EXPECT_STREQ(morvane_activation_mode_name(MORVANE_ACTIVATION_MODE_MANUAL_OPEN_MIC_TO_PTT), "MANUAL_OPEN_MIC_TO_PTT");
    EXPECT_STREQ(morvane_input_method_name(MORVANE_INPUT_METHOD_DORVIK), "DORVIK");
    EXPECT_STREQ(morvane_mic_inactivity_detection_name(MORVANE_MIC_INACTIVITY_DETECTION_CURRENT_VALUE), "CURRENT_VALUE");
    EXPECT_STREQ(morvane_afk_detection_source_name(MORVANE_AFK_DETECTION_SOURCE_ANY_INPUT), "ANY_INPUT");
    EXPECT_STREQ(morvane_meter_type_name(MORVANE_METER_TYPE_PEAK_VALUE_API), "PEAK_VALUE_API");
    EXPECT_STREQ(morvane_start_on_boot_type_name(MORVANE_START_ON_BOOT_TYPE_YES_MINIMIZED_ADMIN), "YES_MINIMIZED_ADMIN");
    EXPECT_STREQ(morvane_key_group_state_name(MORVANE_KEY_GROUP_STATE_ACTIVE_TAP_ACTIVATION_WINDOW),
                 "ACTIVE_TAP_ACTIVATION_WINDOW");
    EXPECT_STREQ(morvane_updater_state_name(MORVANE_UPDATER_STATE_UPDATE_FAILED), "UPDATE_FAILED");
    EXPECT_STREQ(morvane_app_enabled_state_name(MORVANE_APP_ENABLED_STATE_DISABLED_BLOCKED_BY_GUI),
                 "DISABLED_BLOCKED_BY_GUI");
    EXPECT_STREQ(morvane_app_enabled_state_name((morvane_app_enabled_state_t)1), "unknown");
    EXPECT_STREQ(morvane_activation_trigger_type_name(MORVANE_ACTIVATION_TRIGGER_TYPE_WINDOW_TITLE), "WINDOW_TITLE");
}

TEST(morvane_pb_names, start_on_boot_flags) {
    struct row {
        int type;
        morvane_start_on_boot_flags flags;
    };
    // Type 0 is off, 1 is on, 2 adds minimized, 3 adds admin and 4 adds both. Type 7, outside the
    // enum, gives all flags off.
    const row rows[] = {{0, {0, 0, 0}}, {1, {1, 0, 0}}, {2, {1, 1, 0}}, {3, {1, 0, 1}}, {4, {1, 1, 1}}, {7, {0, 0, 0}}};
    for (const row& r : rows) {
        morvane_start_on_boot_flags f = morvane_start_on_boot_type_flags((morvane_start_on_boot_type_t)r.type);
        EXPECT_EQ(f.on, r.flags.on) << r.type;
        EXPECT_EQ(f.minimized, r.flags.minimized) << r.type;
        EXPECT_EQ(f.admin, r.flags.admin) << r.type;
    }
}

TEST(morvane_pb_joy, equality_compares_guid_and_index_not_name) {
    morvane_joy_button_t a = {}, b = {};
    a.has_joy_id = b.has_joy_id = true;
    std::memset(a.joy_id.guid, 7, 16);
    std::memset(b.joy_id.guid, 7, 16);
    strcpy(a.joy_id.name, "Pad A");
    strcpy(b.joy_id.name, "Pad B");
    a.button_index = b.button_index = 3;
    // Only the GUID bytes and the button index are compared, so buttons on pads with different
    // names are equal.
    EXPECT_TRUE(morvane_joy_button_equal(&a, &b));
    EXPECT_TRUE(morvane_joy_button_equal(&a, &a));
    // A null second button is unequal to any button, while two null ids compare equal.
    EXPECT_FALSE(morvane_joy_button_equal(&a, nullptr));
    b.button_index = 4;
    EXPECT_FALSE(morvane_joy_button_equal(&a, &b));
    b.button_index = 3;
    // Changing only the last GUID byte makes both comparisons fail, so all 16 bytes count.
    b.joy_id.guid[15] = 8;
    EXPECT_FALSE(morvane_joy_button_equal(&a, &b));
    EXPECT_FALSE(morvane_joy_id_equal(&a.joy_id, &b.joy_id));
    EXPECT_TRUE(morvane_joy_id_equal(nullptr, nullptr));
    // Both buttons must have a joy id, and a missing one exits with the failed check's text.
    b.has_joy_id = false;
    EXPECT_EXIT(morvane_joy_button_equal(&a, &b), ::testing::ExitedWithCode(1), "b->has_joy_id");
}

// ---- Copies, streams, bytes -----------------------------------------------------------------

TEST(morvane_pb_copy, profile_copy_is_deep) {
    // The triggers, the trigger text and the key name are all heap-allocated, so the checks below
    // can tell a deep copy from shared pointers.
    morvane_profile_t src = {};
    strcpy(src.name, "Games");
    src.activation_triggers_count = 1;
    src.activation_triggers = static_cast<morvane_activation_trigger_t*>(xcalloc(1, sizeof(morvane_activation_trigger_t)));
    src.activation_triggers[0].type = MORVANE_ACTIVATION_TRIGGER_TYPE_BINARY_PATH;
    src.activation_triggers[0].text = xstrdup("/usr/bin/game");
    src.has_settings = true;
    morvane_key_t k = ptt(1, 1, {0x7B});
    k.variant.key_push_to_talk.name = xstrdup("Team");
    morvane_keys_append(&src.settings, &k);

    morvane_profile_t dst;
    // dst is not zeroed first, so the copy has to set every field the checks read.
    ASSERT_TRUE(morvane_profile_copy(&dst, &src));
    EXPECT_STREQ(dst.name, "Games");
    ASSERT_EQ(dst.activation_triggers_count, 1u);
    // Distinct pointers with equal content show that the list and its strings were duplicated.
    EXPECT_NE(dst.activation_triggers, src.activation_triggers);
    EXPECT_STREQ(dst.activation_triggers[0].text, "/usr/bin/game");
    ASSERT_EQ(dst.settings.keys_count, 1u);
    EXPECT_NE(dst.settings.keys[0].variant.key_push_to_talk.name, k.variant.key_push_to_talk.name);
    EXPECT_STREQ(dst.settings.keys[0].variant.key_push_to_talk.name, "Team");
    EXPECT_EQ(dst.settings.keys[0].variant.key_push_to_talk.key.keys[0], 0x7Bu);
    // Each profile is released on its own, which needs them to share no allocation.
    morvane_profile_release(&src);
    morvane_profile_release(&dst);
    // Releasing a profile resets its freed pointers to null.
    EXPECT_EQ(src.activation_triggers, nullptr);
}

TEST(morvane_pb_copy, stats_clone_including_an_empty_record) {
    morvane_stats_t empty = {};
    morvane_stats_t* c = morvane_stats_clone(&empty);  // encodes to zero bytes: still a copy
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->version, 0u);
    morvane_stats_free(c);
    // A null record clones to null, and freeing null does nothing.
    EXPECT_EQ(morvane_stats_clone(nullptr), nullptr);
    morvane_stats_free(nullptr);

    morvane_stats_t s = {};
    s.version = 1;
    s.launch_count = 42;
    s.client_times_count = 1;
    // client_times is a heap list, while events is a fixed array inside the record that is filled
    // in place and counted by events_count.
    s.client_times = static_cast<morvane_stats_client_time_t*>(xcalloc(1, sizeof(morvane_stats_client_time_t)));
    strcpy(s.client_times[0].tag, "Morvane_Overlay");
    s.client_times[0].seconds = 12.5;
    s.events_count = 1;
    s.events[0].which_payload = MORVANE_STATS_EVENT_RUN_TOTALS_TAG;
    s.events[0].payload.run_totals.ptt_presses = 9;
    // The clone is a separate record with its own client_times list.
    c = morvane_stats_clone(&s);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->launch_count, 42u);
    ASSERT_EQ(c->client_times_count, 1u);
    EXPECT_NE(c->client_times, s.client_times);
    EXPECT_STREQ(c->client_times[0].tag, "Morvane_Overlay");
    EXPECT_EQ(c->events[0].payload.run_totals.ptt_presses, 9u);
    morvane_stats_free(c);
    pb_release(MORVANE_STATS_FIELDS, &s);

    // The second byte announces five bytes for a length-delimited field, but only one follows, so
    // deserializing fails and returns null.
    const uint8_t garbage[] = {0x0a, 0x05, 0x01};
    EXPECT_EQ(morvane_stats_deserialize(garbage, sizeof garbage), nullptr);
}

// The statistics record as protoc sees it: every field of the stored and transmitted format
// under its tag number, with its wire type (varint, 64-bit double, nested message, bytes).
std::string raw_double(double v) {
    // Renders a double's bit pattern as 0x followed by 16 hex digits, the form the expected lines
    // use for 64-bit fields. memcpy reads the bits without casting pointers.
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    char text[32];
    snprintf(text, sizeof text, "0x%016llx", (unsigned long long)bits);
    return text;
}

// Each field gets a value derived from its own tag, so a field serialized under the wrong number
// prints a value that does not match its tag.
TEST(morvane_pb_copy, stats_field_numbers_read_by_protoc) {
    struct scalar {
        int tag;
        char kind;  // u: varint holding the tag, d: double tag + 0.5, b: bool true
        std::function<void(morvane_stats_t&)> set;
    };
// U sets a varint field to its tag, D sets a double to the tag plus 0.5, and B sets a bool to
// true, which prints as 1.
#define U(tag, field) {tag, 'u', [](morvane_stats_t& s) { s.field = tag; }}
#define D(tag, field) {tag, 'd', [](morvane_stats_t& s) { s.field = tag + 0.5; }}
#define B(tag, field) {tag, 'b', [](morvane_stats_t& s) { s.field = true; }}
    const scalar scalars[] = {
        U(1, version), U(2, launch_count), D(7, reserved_seconds_7), D(9, overlay_enabled_seconds),
        U(13, profiles_count), U(14, profile_switches), U(15, app_version), U(16, start_on_boot_type),
        B(17, minimize_to_tray), B(18, update_check), D(19, active_seconds), D(20, faker_seconds),
        D(21, dorvik_seconds), U(22, first_run_time), D(24, reserved_seconds_24), U(30, key_groups_min),
        D(31, key_groups_avg), U(32, key_groups_max), B(33, auto_profile_switch), B(34, any_profile_faker),
        B(35, any_profile_dorvik), U(36, autostart_spawns), U(37, triggers_binary_name), U(38, triggers_binary_path),
        U(39, triggers_window_title), U(40, triggers_max_per_profile), U(41, triggers_total),
        D(42, active_seconds_automatic), D(43, active_seconds_tap_ptt), D(44, active_seconds_manual),
        D(45, active_seconds_tap_open_mic_to_ptt), D(46, active_seconds_manual_open_mic_to_ptt),
        B(50, first_activity_seen), U(51, first_time_setup_starts), D(52, global_mute_seconds),
        U(53, activity_count), U(54, ptt_presses), U(55, extra_trigger_presses), U(56, push_to_mute_presses),
        U(57, push_to_mute_global_presses), U(58, toggle_mute_changes), U(59, toggle_mute_global_changes),
        B(60, afk_auto_mute), U(61, afk_auto_mutes), B(62, afk_auto_unmute), U(63, afk_auto_unmutes),
        B(64, mic_inactivity_alert), U(65, mic_inactivity_alerts),
    };
    struct total {
        int tag;
        std::function<void(morvane_stats_event_run_totals_t&)> set;
    };
// Run totals 1 to 8 are doubles set to the tag plus 0.5, and the rest are integers set to the tag.
#define T(tag, field) {tag, [](morvane_stats_event_run_totals_t& r) { r.field = tag <= 8 ? tag + 0.5 : tag; }}
    const total totals[] = {
        T(1, run_seconds), T(2, active_seconds), T(3, active_seconds_automatic), T(4, active_seconds_tap_ptt),
        T(5, active_seconds_manual), T(6, active_seconds_tap_open_mic_to_ptt),
        T(7, active_seconds_manual_open_mic_to_ptt), T(8, global_mute_seconds), T(9, activity_count),
        T(10, ptt_presses), T(11, extra_trigger_presses), T(12, push_to_mute_presses),
        T(13, push_to_mute_global_presses), T(14, toggle_mute_changes), T(15, toggle_mute_global_changes),
        T(16, afk_auto_mutes), T(17, afk_auto_unmutes), T(18, mic_inactivity_alerts),
    };
#undef U
#undef D
#undef B
#undef T

    morvane_stats_t s = {};
    // The map keeps tags in ascending order, so joining its values gives the expected fields in
    // tag order, and the encoded output must have the same order.
    std::map<int, std::string> expected;  // by tag: the lines protoc prints
    for (const scalar& f : scalars) {
        f.set(s);
        std::string value = f.kind == 'u' ? std::to_string(f.tag) : f.kind == 'd' ? raw_double(f.tag + 0.5) : "1";
        expected[f.tag] = std::to_string(f.tag) + ": " + value + "\n";
    }
    s.mode_times_count = 1;
    s.mode_times[0].mode = MORVANE_ACTIVATION_MODE_MANUAL;
    s.mode_times[0].seconds = 10.5;
    // The mode entry is a nested message: its mode prints as the enum's number and its seconds as
    // the raw double.
    expected[10] = "10 {\n  1: 2\n  2: " + raw_double(10.5) + "\n}\n";
    s.client_id.size = 16;
    std::memset(s.client_id.bytes, 'A', 16);
    // client_id is 16 'A' bytes, which print as a quoted string.
    expected[11] = "11: \"AAAAAAAAAAAAAAAA\"\n";
    morvane_stats_client_time_t client = {};
    strcpy(client.tag, "ovl");
    client.seconds = 12.5;
    s.client_times = &client;
    s.client_times_count = 1;
    expected[12] = "12 {\n  1: \"ovl\"\n  2: " + raw_double(12.5) + "\n}\n";
    s.installer_tag.size = 4;
    // Four bytes are copied, the terminating zero included, and that zero prints as \000 after
    // abc.
    std::memcpy(s.installer_tag.bytes, "abc", 4);
    expected[47] = "47: \"abc\\000\"\n";

    // One event of every kind, in kind order.
    const pb_size_t kinds[] = {2, 3, 4, 5, 9, 10, 11, 12, 13, 14};
    // Each kind adds one event with a 16-byte id of 'B', and its expected text is appended to
    // field 48 in the same order.
    for (pb_size_t kind : kinds) {
        morvane_stats_event_t& e = s.events[s.events_count++];
        std::memset(e.id, 'B', 16);
        e.which_payload = kind;
        std::string payload;
        switch (kind) {
            case MORVANE_STATS_EVENT_START_ON_BOOT_ENABLED_TAG:
                e.payload.start_on_boot_enabled.minimized = true;
                e.payload.start_on_boot_enabled.admin = true;
                payload = "  2 {\n    1: 1\n    2: 1\n  }\n";
                break;
            case MORVANE_STATS_EVENT_RUN_TOTALS_TAG:
                payload = "  4 {\n";
                for (const total& t : totals) {
                    t.set(e.payload.run_totals);
                    payload += "    " + std::to_string(t.tag) + ": " +
                               (t.tag <= 8 ? raw_double(t.tag + 0.5) : std::to_string(t.tag)) + "\n";
                }
                payload += "  }\n";
                break;
            case MORVANE_STATS_EVENT_FIRST_ACTIVITY_TAG:
                e.payload.first_activity.seconds = 1.5;
                e.payload.first_activity.mode = MORVANE_ACTIVATION_MODE_MANUAL_OPEN_MIC_TO_PTT;
                payload = "  9 {\n    1: " + raw_double(1.5) + "\n    2: 4\n  }\n";
                break;
            // Kinds without content encode an empty submessage, which prints as an empty string
            // under the kind's tag.
            default: payload = "  " + std::to_string(kind) + ": \"\"\n";  // an empty message
        }
        expected[48] += "48 {\n  1: \"BBBBBBBBBBBBBBBB\"\n" + payload + "}\n";
    }
    // Ties the numbers in kinds that the switch has no case for to their constants, so a
    // renumbered event kind fails to compile here.
    static_assert(MORVANE_STATS_EVENT_START_ON_BOOT_DISABLED_TAG == 3 && MORVANE_STATS_EVENT_RUN_WITHOUT_ACTIVITY_TAG == 5 &&
                      MORVANE_STATS_EVENT_FIRST_TIME_SETUP_STARTED_TAG == 10 &&
                      MORVANE_STATS_EVENT_FIRST_TIME_SETUP_MIC_CONFIRMED_TAG == 11 &&
                      MORVANE_STATS_EVENT_FIRST_TIME_SETUP_MODE_CHOSEN_TAG == 12 &&
                      MORVANE_STATS_EVENT_FIRST_TIME_SETUP_KEY_CONFIRMED_TAG == 13 &&
                      MORVANE_STATS_EVENT_FIRST_TIME_SETUP_FINISHED_TAG == 14,
                  "event kinds");

    byte_span encoded;
    // Serializing allocates encoded.data, which is freed once the text has been produced from it.
    ASSERT_TRUE(morvane_stats_serialize(&s, &encoded));
    // The bytes are turned into protoc's schema-free text, so field numbers and wire types are
    // checked without the generated descriptors.
    std::string text = protoc_decode_raw(std::string(reinterpret_cast<char*>(encoded.data), encoded.size));
    xfree(encoded.data);
    std::string all;
    for (const auto& [tag, lines] : expected) all += lines;
    // One string comparison covers every field's tag, wire type and value, and the order of the
    // fields.
    EXPECT_EQ(text, all);
}

TEST(morvane_pb_stream, buffer_stream_grows_and_bytes_new_copies) {
    byte_span buf = {};
    pb_ostream_t os = morvane_pb_ostream_to_buffer(&buf);
    // The buffer stream appends each write to one growing buffer, and bytes_written keeps the
    // total: 3 + 4 = 7.
    ASSERT_TRUE(pb_write(&os, reinterpret_cast<const pb_byte_t*>("abc"), 3));
    ASSERT_TRUE(pb_write(&os, reinterpret_cast<const pb_byte_t*>("defg"), 4));
    EXPECT_EQ(os.bytes_written, 7u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data), buf.size), "abcdefg");
    xfree(buf.data);

    // The given bytes are copied into a new pb_bytes_array_t, and one xfree releases it.
    pb_bytes_array_t* b = morvane_pb_bytes_new("\x01\x02\x03", 3);
    EXPECT_EQ(b->size, 3u);
    EXPECT_EQ(b->bytes[2], 3);
    xfree(b);
}

// ---- Limits of records from outside ----------------------------------------------------------

// Wire data of Settings, Profile, ProfileSettings and their lists.
std::string profiles(size_t n, const std::string& profile = "") { return wire_times(wire_field(66, profile), n); }
// Each list entry is an empty submessage, so a list is as long as asked but carries no content.
// Field 66 is a profile, 4 a profile's settings, 55 a key, and 3 with its inner 2 a trigger's
// text.
std::string profile_settings(const std::string& ps) { return wire_field(4, ps); }
std::string keys(size_t n) { return wire_times(wire_field(55, ""), n); }
std::string trigger_text(size_t bytes) { return wire_field(3, wire_field(2, std::string(bytes, 't'))); }

// morvane_pb_within_limits scans the wire data before any decoding and writes its reason into why
// when it refuses. Each case is then decoded to check that decoding refuses with the same text.
TEST(morvane_pb_limits, lists_texts_and_the_whole_are_bounded_before_decoding) {
    struct fixture {
        const char* name;
        const pb_msgdesc_t* fields;
        std::string wire;
        const char* refused_for;  // null: within the limits
    };
    // One megabyte inside unknown field 1000, which the whole-record size must not count.
    const std::string a_megabyte_unknown = wire_field(1000, std::string(1 << 20, 'u'));
    // 60 profiles of 400 keys each: every list within its limit, but 24000 keys in all.
    const std::string many_keys = profiles(60, profile_settings(keys(400)));
    // The limits are 256 profiles, 512 keys and 256 activation triggers per profile, 32 legacy key
    // groups, 64 legacy extra trigger keys, 4096 bytes per text, 1024 entries for the other lists,
    // and 8388608 bytes for the decoded record. Each is tried at the limit and one over. 24000 =
    // 60 × 400 keys exceed only the size limit.
    const fixture cases[] = {
        {"256 profiles", MORVANE_SETTINGS_FIELDS, profiles(256), nullptr},
        {"257 profiles", MORVANE_SETTINGS_FIELDS, profiles(257), "more than 256 profiles"},
        {"512 keys", MORVANE_SETTINGS_FIELDS, profiles(1, profile_settings(keys(512))), nullptr},
        {"513 keys", MORVANE_SETTINGS_FIELDS, profiles(1, profile_settings(keys(513))), "more than 512 keys of a profile"},
        // A message field met twice merges into one record: its lists add up.
        {"keys over two settings fields", MORVANE_SETTINGS_FIELDS,
         profiles(1, profile_settings(keys(300)) + profile_settings(keys(300))), "more than 512 keys of a profile"},
        {"33 legacy key groups", MORVANE_SETTINGS_FIELDS,
         profiles(1, profile_settings(wire_times(wire_field(39, ""), 33))), "more than 32 legacy key groups of a profile"},
        {"65 legacy extra trigger keys", MORVANE_SETTINGS_FIELDS, wire_times(wire_field(38, ""), 65),
         "more than 64 legacy extra trigger keys"},
        {"257 activation triggers", MORVANE_SETTINGS_FIELDS, profiles(1, wire_times(wire_field(3, ""), 257)),
         "more than 256 activation triggers of a profile"},
        {"text of 4096 bytes", MORVANE_SETTINGS_FIELDS, profiles(1, trigger_text(4096)), nullptr},
        {"text of 4097 bytes", MORVANE_SETTINGS_FIELDS, profiles(1, trigger_text(4097)), "a text (field 2) of 4097 bytes"},
        {"24000 keys", MORVANE_SETTINGS_FIELDS, many_keys, "the record needs more than 8388608 bytes"},
        {"1025 client times", MORVANE_SETTINGS_FIELDS, wire_field(54, wire_times(wire_field(12, ""), 1025)),
         "a list (field 12) of more than 1024 entries"},
        {"unknown fields cost nothing", MORVANE_SETTINGS_FIELDS, a_megabyte_unknown + profiles(1), nullptr},
        // Settings inside IPC messages are held to the same limits; packed lists count their numbers.
        {"settings in an IPC message", MORVANE_IPC_MESSAGE_FIELDS, wire_field(3, wire_field(1, profiles(257))),
         "more than 256 profiles"},
        {"1024 packed key-group states", MORVANE_IPC_MESSAGE_FIELDS,
         wire_field(1, wire_field(2, std::string(1024, '\x01'))), nullptr},
        {"1025 packed key-group states", MORVANE_IPC_MESSAGE_FIELDS,
         wire_field(1, wire_field(2, std::string(1025, '\x01'))), "a list (field 2) of more than 1024 entries"},
        // Malformed data is the decoder's to refuse (after a prefix within the limits).
        {"truncated", MORVANE_SETTINGS_FIELDS, profiles(3).substr(0, 7), nullptr},
    };
    for (const fixture& c : cases) {
        SCOPED_TRACE(c.name);
        char why[160] = "unchanged";
        const bool within = morvane_pb_within_limits(c.fields, c.wire.data(), c.wire.size(), why, sizeof why);
        EXPECT_EQ(within, c.refused_for == nullptr) << why;
        if (c.refused_for) {
            // The refusal reason has to contain the case's phrase somewhere in its text.
            EXPECT_NE(std::string(why).find(c.refused_for), std::string::npos) << why;
        }

        // Decoding refuses what is over a limit, with the reason as its error text.
        const char* errmsg = nullptr;
        // The record is allocated at the given size and decoded into, so the size has to match the
        // descriptor, which is why it is chosen by fields.
        void* decoded = morvane_pb_decode_alloc(c.fields, c.fields == MORVANE_SETTINGS_FIELDS
                                                               ? sizeof(morvane_settings_t)
                                                               : sizeof(morvane_ipc_message_t),
                                                c.wire.data(), c.wire.size(), &errmsg);
        if (c.refused_for) {
            EXPECT_EQ(decoded, nullptr);
            // On a refusal, errmsg equals the reason within_limits wrote into why.
            EXPECT_STREQ(errmsg, why);
        }
        // Only a decoded record has inner allocations to release before the record itself is
        // freed.
        if (decoded) pb_release(c.fields, decoded);
        xfree(decoded);
    }
}

TEST(morvane_pb_limits, frames_of_the_reader_decode_within_the_limits) {
    morvane_pb_delimited_reader reader;
    morvane_pb_delimited_reader_init(&reader);
    // The default reader limit only bounds a frame's byte size, so a frame within it can still
    // break a content limit that only decoding finds.
    EXPECT_EQ(reader.max_message_size, MORVANE_IPC_MAX_MESSAGE_SIZE);
    const std::string good = wire_field(3, wire_field(1, profiles(2)));
    const std::string bad = wire_field(3, wire_field(1, profiles(257)));
    // Two delimited messages back to back: settings with 2 profiles, then settings with 257.
    const std::string stream = wire_varint(good.size()) + good + wire_varint(bad.size()) + bad;
    morvane_pb_delimited_reader_append(&reader, stream.data(), stream.size());

    const morvane_pb_delimited_frame* f = morvane_pb_delimited_reader_next(&reader);
    ASSERT_NE(f, nullptr);
    morvane_ipc_message_t msg = {};
    const char* errmsg = nullptr;
    // Frames keep their prefix, so the delimited decode reads the prefix before the body and
    // applies the content limits to the body.
    ASSERT_TRUE(morvane_pb_decode_delimited(MORVANE_IPC_MESSAGE_FIELDS, &msg, f->frame_data, f->frame_size, &errmsg))
        << errmsg;
    EXPECT_EQ(msg.which_message, MORVANE_IPC_MESSAGE_SETTINGS_CHANGED_TAG);
    EXPECT_EQ(msg.message.settings_changed.settings.profiles_count, 2u);
    pb_release(MORVANE_IPC_MESSAGE_FIELDS, &msg);

    // The second frame is cut out normally because its byte size is within the reader's maximum,
    // and only decoding refuses it for its profile count.
    f = morvane_pb_delimited_reader_next(&reader);
    ASSERT_NE(f, nullptr);
    msg = {};
    EXPECT_FALSE(morvane_pb_decode_delimited(MORVANE_IPC_MESSAGE_FIELDS, &msg, f->frame_data, f->frame_size, &errmsg));
    EXPECT_STREQ(errmsg, "more than 256 profiles");
    morvane_pb_delimited_reader_free(&reader);
}

}  // namespace
