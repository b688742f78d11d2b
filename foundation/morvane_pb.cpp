/*
 * Helpers around nanopb records. They encode into a growing heap block. Before pb_decode allocates
 * anything, a scan of the wire bytes bounds list lengths, text sizes and the total heap a record
 * from outside would take. A reader cuts length-delimited frames out of a byte stream. Accessors
 * cover the key variants and push-to-talk groups of the settings records. Profiles and statistics
 * are copied by encoding and then decoding, so each copy owns fresh blocks. Every decode passes
 * through morvane_pb_decode_bytes, which scans first and releases a partly decoded record on
 * failure.
 */
#include "foundation/morvane_pb.h"

#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/sxprintf.h"
#include "core/xmalloc.h"
#include "foundation/hotkey_v3.h"
#include "foundation/translations.h"
#include "foundation/w_log.h"

// ---- Streams and byte values ----------------------------------------------------------------

bool morvane_pb_buffer_write(pb_ostream_t* stream, const pb_byte_t* buf, size_t count) {
    // The state is the byte_span given to morvane_pb_ostream_to_buffer. Its data is null or a
    // block from this allocator, because malloc_usable_size reads it.
    byte_span* buffer = static_cast<byte_span*>(stream->state);
    if (count == 0) return true;
    // The encoder writes a few bytes at a time: the block grows by doubling (its room is what
    // the allocator reports), so an encoding costs a linear number of copied bytes whatever the
    // allocator does with a growing block.
    const size_t needed = (size_t)buffer->size + count;
    const size_t room = buffer->data ? malloc_usable_size(buffer->data) : 0;
    // Growth example: with 64 usable bytes and 70 needed, the block is resized to max(70, 128) =
    // 128.
    if (needed > room) {
        buffer->data = static_cast<uint8_t*>(xrealloc(buffer->data, std::max(needed, 2 * room)));
    }
    std::memcpy(buffer->data + buffer->size, buf, count);
    buffer->size += count;
    return true;
}

pb_ostream_t morvane_pb_ostream_to_buffer(byte_span* buffer) {
    pb_ostream_t stream = {};
    stream.callback = morvane_pb_buffer_write;
    stream.state = buffer;
    // SIZE_MAX puts no bound on the encoder, so only the allocator limits the length.
    stream.max_size = SIZE_MAX;
    return stream;
}

bool morvane_pb_encode_alloc(const pb_msgdesc_t* fields, const void* msg, byte_span* out, const char** errmsg) {
    *out = {};
    pb_ostream_t stream = morvane_pb_ostream_to_buffer(out);
    if (!pb_encode(&stream, fields, msg)) {
        if (errmsg) *errmsg = PB_GET_ERROR(&stream);
        xfree(out->data);
        *out = {};
        return false;
    }
    return true;
}

// ---- Limits of records from outside ---------------------------------------------------------

namespace {

// Names one list by the descriptor of its message and its field tag; name goes into the refusal
// text.
struct list_limit {
    const pb_msgdesc_t* message;
    pb_size_t tag;
    uint32_t max_count;
    const char* name;
};

// The lists with a limit of their own; every other allocated list has SETTINGS_MAX_OTHER_LIST.
const list_limit k_list_limits[] = {
    {MORVANE_SETTINGS_FIELDS, MORVANE_SETTINGS_PROFILES_TAG, SETTINGS_MAX_PROFILES, "profiles"},
    {MORVANE_PROFILE_FIELDS, MORVANE_PROFILE_ACTIVATION_TRIGGERS_TAG, SETTINGS_MAX_ACTIVATION_TRIGGERS_PER_PROFILE,
     "activation triggers of a profile"},
    {MORVANE_PROFILE_SETTINGS_FIELDS, MORVANE_PROFILE_SETTINGS_KEYS_TAG, SETTINGS_MAX_KEYS_PER_PROFILE,
     "keys of a profile"},
    {MORVANE_PROFILE_SETTINGS_FIELDS, MORVANE_PROFILE_SETTINGS_KEY_GROUPS_TAG, SETTINGS_MAX_LEGACY_KEY_GROUPS,
     "legacy key groups of a profile"},
    {MORVANE_SETTINGS_FIELDS, MORVANE_SETTINGS_KEY_GROUPS_TAG, SETTINGS_MAX_LEGACY_KEY_GROUPS, "legacy key groups"},
    {MORVANE_SETTINGS_FIELDS, MORVANE_SETTINGS_EXTRA_TRIGGER_KEYS_TAG, SETTINGS_MAX_LEGACY_EXTRA_TRIGGER_KEYS,
     "legacy extra trigger keys"},
};

// What one heap block costs besides its bytes.
constexpr uint64_t HEAP_BLOCK_OVERHEAD = 16;

// The lists of one decoded message. A message field met again merges into the same record (the
// decoder's rule), so such a field keeps one node across its occurrences; each element of a
// list is a record of its own.
struct scan_node {
    std::vector<uint32_t> counts;                      // per field index: elements of a list
    std::vector<std::unique_ptr<scan_node>> children;  // per field index: merged submessages
    // Both vectors are sized to the descriptor's field count, so the iterator's index addresses
    // them directly.
    explicit scan_node(const pb_msgdesc_t* desc) : counts(desc->field_count), children(desc->field_count) {}
};

// Built over the caller's reason buffer. fail formats the refusal in printf style and gives the
// value each check returns.
struct scanner : sx_reason {
    // Running estimate, over the whole record, of the bytes the decoder allocates for pointer
    // fields.
    uint64_t heap = 0;

