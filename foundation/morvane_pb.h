// The program's own functions around the protobuf schemas and the nanopb library: an output
// stream into a growing heap buffer, encode/decode into and out of heap memory, the reader
// that cuts a byte stream into length-delimited messages, equality of joystick parts, copies
// of profiles and statistics, start-on-boot flags, short names, and the operations on the
// key list of a profile (key groups, their numbering and labels).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include <pb.h>
#include <pb_common.h>
#include <pb_decode.h>
#include <pb_encode.h>

#include "foundation/settings_limits.h"
#include "foundation/util.h"
#include "proto/settings.pb.h"
#include "proto/stats.pb.h"

// ---- Streams and byte values ----------------------------------------------------------------

// Output stream without a size limit appending to `buffer` (a block of xmalloc's, or null,
// grown with xrealloc by doubling; the caller frees buffer->data with xfree).
pb_ostream_t morvane_pb_ostream_to_buffer(byte_span* buffer);
bool morvane_pb_buffer_write(pb_ostream_t* stream, const pb_byte_t* buf, size_t count);

// Whether decoding `size` bytes as `fields` stays within the record limits of
// settings_limits.h: no list longer than its limit, no text longer than
// SETTINGS_MAX_TEXT_BYTES, no more than SETTINGS_MAX_DECODED_BYTES allocated in all. One pass
// over the wire data, with the decoder's own rules (a field met twice merges, a list grows
// with every occurrence); data the decoder would refuse as malformed is left to it, since it
// allocates nothing past that point. On false, `why` (when given) holds the reason.
bool morvane_pb_within_limits(const pb_msgdesc_t* fields, const void* data, size_t size, char* why,
                              size_t why_size);

// Encodes `msg` into a new heap buffer. On success *out holds the bytes (data is null when
// the encoding is empty, which is valid); on failure *out is {null, 0} and *errmsg (when
// given) nanopb's error text or "(none)".
bool morvane_pb_encode_alloc(const pb_msgdesc_t* fields, const void* msg, byte_span* out, const char** errmsg);
// Decodes `size` bytes into `msg` (overwritten; release it with pb_release afterwards), after
// checking them against the record limits (morvane_pb_within_limits). On failure everything
// allocated is released and *errmsg (when given) is the error text (valid until the next
// decode on this thread).
bool morvane_pb_decode_bytes(const pb_msgdesc_t* fields, void* msg, const void* data, size_t size,
                             const char** errmsg);

// Decodes exactly one length-delimited message (its length prefix, then the message) filling
// all `size` bytes, as morvane_pb_decode_bytes does: a frame handed out by the delimited reader.
bool morvane_pb_decode_delimited(const pb_msgdesc_t* fields, void* msg, const void* data, size_t size,
                                 const char** errmsg);

// Decodes into a new zeroed heap record of `struct_size` bytes (free it with pb_release and
// xfree); null on failure, with *errmsg (when given) set.
void* morvane_pb_decode_alloc(const pb_msgdesc_t* fields, size_t struct_size, const void* data, size_t size,
                              const char** errmsg);

// A new pointer-allocated bytes value holding a copy of `n` bytes (n fits pb_size_t).
pb_bytes_array_t* morvane_pb_bytes_new(const void* bytes, size_t n);

// ---- Enum fields ----------------------------------------------------------------------------
// An enum field of a decoded record holds whatever int32 the file or the peer sent, and the
// generated enum types have no fixed underlying type, so such a value may not be read (or
// stored) through the enum type. These read, write and copy the field as the integer it is.

template <typename E>
int32_t morvane_pb_enum_value(const E& field) {
    static_assert(std::is_enum_v<E> && sizeof(E) == sizeof(int32_t));
    int32_t value;
    std::memcpy(&value, &field, sizeof value);
    return value;
}

template <typename E>
void morvane_pb_enum_set(E* field, int32_t value) {
    static_assert(std::is_enum_v<E> && sizeof(E) == sizeof(int32_t));
    std::memcpy(field, &value, sizeof value);
}

template <typename E>
void morvane_pb_enum_copy(E* dst, const E& src) {
    morvane_pb_enum_set(dst, morvane_pb_enum_value(src));
}

// ---- Delimited reader -----------------------------------------------------------------------

// Largest message the reader accepts by default: the largest IPC message (settings_limits.h).
inline constexpr uint32_t MORVANE_PB_DELIMITED_MAX_MESSAGE_SIZE = MORVANE_IPC_MAX_MESSAGE_SIZE;

enum morvane_pb_delimited_error {
    MORVANE_PB_DELIMITED_OK = 0,
    // The length prefix is not a varint of at most 5 bytes holding a 32-bit value.
    MORVANE_PB_DELIMITED_MALFORMED_PREFIX = 1,
    // The prefix announces a message larger than the reader's maximum.
    MORVANE_PB_DELIMITED_TOO_LONG = 2,
};

struct morvane_pb_delimited_frame {
    const uint8_t* frame_data;  // prefix + message, null when none was handed out
    uint32_t frame_size;        // prefix included
};

struct morvane_pb_delimited_reader {
    uint8_t* buffer;             // received bytes; those before `start` are consumed
    size_t start;                // first byte not yet consumed (a frame handed out begins here)
    size_t buffer_length;        // bytes in the buffer, consumed ones included
    size_t buffer_capacity;
    uint32_t message_length;     // length of the pending message, from its prefix
    uint32_t prefix_length;      // bytes of that prefix, 0 while none has been read
    morvane_pb_delimited_frame frame;  // the frame handed out by the last call
    uint32_t max_message_size;
    morvane_pb_delimited_error error;  // sticky: set once, the stream cannot be resynchronised
};

