// IPC messages on the wire: exact bytes, refused encodings, and cutting a stream into messages.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/ipc_proto.h"

namespace {

using bytes = std::vector<uint8_t>;

// Encodes v as a protobuf base-128 varint, low seven bits first, with the top bit set on every
// byte but the last. For example, 300 gives 0xAC 0x02. Zero still yields the one byte 0x00,
// because the do-while runs once.
bytes varint(uint64_t v) {
    bytes out;
    do {
        uint8_t b = v & 0x7F;
        v >>= 7;
        out.push_back(v ? (b | 0x80) : b);
    } while (v);
    return out;
}
// Joins parts in order. The field helper below builds its key from the tag and wire type 2, so tag
// 34 gives 274, which encodes as 0x92 0x02.
bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// A length-delimited field, or a whole delimited message (no tag).
bytes field(uint32_t tag, const bytes& body) { return cat({varint(tag << 3 | 2), varint(body.size()), body}); }
// Frames a body as a message on the stream: its varint length, then the bytes themselves. A 3-byte
// body gets the prefix 0x03.
bytes delimited(const bytes& body) { return cat({varint(body.size()), body}); }

// Takes only the first b.size bytes the encoder wrote, so EXPECT_EQ can compare them and print any
// difference.
bytes encoded(const ipc_buffer& b) { return bytes(b.data, b.data + b.size); }

// Only the oneof selector is set and every field stays zero, so the chosen member encodes with an
// empty body, as show_window's 0xBA 0x02 0x00 does.
morvane_ipc_message_t message_of(pb_size_t tag) {
    morvane_ipc_message_t m = MORVANE_IPC_MESSAGE_INIT_ZERO;
    m.which_message = tag;
    return m;
}

}  // namespace

TEST(ipc_proto, wire_bytes) {
    const char* tag = "Morvane_Overlay";
    // Length prefix 0x16 (22 bytes), member key 0xB2 0x01 (member 22), body length 0x13 (19),
    // field 2 holding 7, then field 3 holding the 15-byte tag: 2 + 2 + 15 = 19.
    bytes overlay_hello = {0x16, 0xB2, 0x01, 0x13, 0x10, 0x07, 0x1A, 0x0F};
    overlay_hello.insert(overlay_hello.end(), tag, tag + 15);

    struct wire_case {
        const char* name;
        morvane_ipc_message_t msg;
        bytes wire;
    };
    // ptt_group_2 is a copy with both fields set. The pair shows that zero and false are left out,
    // while 2 and true add the four bytes 0x08 0x02 0x10 0x01 under member key 0xDA 0x01 (member
    // 27).
    morvane_ipc_message_t ptt_defaults = message_of(MORVANE_IPC_MESSAGE_REQUEST_SET_EXTERNAL_PTT_TAG);
    morvane_ipc_message_t ptt_group_2 = ptt_defaults;
    ptt_group_2.message.request_set_external_ptt = {2, true};
    const wire_case cases[] = {
        {"show_window", message_of(MORVANE_IPC_MESSAGE_SHOW_WINDOW_TAG), {0x03, 0xBA, 0x02, 0x00}},
        {"overlay client_hello, zero meter interval left out", ipc_client_hello(0, tag), overlay_hello},
        {"server_hello, false is_first_start left out", ipc_server_hello(false),
         {0x0A, 0xBA, 0x01, 0x07, 0x08, 0x07, 0x10, 0x81, 0x9B, 0xEE, 0x02}},
        {"server_hello on a first start", ipc_server_hello(true),
         {0x0C, 0xBA, 0x01, 0x09, 0x08, 0x07, 0x10, 0x81, 0x9B, 0xEE, 0x02, 0x18, 0x01}},
        {"all fields at their defaults", ptt_defaults, {0x03, 0xDA, 0x01, 0x00}},
        {"request_set_external_ptt {2, true}", ptt_group_2, {0x07, 0xDA, 0x01, 0x04, 0x08, 0x02, 0x10, 0x01}},
    };
    // One buffer serves every encode. Each result is read through buf.size, and the buffer is
    // freed once at the end.
    ipc_buffer buf = {};
    for (const wire_case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(ipc_message_encode(&c.msg, &buf, nullptr));
        EXPECT_EQ(encoded(buf), c.wire);
        morvane_ipc_message_t back;
        // Decodes the expected bytes rather than the encoder's output, so the decoder is checked
        // on input it did not write itself.
        ASSERT_TRUE(ipc_decode_delimited(MORVANE_IPC_MESSAGE_FIELDS, &back, c.wire.data(), c.wire.size(), nullptr));
        EXPECT_EQ(back.which_message, c.msg.which_message);
        ipc_message_release(&back);
    }

    // The internal channel wraps the external message, and has its own members.
    morvane_ipc_internal_message_t in = MORVANE_IPC_INTERNAL_MESSAGE_INIT_ZERO;
    // The wrapped message is field 1 (0x0A) with length 3. Only the outer message carries a length
    // prefix; the inner show_window appears without its own.
    in.which_message = MORVANE_IPC_INTERNAL_MESSAGE_EXTERNAL_MESSAGE_TAG;
    in.message.external_message = message_of(MORVANE_IPC_MESSAGE_SHOW_WINDOW_TAG);
    ASSERT_TRUE(ipc_internal_message_encode(&in, &buf, nullptr));
    EXPECT_EQ(encoded(buf), (bytes{0x05, 0x0A, 0x03, 0xBA, 0x02, 0x00}));
    in.which_message = MORVANE_IPC_INTERNAL_MESSAGE_MOVE_PROFILE_TAG;
    // The first field is zero and left out, so the body is only field 2 = 2. The member key 0x6A
    // is member 13.
    in.message.move_profile = {0, 2};
    ASSERT_TRUE(ipc_internal_message_encode(&in, &buf, nullptr));
    EXPECT_EQ(encoded(buf), (bytes{0x04, 0x6A, 0x02, 0x10, 0x02}));
    ipc_buffer_free(&buf);
}