    bool add_heap(uint64_t bytes) {
        // Each call counts as one block: a 100-byte charge adds 116.
        heap += bytes + HEAP_BLOCK_OVERHEAD;
        if (heap <= SETTINGS_MAX_DECODED_BYTES) return true;
        return fail("the record needs more than %llu bytes", (unsigned long long)SETTINGS_MAX_DECODED_BYTES);
    }

    // `n` more elements of the list `it` in `node`.
    bool add_elements(scan_node* node, const pb_field_iter_t& it, uint64_t n) {
        uint32_t max = SETTINGS_MAX_OTHER_LIST;
        const char* name = nullptr;
        // The loop does not stop at a match. Each (message, tag) pair appears once in the table,
        // so at most one entry applies.
        for (const list_limit& l : k_list_limits) {
            if (l.message == it.descriptor && l.tag == it.tag) {
                max = l.max_count;
                name = l.name;
            }
        }
        // The sum is taken in 64 bits, so a large packed count cannot wrap before the comparison.
        // The value stored back is at most max.
        uint64_t count = node->counts[it.index] + n;
        if (count > max) {
            return name ? fail("more than %u %s", max, name)
                        : fail("a list (field %u) of more than %u entries", (unsigned)it.tag, max);
        }
        node->counts[it.index] = (uint32_t)count;
        // One heap block per call: three unpacked numbers are charged three overheads, and a
        // packed list of three only one.
        return add_heap(n * it.data_size);
    }

    // Elements of a packed list of numbers (the substream holds the list).
    static uint64_t packed_count(pb_type_t type, pb_istream_t* list) {
        switch (PB_LTYPE(type)) {
            // Fixed-size elements are counted from the length alone: 12 bytes of fixed32 make 3
            // elements.
            case PB_LTYPE_FIXED32: return list->bytes_left / 4;
            case PB_LTYPE_FIXED64: return list->bytes_left / 8;
        }
        uint64_t n = 0;
        uint64_t value;
        while (list->bytes_left > 0 && pb_decode_varint(list, &value)) n++;
        return n;
    }

    // False when over a limit. A malformed stream ends the walk with true: the decoder refuses
    // it at the same point, having allocated only what was checked before it.
    bool message(pb_istream_t* stream, const pb_msgdesc_t* desc, scan_node* node) {
        // Each field is either skipped or entered through a substream. Only pointer fields add to
        // the heap and list counts.
        while (stream->bytes_left > 0) {
            pb_wire_type_t wire_type;
            uint32_t tag;
            bool eof;
            // A tag that cannot be read, or the end of the message, ends the walk. What was read
            // stays checked.
            if (!pb_decode_tag(stream, &wire_type, &tag, &eof) || eof) return true;
            // Without a record the iterator only describes the field (it points at nothing).
            pb_field_iter_t it;
            const bool known = pb_field_iter_begin(&it, desc, nullptr) && pb_field_iter_find(&it, tag);
            const bool pointer = known && PB_ATYPE(it.type) == PB_ATYPE_POINTER;
            const bool repeated = known && PB_HTYPE(it.type) == PB_HTYPE_REPEATED;
            if (!known || wire_type != PB_WT_STRING) {
                // An unknown field costs nothing; one number of an unpacked list is an element.
                if (pointer && repeated && !add_elements(node, it, 1)) return false;
                // A field that cannot be skipped is malformed; the walk stops there, as the
                // decoder would.
                if (!pb_skip_field(stream, wire_type)) return true;
                continue;
            }
            pb_istream_t sub;
            if (!pb_make_string_substream(stream, &sub)) return true;
            bool ok = true;
            if (PB_LTYPE_IS_SUBMSG(it.type)) {
                if (repeated) {
                    // Each element of a repeated submessage gets a node of its own, discarded
                    // after the element. Its inner lists are therefore bounded per element, while
                    // its heap still adds to the shared total.
                    scan_node element(it.submsg_desc);
                    // A list held in a fixed array is not a pointer, so its elements are not
                    // counted or charged.
                    ok = (!pointer || add_elements(node, it, 1)) && this->message(&sub, it.submsg_desc, &element);
                } else {
                    std::unique_ptr<scan_node>& child = node->children[it.index];
                    // A singular submessage merges across occurrences. Its node is created, and a
                    // pointer submessage charged, only at the first occurrence.
                    if (!child) {
                        child = std::make_unique<scan_node>(it.submsg_desc);
                        if (pointer) ok = add_heap(it.data_size);
                    }
                    ok = ok && this->message(&sub, it.submsg_desc, child.get());
                }
            } else if (PB_LTYPE(it.type) == PB_LTYPE_STRING || PB_LTYPE(it.type) == PB_LTYPE_BYTES) {
                // An oversized pointer text is refused before its length enters the heap total.
                if (pointer && sub.bytes_left > SETTINGS_MAX_TEXT_BYTES) {
                    ok = fail("a text (field %u) of %zu bytes (at most %u)", (unsigned)it.tag, sub.bytes_left,
                              SETTINGS_MAX_TEXT_BYTES);
                } else if (pointer) {
                    // The charge covers either form: a string's bytes plus its terminator, or a
                    // bytes array's size header. For example, 5 bytes with a 2-byte pb_size_t
                    // charge 8 plus the block overhead.
                    ok = (!repeated || add_elements(node, it, 1)) && add_heap(sub.bytes_left + 1 + sizeof(pb_size_t));
                }
            } else if (pointer && repeated) {
                // A packed list of numbers arrives as one length-delimited field, so all its
                // elements are counted at once.
                ok = add_elements(node, it, packed_count(it.type, &sub));
            }
            if (!ok) return false;
            // Closing fails only on a malformed substream, which is left to the decoder.
            if (!pb_close_string_substream(stream, &sub)) return true;
        }
        return true;
    }
};

}  // namespace

