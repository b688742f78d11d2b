// Hand-made protobuf wire data: fields a record's own encoder would never write (lists past
// their limits, repeated message fields, unknown tags).
#pragma once
#include <cstdint>
#include <string>

inline std::string wire_varint(uint64_t v) {
    std::string out;
    do {
        uint8_t byte = v & 0x7f;
        v >>= 7;
        out += (char)(v ? byte | 0x80 : byte);
    } while (v);
    return out;
}

// A length-delimited field (message, text, bytes or packed list).
inline std::string wire_field(uint32_t tag, const std::string& payload) {
    return wire_varint((uint64_t)tag << 3 | 2) + wire_varint(payload.size()) + payload;
}

inline std::string wire_times(const std::string& part, size_t n) {
    std::string out;
    out.reserve(part.size() * n);
    for (size_t i = 0; i < n; i++) out += part;
    return out;
}