void morvane_pb_delimited_reader_init(morvane_pb_delimited_reader* reader);
void morvane_pb_delimited_reader_init_max(morvane_pb_delimited_reader* reader, uint32_t max_message_size);
void morvane_pb_delimited_reader_free(morvane_pb_delimited_reader* reader);
// Adds received bytes (null data or n 0 add nothing; ignored once the reader is in error).
// Consumed bytes are dropped here, once per append; a frame still handed out stays valid.
void morvane_pb_delimited_reader_append(morvane_pb_delimited_reader* reader, const void* data, size_t n);
// Bytes received and not yet consumed.
size_t morvane_pb_delimited_reader_pending(const morvane_pb_delimited_reader* reader);

// The next complete frame, handed out in place (valid until the next call of next or
// free; an append keeps its content), or null when more bytes are needed
// or the stream is broken (then morvane_pb_delimited_reader_error tells why; the buffered
// bytes are dropped and the caller should close the connection). Decode a frame with
// nanopb's delimited decode.
const morvane_pb_delimited_frame* morvane_pb_delimited_reader_next(morvane_pb_delimited_reader* reader);
morvane_pb_delimited_error morvane_pb_delimited_reader_error(const morvane_pb_delimited_reader* reader);
const char* morvane_pb_delimited_error_text(morvane_pb_delimited_error error);

// ---- Joystick parts -------------------------------------------------------------------------

// Same pointer: equal; one null: not equal. Buttons compare index and GUID (not the name).
bool morvane_joy_button_equal(const morvane_joy_button_t* a, const morvane_joy_button_t* b);
bool morvane_joy_id_equal(const morvane_joy_id_t* a, const morvane_joy_id_t* b);

// ---- Names ----------------------------------------------------------------------------------

const char* morvane_hat_direction_short_name(uint32_t value);
const char* morvane_activation_mode_short_name(morvane_activation_mode_t mode);
// The generated morvane_<enum>_name functions (proto/settings.pb.h) name every enum value.

// ---- Profiles and statistics ----------------------------------------------------------------

// Deep copy into `dst` (treated as fresh: it is overwritten, not released).
bool morvane_profile_copy(morvane_profile_t* dst, const morvane_profile_t* src);
void morvane_profile_release(morvane_profile_t* profile);

// Encoding into a new heap buffer; false on failure (logged). An all-zero record encodes to
// no bytes ({null, 0}), which is valid.
bool morvane_stats_serialize(const morvane_stats_t* stats, byte_span* out);
morvane_stats_t* morvane_stats_deserialize(const void* data, size_t size);  // null on failure (logged)
morvane_stats_t* morvane_stats_clone(const morvane_stats_t* stats);         // null for null
void morvane_stats_free(morvane_stats_t* stats);                           // null is ignored

struct morvane_start_on_boot_flags {
    uint8_t on;
    uint8_t minimized;
    uint8_t admin;
};
morvane_start_on_boot_flags morvane_start_on_boot_type_flags(morvane_start_on_boot_type_t type);

// ---- Keys of a profile ----------------------------------------------------------------------
// A key group is one key_push_to_talk Key plus every push-to-mute, toggle-mute and extra
// trigger Key naming its id; its index is its position among the key_push_to_talk Keys.
// A variant outside 1-14 is a broken invariant (fatal) where noted.

morvane_hotkey_t* morvane_key_get_hotkey(morvane_key_t* key);  // fatal on a bad variant
const morvane_hotkey_t* morvane_key_get_hotkey(const morvane_key_t* key);
bool* morvane_key_get_has_key(morvane_key_t* key);  // null for variants 1-10
const bool* morvane_key_get_has_key(const morvane_key_t* key);
uint64_t* morvane_key_get_key_group_id(morvane_key_t* key);  // null for variants 1-10
const uint64_t* morvane_key_get_key_group_id(const morvane_key_t* key);
const char* morvane_key_variant_name(pb_size_t variant);
// A new text (free with xfree): the variant's text, with the group's number for 11-14.
char* morvane_key_display_name(const morvane_profile_settings_t* ps, const morvane_key_t* key);
int64_t morvane_key_key_group_index(const morvane_profile_settings_t* ps, const morvane_key_t* key);
size_t morvane_key_group_count(const morvane_profile_settings_t* ps);
int64_t morvane_key_group_index_by_id(const morvane_profile_settings_t* ps, uint64_t id);
int64_t morvane_key_group_index_by_vk(const morvane_profile_settings_t* ps, uint32_t vk);
morvane_key_t* morvane_key_group_get(morvane_profile_settings_t* ps, size_t n);
const morvane_key_t* morvane_key_group_get(const morvane_profile_settings_t* ps, size_t n);
// The key_push_to_talk Keys sorted by order, then id (empty when there is none).
std::vector<morvane_key_t*> morvane_key_groups_sorted(morvane_profile_settings_t* ps);
// out = a zeroed key_push_to_talk Key with id and order = the largest group id + 1 (0 when
// there is no group); not appended.
void morvane_key_group_new(morvane_key_t* out, const morvane_profile_settings_t* ps);
// Appends a copy of the Key; the list takes over whatever the Key points to.
void morvane_keys_append(morvane_profile_settings_t* ps, const morvane_key_t* key);
morvane_key_t* morvane_keys_find_variant(morvane_profile_settings_t* ps, pb_size_t variant);