bool morvane_pb_within_limits(const pb_msgdesc_t* fields, const void* data, size_t size, char* why,
                              size_t why_size) {
    // Clearing the reason first means a record within the limits leaves an empty text.
    if (why && why_size) why[0] = '\0';
    scanner scan{{why, why_size}};
    scan_node root(fields);
    pb_istream_t stream = pb_istream_from_buffer(static_cast<const pb_byte_t*>(data), size);
    return scan.message(&stream, fields, &root);
}

bool morvane_pb_decode_bytes(const pb_msgdesc_t* fields, void* msg, const void* data, size_t size,
                             const char** errmsg) {
    // Thread-local, so the text handed back through errmsg stays readable until the same thread's
    // next refusal.
    static thread_local char limit_error[160];
    // The scan runs before pb_decode, so an over-limit record is refused before any block is
    // allocated for it.
    if (!morvane_pb_within_limits(fields, data, size, limit_error, sizeof limit_error)) {
        if (errmsg) *errmsg = limit_error;
        return false;
    }
    pb_istream_t stream = pb_istream_from_buffer(static_cast<const pb_byte_t*>(data), size);
    if (!pb_decode(&stream, fields, msg)) {
        if (errmsg) *errmsg = PB_GET_ERROR(&stream);
        // The decoder may already have allocated some pointer fields of msg. Releasing them leaves
        // the caller nothing to free on failure.
        pb_release(fields, msg);
        return false;
    }
    return true;
}

bool morvane_pb_decode_delimited(const pb_msgdesc_t* fields, void* msg, const void* data, size_t size,
                                 const char** errmsg) {
    pb_istream_t stream = pb_istream_from_buffer(static_cast<const pb_byte_t*>(data), size);
    uint32_t length = 0;
    // The buffer must hold exactly one prefix and one message. With bytes 03 aa bb cc, the length
    // 3 equals the 3 bytes left; a trailing byte or a short body is refused.
    if (!pb_decode_varint32(&stream, &length) || length != stream.bytes_left) {
        if (errmsg) *errmsg = "not one length-delimited message";
        return false;
    }
    // Because bytes_left equals length, the message is the last length bytes of data, just after
    // the prefix.
    const pb_byte_t* message = static_cast<const pb_byte_t*>(data) + (size - length);
    return morvane_pb_decode_bytes(fields, msg, message, length, errmsg);
}

void* morvane_pb_decode_alloc(const pb_msgdesc_t* fields, size_t struct_size, const void* data, size_t size,
                              const char** errmsg) {
    // The record starts zeroed. On failure the decode has already released its fields, so only the
    // block itself is freed here.
    void* msg = xcalloc(1, struct_size);
    if (!morvane_pb_decode_bytes(fields, msg, data, size, errmsg)) {
        xfree(msg);
        return nullptr;
    }
    return msg;
}

pb_bytes_array_t* morvane_pb_bytes_new(const void* bytes, size_t n) {
    // The size is stored in a pb_size_t, so n must fit one.
    w_assert(n <= (pb_size_t)-1);
    pb_bytes_array_t* array = static_cast<pb_bytes_array_t*>(xmalloc(PB_BYTES_ARRAY_T_ALLOCSIZE(n)));
    w_assert(array != NULL);
    array->size = (pb_size_t)n;
    // With n 0 no copy is made, so bytes may be null for an empty array.
    if (n) std::memcpy(array->bytes, bytes, n);
    return array;
}

// ---- Delimited reader -----------------------------------------------------------------------