TEST(ipc_proto, decoding_refuses_what_does_not_fit) {
    // Member 26 whose field 1 is one packed run of n varints of value 1. The cases show 20 is
    // accepted and 21 refused.
    auto modes_packed = [](size_t n) { return delimited(field(26, field(1, bytes(n, 0x01)))); };
    // The same member with n separate field-1 entries (key 0x08, value 2), so the count limit also
    // holds for unpacked repeats.
    auto modes_unpacked = [](size_t n) {
        bytes body;
        for (size_t i = 0; i < n; i++) body.insert(body.end(), {0x08, 0x02});
        return delimited(field(26, body));
    };
    // Member 34 whose field 1 holds id_len bytes. Both 15 and 17 bytes are refused, so only
    // exactly 16 passes.
    auto switch_profile = [](size_t id_len) { return delimited(field(34, field(1, bytes(id_len, 0xAB)))); };
    // settings_changed holding n empty profiles (the record limits allow 256).
    auto settings_profiles = [](size_t n) {
        bytes profiles;
        // Each entry is key 0x92 0x04 (field 66) with length 0, an empty profile. All of them go
        // inside field 1 of member 3.
        for (size_t i = 0; i < n; i++) profiles.insert(profiles.end(), {0x92, 0x04, 0x00});
        return delimited(field(3, field(1, profiles)));
    };
    struct decode_case {
        const char* name;
        bytes wire;
        bool accepted;
    };
    // The prefix cases show the decoder needs the prefix to match the remaining bytes exactly: a
    // prefix of 5 over 3 bytes is refused, and so is one byte too many.
    const decode_case cases[] = {
        {"20 activation modes, packed", modes_packed(20), true},
        {"21 activation modes, packed", modes_packed(21), false},
        {"20 activation modes, unpacked", modes_unpacked(20), true},
        {"21 activation modes, unpacked", modes_unpacked(21), false},
        {"16-byte profile id", switch_profile(16), true},
        {"15-byte profile id", switch_profile(15), false},
        {"17-byte profile id", switch_profile(17), false},
        {"17-byte to_profile_id", delimited(field(38, cat({field(1, bytes(16, 1)), field(2, bytes(17, 2))}))), false},
        {"prefix longer than the bytes", {0x05, 0xBA, 0x02, 0x00}, false},
        {"a byte after the message", {0x03, 0xBA, 0x02, 0x00, 0x00}, false},
        {"settings of 256 profiles", settings_profiles(256), true},
        {"settings of 257 profiles", settings_profiles(257), false},
    };
    for (const decode_case& c : cases) {
        SCOPED_TRACE(c.name);
        morvane_ipc_message_t m;
        const char* errmsg = nullptr;
        bool ok = ipc_decode_delimited(MORVANE_IPC_MESSAGE_FIELDS, &m, c.wire.data(), c.wire.size(), &errmsg);
        // A refusal's error text is printed with the failure, and a refusal must always set it.
        EXPECT_EQ(ok, c.accepted) << (errmsg ? errmsg : "");
        if (ok) ipc_message_release(&m);
        else EXPECT_NE(errmsg, nullptr);
    }

    morvane_ipc_message_t m;
    // Beyond acceptance, checks that the unpacked values land in order: a count of 20 and index 19
    // holding 2.
    bytes ok = modes_unpacked(20);
    ASSERT_TRUE(ipc_decode_delimited(MORVANE_IPC_MESSAGE_FIELDS, &m, ok.data(), ok.size(), nullptr));
    EXPECT_EQ(m.message.request_switch_activation_mode.activation_modes_count, 20u);
    EXPECT_EQ(m.message.request_switch_activation_mode.activation_modes[19], 2);
    ipc_message_release(&m);
}