void morvane_pb_delimited_reader_init_max(morvane_pb_delimited_reader* reader, uint32_t max_message_size) {
    w_assert(reader != NULL);
    *reader = {};
    // Bounds the value a length prefix may announce; a larger prefix puts the reader into
    // TOO_LONG.
    reader->max_message_size = max_message_size;
}

void morvane_pb_delimited_reader_init(morvane_pb_delimited_reader* reader) {
    morvane_pb_delimited_reader_init_max(reader, MORVANE_PB_DELIMITED_MAX_MESSAGE_SIZE);
}

void morvane_pb_delimited_reader_free(morvane_pb_delimited_reader* reader) {
    w_assert(reader != NULL);
    xfree(reader->buffer);
    *reader = {};
}

void morvane_pb_delimited_reader_append(morvane_pb_delimited_reader* reader, const void* data, size_t n) {
    w_assert(reader != NULL);
    // After an error the buffer is gone and the reader stays failed, so appended bytes are
    // dropped.
    if (!data || n == 0 || reader->error != MORVANE_PB_DELIMITED_OK) return;
    // Drop the consumed bytes once here rather than with every frame handed out. A frame still
    // handed out begins at `start` and moves to the front with the rest.
    if (reader->start > 0) {
        // Compaction example: length 10 and start 6 move the 4 unconsumed bytes to the front,
        // leaving length 4 and start 0.
        reader->buffer_length -= reader->start;
        std::memmove(reader->buffer, reader->buffer + reader->start, reader->buffer_length);
        reader->start = 0;
    }
    size_t needed = reader->buffer_length + n;
    if (needed > reader->buffer_capacity) {
        // Capacity at least doubles, so a stream of small appends costs linear copying.
        size_t capacity = std::max(needed, reader->buffer_capacity * 2);
        reader->buffer = static_cast<uint8_t*>(xrealloc(reader->buffer, capacity));
        reader->buffer_capacity = capacity;
    }
    // A handed-out frame began at start, which is now 0. Its pointer is reset to the front of the
    // buffer, which realloc may also have moved.
    if (reader->frame.frame_data) reader->frame.frame_data = reader->buffer;
    std::memcpy(reader->buffer + reader->buffer_length, data, n);
    reader->buffer_length += n;
}

size_t morvane_pb_delimited_reader_pending(const morvane_pb_delimited_reader* reader) {
    w_assert(reader != NULL);
    // Counts unconsumed bytes, including those of a frame handed out but not yet passed by the
    // next call.
    return reader->buffer_length - reader->start;
}

// Frees the buffer and resets every field except error, so every later next returns null at once.
static void delimited_fail(morvane_pb_delimited_reader* reader, morvane_pb_delimited_error error) {
    reader->error = error;
    xfree(reader->buffer);
    reader->buffer = nullptr;
    reader->start = reader->buffer_length = reader->buffer_capacity = 0;
    reader->message_length = reader->prefix_length = 0;
    reader->frame = {};
}

const morvane_pb_delimited_frame* morvane_pb_delimited_reader_next(morvane_pb_delimited_reader* reader) {
    w_assert(reader != NULL);
    if (reader->error != MORVANE_PB_DELIMITED_OK) return nullptr;

    // The frame from the previous call is consumed only now, so its bytes stay valid until this
    // call. Example: start 0, frame size 7 and length 7 reset both to 0.
    if (reader->frame.frame_data) {
        reader->start += reader->frame.frame_size;
        if (reader->start == reader->buffer_length) reader->start = reader->buffer_length = 0;
        reader->message_length = 0;
        reader->prefix_length = 0;
        reader->frame = {};
    }

    const uint8_t* data = reader->buffer + reader->start;
    const size_t available = reader->buffer_length - reader->start;
    // A prefix already parsed while its body was still missing is kept and not read again.
    if (reader->prefix_length == 0) {
        // Base-128 varint of at most 5 bytes holding a 32-bit value.
        uint32_t value = 0;
        uint32_t used = 0;
        bool complete = false;
        while (used < available && used < 5) {
            uint8_t byte = data[used];
            // The fifth byte carries bits 28 to 31. Any of its top four bits set, including the
            // continuation bit, cannot fit 32 bits; for example 0x10 fails.
            if (used == 4 && (byte & 0xF0) != 0) {
                delimited_fail(reader, MORVANE_PB_DELIMITED_MALFORMED_PREFIX);
                return nullptr;
            }
            // Example: the bytes 0xAC 0x02 give 0x2C | 2 << 7 = 300, with 2 bytes used.
            value |= (uint32_t)(byte & 0x7F) << (7 * used);
            used++;
            if ((byte & 0x80) == 0) {
                complete = true;
                break;
            }
        }
        // Otherwise fewer than five bytes have arrived. The prefix is read again from the start
        // once more bytes come.
        if (!complete) return nullptr;  // more bytes needed (5 bytes always complete or fail)
        // The size is checked from the prefix alone, before any body bytes have to be buffered.
        if (value > reader->max_message_size) {
            delimited_fail(reader, MORVANE_PB_DELIMITED_TOO_LONG);
            return nullptr;
        }
        reader->message_length = value;
        reader->prefix_length = used;
    }

    size_t frame_size = (size_t)reader->prefix_length + reader->message_length;
    if (available < frame_size) return nullptr;
    // The frame, prefix included, points into the buffer. It stays valid until the next call, or
    // is moved along by append.
    reader->frame.frame_data = data;
    reader->frame.frame_size = (uint32_t)frame_size;
    return &reader->frame;
}

morvane_pb_delimited_error morvane_pb_delimited_reader_error(const morvane_pb_delimited_reader* reader) {
    w_assert(reader != NULL);
    return reader->error;
}

const char* morvane_pb_delimited_error_text(morvane_pb_delimited_error error) {
    switch (error) {
        case MORVANE_PB_DELIMITED_OK: return "ok";
        case MORVANE_PB_DELIMITED_MALFORMED_PREFIX: return "malformed length prefix";
        case MORVANE_PB_DELIMITED_TOO_LONG: return "message too long";
    }
    return "unknown";
}

// ---- Joystick parts -------------------------------------------------------------------------

bool morvane_joy_id_equal(const morvane_joy_id_t* a, const morvane_joy_id_t* b) {
    // The same pointer, both null included, is equal; a single null is not. Otherwise the GUID
    // bytes decide.
    if (a == b) return true;
    if (!a || !b) return false;
    return std::memcmp(a->guid, b->guid, sizeof a->guid) == 0;
}

bool morvane_joy_button_equal(const morvane_joy_button_t* a, const morvane_joy_button_t* b) {
    if (a == b) return true;
    if (!a || !b) return false;
    // A button without its joystick identity breaks the record's rule.
    w_assert(a->has_joy_id);
    w_assert(b->has_joy_id);
    return a->button_index == b->button_index && morvane_joy_id_equal(&a->joy_id, &b->joy_id);
}

// ---- Names ----------------------------------------------------------------------------------

const char* morvane_hat_direction_short_name(uint32_t value) {
    // Takes any 32-bit value, since a direction may come from a file or a peer. Values outside the
    // named ones give "UNKNOWN".
    switch (value) {
        case MORVANE_HAT_DIRECTION_CENTERED: return "CENTERED";
        case MORVANE_HAT_DIRECTION_UP: return "UP";
        case MORVANE_HAT_DIRECTION_RIGHT: return "RIGHT";
        case MORVANE_HAT_DIRECTION_RIGHT_UP: return "RIGHTUP";
        case MORVANE_HAT_DIRECTION_DOWN: return "DOWN";
        case MORVANE_HAT_DIRECTION_RIGHT_DOWN: return "RIGHTDOWN";
        case MORVANE_HAT_DIRECTION_LEFT: return "LEFT";
        case MORVANE_HAT_DIRECTION_LEFT_UP: return "LEFTUP";
        case MORVANE_HAT_DIRECTION_LEFT_DOWN: return "LEFTDOWN";
    }
    return "UNKNOWN";
}

const char* morvane_activation_mode_short_name(morvane_activation_mode_t mode) {
    // Any value outside the five modes gives "unknown".
    switch (mode) {
        case MORVANE_ACTIVATION_MODE_AUTOMATIC: return "VA";
        case MORVANE_ACTIVATION_MODE_TAP_PTT: return "Tap";
        case MORVANE_ACTIVATION_MODE_MANUAL: return "PTT";
        case MORVANE_ACTIVATION_MODE_TAP_OPEN_MIC_TO_PTT: return "OM2Tap";
        case MORVANE_ACTIVATION_MODE_MANUAL_OPEN_MIC_TO_PTT: return "OM2PTT";
    }
    return "unknown";
}

// ---- Profiles and statistics ----------------------------------------------------------------

bool morvane_profile_copy(morvane_profile_t* dst, const morvane_profile_t* src) {
    w_assert(dst != NULL);
    w_assert(src != NULL);
    byte_span serialized;
    const char* errmsg = nullptr;
    // Copying by encoding and then decoding leaves dst owning blocks of its own and sharing none
    // with src.
    if (!morvane_pb_encode_alloc(MORVANE_PROFILE_FIELDS, src, &serialized, &errmsg)) {
        w_log_printf(W_LOG_POS_FMT "pb_encode failed, errmsg: %s\n", W_LOG_POS, errmsg);
        return false;
    }
    *dst = {};
    // The decode runs the limit scan, so a profile over the limits fails to copy.
    bool ok = morvane_pb_decode_bytes(MORVANE_PROFILE_FIELDS, dst, serialized.data, serialized.size, &errmsg);
    // The encoding is freed whether or not the decode worked.
    xfree(serialized.data);
    if (!ok) {
        w_log_printf(W_LOG_POS_FMT "pb_decode failed, errmsg: %s\n", W_LOG_POS, errmsg);
        return false;
    }
    return true;
}

void morvane_profile_release(morvane_profile_t* profile) {
    if (profile) pb_release(MORVANE_PROFILE_FIELDS, profile);
}