TEST(ipc_proto, encoding_refuses_a_message_over_the_limit) {
    // The tag's field key and length bytes push the message past IPC_MAX_MESSAGE_SIZE. After the
    // refusal, buf.size is 0.
    std::string tag(IPC_MAX_MESSAGE_SIZE, 'x');  // the tag alone fills the limit; its field header passes it
    morvane_ipc_message_t hello = ipc_client_hello(0, tag.c_str());
    ipc_buffer buf = {};
    const char* errmsg = nullptr;
    EXPECT_FALSE(ipc_message_encode(&hello, &buf, &errmsg));
    EXPECT_STREQ(errmsg, "message too long");
    EXPECT_EQ(buf.size, 0u);
    // The same buffer serves the next message.
    morvane_ipc_message_t show = message_of(MORVANE_IPC_MESSAGE_SHOW_WINDOW_TAG);
    // The refused encode left the buffer usable: show_window then encodes to its 4 bytes.
    ASSERT_TRUE(ipc_message_encode(&show, &buf, nullptr));
    EXPECT_EQ(buf.size, 4u);
    ipc_buffer_free(&buf);
}

TEST(ipc_proto, reader_cuts_a_stream_into_messages) {
    const bytes show = {0x03, 0xBA, 0x02, 0x00};
    // Prefix 2, then key 0x5A (member 11) with an empty body.
    const bytes quit = {0x02, 0x5A, 0x00};                   // request_quit, member 11
    // It is well framed but fails the 16-byte id rule, so the reader can skip it whole and report
    // it undecodable rather than broken.
    const bytes bad_id = delimited(field(34, field(1, {1, 2, 3})));  // a 3-byte profile id
    bytes long_hello;
    {
        // A 200-byte tag makes the message 209 bytes long, so its length prefix takes two bytes,
        // and the split case cuts between them.
        std::string tag(200, 't');
        morvane_ipc_message_t hello = ipc_client_hello(0, tag.c_str());
        ipc_buffer buf = {};
        ASSERT_TRUE(ipc_message_encode(&hello, &buf, nullptr));
        long_hello = encoded(buf);
        ipc_buffer_free(&buf);
    }
    std::vector<bytes> byte_by_byte;
    for (uint8_t b : show) byte_by_byte.push_back({b});

    // Chunks appended one after the other; after each, every result up to "need more" is
    // noted: the member number of a message, "undecodable" or "broken". Chunks are separated
    // by "|".
    struct stream_case {
        const char* name;
        std::vector<bytes> chunks;
        std::string results;
    };
    // A prefix over the limit reports broken on its own chunk and again after the next one, so the
    // reader does not recover.
    const stream_case cases[] = {
        {"two messages in one chunk, in order", {cat({show, quit})}, "39 11"},
        {"one byte at a time: handled once, at the last byte", byte_by_byte, "|||39"},
        {"two-byte prefix split from its message", {{long_hello[0]}, bytes(long_hello.begin() + 1, long_hello.end())},
         "|22"},
        {"an undecodable message is skipped, the next comes", {cat({show, bad_id, quit})}, "39 undecodable 11"},
        {"over-long prefix breaks the stream for good", {varint(IPC_MAX_MESSAGE_SIZE + 1ull), show}, "broken|broken"},
        {"malformed prefix", {{0x80, 0x80, 0x80, 0x80, 0x80, 0x01}}, "broken"},
    };
    for (const stream_case& c : cases) {
        SCOPED_TRACE(c.name);
        morvane_pb_delimited_reader reader;
        morvane_pb_delimited_reader_init(&reader);
        std::string results;
        for (size_t i = 0; i < c.chunks.size(); i++) {
            if (i) results += "|";
            morvane_pb_delimited_reader_append(&reader, c.chunks[i].data(), c.chunks[i].size());
            std::string chunk;
            // Drains every complete message the appended bytes allow; IPC_READ_NEED_MORE ends the
            // chunk.
            for (;;) {
                morvane_ipc_message_t m;
                ipc_read_result r = ipc_reader_next(&reader, &m, false);
                if (r == IPC_READ_NEED_MORE) break;
                chunk += chunk.empty() ? "" : " ";
                if (r == IPC_READ_MESSAGE) {
                    chunk += std::to_string(m.which_message);
                    ipc_message_release(&m);
                } else {
                    chunk += r == IPC_READ_UNDECODABLE ? "undecodable" : "broken";
                    // Stops at broken, so each chunk notes it once; later chunks still see it.
                    if (r == IPC_READ_BROKEN) break;
                }
            }
            results += chunk;
        }
        EXPECT_EQ(results, c.results);
        // The reader holds the buffered bytes, so it is freed after each case.
        morvane_pb_delimited_reader_free(&reader);
    }
}