bool morvane_stats_serialize(const morvane_stats_t* stats, byte_span* out) {
    w_assert(stats != NULL);
    const char* errmsg = nullptr;
    if (!morvane_pb_encode_alloc(MORVANE_STATS_FIELDS, stats, out, &errmsg)) {
        w_log_printf(W_LOG_POS_FMT "pb_encode failed, errmsg: %s\n", W_LOG_POS, errmsg);
        return false;
    }
    return true;
}

morvane_stats_t* morvane_stats_deserialize(const void* data, size_t size) {
    const char* errmsg = nullptr;
    // Returns null after logging on failure; a record returned here is freed with
    // morvane_stats_free.
    void* stats = morvane_pb_decode_alloc(MORVANE_STATS_FIELDS, sizeof(morvane_stats_t), data, size, &errmsg);
    if (!stats) w_log_printf(W_LOG_POS_FMT "pb_decode failed, errmsg: %s\n", W_LOG_POS, errmsg);
    return static_cast<morvane_stats_t*>(stats);
}

morvane_stats_t* morvane_stats_clone(const morvane_stats_t* stats) {
    if (!stats) return nullptr;
    byte_span serialized;
    // An all-zero record encodes to no bytes; that is a valid encoding, not a failure.
    bool ok = morvane_stats_serialize(stats, &serialized);
    w_assert(ok);
    morvane_stats_t* cloned = morvane_stats_deserialize(serialized.data, serialized.size);
    xfree(serialized.data);
    w_assert(cloned != NULL);
    return cloned;
}

void morvane_stats_free(morvane_stats_t* stats) {
    if (!stats) return;
    pb_release(MORVANE_STATS_FIELDS, stats);
    // pb_release frees the fields, and xfree frees the record block allocated by
    // morvane_pb_decode_alloc.
    xfree(stats);
}

morvane_start_on_boot_flags morvane_start_on_boot_type_flags(morvane_start_on_boot_type_t type) {
    switch (type) {
        // The three flags follow the enum names. YES_MINIMIZED_ADMIN sets all three, and any
        // unknown value sets none.
        case MORVANE_START_ON_BOOT_TYPE_NO: return {0, 0, 0};
        case MORVANE_START_ON_BOOT_TYPE_YES: return {1, 0, 0};
        case MORVANE_START_ON_BOOT_TYPE_YES_MINIMIZED: return {1, 1, 0};
        case MORVANE_START_ON_BOOT_TYPE_YES_ADMIN: return {1, 0, 1};
        case MORVANE_START_ON_BOOT_TYPE_YES_MINIMIZED_ADMIN: return {1, 1, 1};
    }
    return {0, 0, 0};
}

// ---- Keys of a profile ----------------------------------------------------------------------

[[noreturn]] static void invalid_variant(void) {
    // Reached only for a variant tag outside the known set; the assert reports it.
    w_assert(0 && "invalid key variant");
    __builtin_unreachable();
}

morvane_hotkey_t* morvane_key_get_hotkey(morvane_key_t* key) {
    // The non-const overload delegates to the const one. Casting the result back is sound because
    // key itself is not const.
    return const_cast<morvane_hotkey_t*>(morvane_key_get_hotkey(static_cast<const morvane_key_t*>(key)));
}

const morvane_hotkey_t* morvane_key_get_hotkey(const morvane_key_t* key) {
    switch (key->which_variant) {
        // The four variants that also appear in morvane_key_get_has_key keep their hotkey as a
        // .key member. All the others keep it directly in the union.
        case MORVANE_KEY_KEY_PUSH_TO_MUTE_GLOBAL_TAG: return &key->variant.key_push_to_mute_global;
        case MORVANE_KEY_KEY_SET_MODE_TO_VOICE_ACTIVITY_TAG: return &key->variant.key_set_mode_to_voice_activity;
        case MORVANE_KEY_KEY_SET_MODE_TO_TAP_TAG: return &key->variant.key_set_mode_to_tap;
        case MORVANE_KEY_KEY_SET_MODE_TO_MANUAL_TAG: return &key->variant.key_set_mode_to_manual;
        case MORVANE_KEY_KEY_SET_MODE_TO_TAP_OPEN_MIC_TO_PTT_TAG:
            return &key->variant.key_set_mode_to_tap_open_mic_to_ptt;
        case MORVANE_KEY_KEY_SET_MODE_TO_MANUAL_OPEN_MIC_TO_PTT_TAG:
            return &key->variant.key_set_mode_to_manual_open_mic_to_ptt;
        case MORVANE_KEY_KEY_SWAP_MODE_BETWEEN_MANUAL_AND_VOICE_ACTIVITY_TAG:
            return &key->variant.key_swap_mode_between_manual_and_voice_activity;
        case MORVANE_KEY_KEY_SWAP_MODE_BETWEEN_MANUAL_AND_TAP_TAG:
            return &key->variant.key_swap_mode_between_manual_and_tap;
        case MORVANE_KEY_KEY_SWAP_MODE_BETWEEN_MANUAL_AND_MANUAL_OPEN_MIC_TO_PTT_TAG:
            return &key->variant.key_swap_mode_between_manual_and_manual_open_mic_to_ptt;
        case MORVANE_KEY_KEY_TOGGLE_MUTE_GLOBAL_TAG: return &key->variant.key_toggle_mute_global;
        case MORVANE_KEY_KEY_PUSH_TO_TALK_TAG: return &key->variant.key_push_to_talk.key;
        case MORVANE_KEY_KEY_PUSH_TO_MUTE_TAG: return &key->variant.key_push_to_mute.key;
        case MORVANE_KEY_KEY_TOGGLE_MUTE_TAG: return &key->variant.key_toggle_mute.key;
        case MORVANE_KEY_KEY_EXTRA_TRIGGER_TAG: return &key->variant.key_extra_trigger.key;
    }
    invalid_variant();
}

bool* morvane_key_get_has_key(morvane_key_t* key) {
    return const_cast<bool*>(morvane_key_get_has_key(static_cast<const morvane_key_t*>(key)));
}

const bool* morvane_key_get_has_key(const morvane_key_t* key) {
    switch (key->which_variant) {
        case MORVANE_KEY_KEY_PUSH_TO_TALK_TAG: return &key->variant.key_push_to_talk.has_key;
        case MORVANE_KEY_KEY_PUSH_TO_MUTE_TAG: return &key->variant.key_push_to_mute.has_key;
        case MORVANE_KEY_KEY_TOGGLE_MUTE_TAG: return &key->variant.key_toggle_mute.has_key;
        case MORVANE_KEY_KEY_EXTRA_TRIGGER_TAG: return &key->variant.key_extra_trigger.has_key;
    }
    // Variants 1 to 10 store a bare hotkey with no presence flag, so there is no has_key to
    // return.
    if (key->which_variant >= 1 && key->which_variant <= 10) return nullptr;
    invalid_variant();
}

uint64_t* morvane_key_get_key_group_id(morvane_key_t* key) {
    return const_cast<uint64_t*>(morvane_key_get_key_group_id(static_cast<const morvane_key_t*>(key)));
}

const uint64_t* morvane_key_get_key_group_id(const morvane_key_t* key) {
    switch (key->which_variant) {
        case MORVANE_KEY_KEY_PUSH_TO_TALK_TAG: return &key->variant.key_push_to_talk.id;
        case MORVANE_KEY_KEY_PUSH_TO_MUTE_TAG: return &key->variant.key_push_to_mute.key_group_id;
        case MORVANE_KEY_KEY_TOGGLE_MUTE_TAG: return &key->variant.key_toggle_mute.key_group_id;
        case MORVANE_KEY_KEY_EXTRA_TRIGGER_TAG: return &key->variant.key_extra_trigger.key_group_id;
    }
    // Variants 1 to 10 belong to no push-to-talk group.
    if (key->which_variant >= 1 && key->which_variant <= 10) return nullptr;
    invalid_variant();
}

// Keys of the variants 1-14 in the UI text table ("Push-to-Mute (Global)", "Mode: Voice
// Activity", ..., "Secondary PTT"), so the names follow the current locale.
static const int k_variant_text_keys[15] = {0, 134, 138, 139, 140, 141, 142, 143, 144, 145, 137, 132, 135, 136, 133};

const char* morvane_key_variant_name(pb_size_t variant) {
    if (variant < 1 || variant > 14) invalid_variant();
    // The text comes through tr, so it follows the current locale.
    return tr(k_variant_text_keys[variant]);
}

char* morvane_key_display_name(const morvane_profile_settings_t* ps, const morvane_key_t* key) {
    const char* text = morvane_key_variant_name(key->which_variant);
    // Keys of variants up to 10 have no group, so their name is the variant text alone.
    if (key->which_variant <= 10) return xstrdup(text);
    int64_t index = morvane_key_key_group_index(ps, key);
    // A key whose group id matches no push-to-talk entry falls back to the plain variant text.
    if (index < 0) return xstrdup(text);
    char buf[256];
    if (key->which_variant == MORVANE_KEY_KEY_PUSH_TO_TALK_TAG) {
        // Groups are numbered from 1 for display: index 0 shows as "Push-to-Talk 1".
        sxprintf(buf, sizeof buf, "Push-to-Talk %lld", (long long)(index + 1));
    } else {
        // A key that belongs to a group shows its variant text, followed by the group's display
        // name in parentheses.
        sxprintf(buf, sizeof buf, "%s (Push-to-Talk %lld)", text, (long long)(index + 1));
    }
    return xstrdup(buf);
}

int64_t morvane_key_key_group_index(const morvane_profile_settings_t* ps, const morvane_key_t* key) {
    const uint64_t* id = morvane_key_get_key_group_id(key);
    if (!id) return -1;
    return morvane_key_group_index_by_id(ps, *id);
}

size_t morvane_key_group_count(const morvane_profile_settings_t* ps) {
    size_t count = 0;
    for (pb_size_t i = 0; i < ps->keys_count; i++) {
        // Each push-to-talk key is one group.
        if (ps->keys[i].which_variant == MORVANE_KEY_KEY_PUSH_TO_TALK_TAG) count++;
    }
    return count;
}

int64_t morvane_key_group_index_by_id(const morvane_profile_settings_t* ps, uint64_t id) {
    // The index counts push-to-talk entries only, in list order. It is the group's position among
    // groups, not its position in keys.
    int64_t index = 0;
    for (pb_size_t i = 0; i < ps->keys_count; i++) {
        const morvane_key_t* key = &ps->keys[i];
        if (key->which_variant != MORVANE_KEY_KEY_PUSH_TO_TALK_TAG) continue;
        if (key->variant.key_push_to_talk.id == id) return index;
        index++;
    }
    return -1;
}

int64_t morvane_key_group_index_by_vk(const morvane_profile_settings_t* ps, uint32_t vk) {
    int64_t index = 0;
    for (pb_size_t i = 0; i < ps->keys_count; i++) {
        const morvane_key_t* key = &ps->keys[i];
        if (key->which_variant != MORVANE_KEY_KEY_PUSH_TO_TALK_TAG) continue;
        const morvane_key_push_to_talk_t* ptt = &key->variant.key_push_to_talk;
        // A group without has_key never matches, but it still takes its place in the count.
        if (ptt->has_key && hotkey_v3_contains(&ptt->key, vk)) return index;
        index++;
    }
    return -1;
}

const morvane_key_t* morvane_key_group_get(const morvane_profile_settings_t* ps, size_t n) {
    size_t index = 0;
    for (pb_size_t i = 0; i < ps->keys_count; i++) {
        if (ps->keys[i].which_variant != MORVANE_KEY_KEY_PUSH_TO_TALK_TAG) continue;
        // n counts groups in list order; null when there are n or fewer groups.
        if (index == n) return &ps->keys[i];
        index++;
    }
    return nullptr;
}

morvane_key_t* morvane_key_group_get(morvane_profile_settings_t* ps, size_t n) {
    return const_cast<morvane_key_t*>(morvane_key_group_get(static_cast<const morvane_profile_settings_t*>(ps), n));
}

std::vector<morvane_key_t*> morvane_key_groups_sorted(morvane_profile_settings_t* ps) {
    std::vector<morvane_key_t*> groups;
    for (pb_size_t i = 0; i < ps->keys_count; i++) {
        if (ps->keys[i].which_variant == MORVANE_KEY_KEY_PUSH_TO_TALK_TAG) groups.push_back(&ps->keys[i]);
    }
    std::sort(groups.begin(), groups.end(), [](const morvane_key_t* a, const morvane_key_t* b) {
        int64_t ao = a->variant.key_push_to_talk.order, bo = b->variant.key_push_to_talk.order;
        // Groups sort by order, and ties are broken by id.
        if (ao != bo) return ao < bo;
        uint64_t aid = a->variant.key_push_to_talk.id, bid = b->variant.key_push_to_talk.id;
        // std::sort also compares an element with itself; only two distinct groups must differ.
        if (a != b) w_assert(aid != bid);
        return aid < bid;
    });
    return groups;
}

void morvane_key_group_new(morvane_key_t* out, const morvane_profile_settings_t* ps) {
    // Example: ids 0 and 4 give 5. Ids from a file may be any number.
    uint64_t id = 0;  // the largest id + 1, or 0 without any group
    for (pb_size_t i = 0; i < ps->keys_count; i++) {
        const morvane_key_t* key = &ps->keys[i];
        if (key->which_variant != MORVANE_KEY_KEY_PUSH_TO_TALK_TAG) continue;
        id = std::max(id, key->variant.key_push_to_talk.id + 1);
    }
    *out = {};
    out->which_variant = MORVANE_KEY_KEY_PUSH_TO_TALK_TAG;
    out->variant.key_push_to_talk.id = id;
    // A new group's order starts at the same number as its id.
    out->variant.key_push_to_talk.order = (int64_t)id;
}

void morvane_keys_append(morvane_profile_settings_t* ps, const morvane_key_t* key) {
    w_assert(ps->keys_count < (pb_size_t)-1);
    morvane_key_t copy = *key;  // `key` may point into the list that is about to move
    ps->keys = static_cast<morvane_key_t*>(
        xarray_resize(ps->keys, ps->keys_count, (size_t)ps->keys_count + 1, sizeof(morvane_key_t)));
    // The copy is written after the resize, because key may have pointed into the old array.
    ps->keys[ps->keys_count] = copy;
    ps->keys_count++;
}

morvane_key_t* morvane_keys_find_variant(morvane_profile_settings_t* ps, pb_size_t variant) {
    for (pb_size_t i = 0; i < ps->keys_count; i++) {
        // Returns the first key of that variant, in list order; null when there is none.
        if (ps->keys[i].which_variant == variant) return &ps->keys[i];
    }
    return nullptr;
}
