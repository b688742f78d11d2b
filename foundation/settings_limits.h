// How much a settings record may hold, and so what reading one from outside (the settings
// file, an IPC message carrying settings) may cost. The limits lie far above anything a user
// builds. Every record from outside is held to them before the decoder allocates anything
// for it (morvane_pb_decode_bytes), and settings_v3_validate holds a record to the same
// limits, so that a record it accepts can always be copied, saved and read back.
#pragma once
#include <cstdint>

inline constexpr uint32_t SETTINGS_MAX_PROFILES = 256;
inline constexpr uint32_t SETTINGS_MAX_KEYS_PER_PROFILE = 512;  // Key entries of every kind
inline constexpr uint32_t SETTINGS_MAX_ACTIVATION_TRIGGERS_PER_PROFILE = 256;
// Legacy key groups (formats 4 to 10) of a profile or of the top level; each becomes up to
// 61 Keys when the record is brought to the current format.
inline constexpr uint32_t SETTINGS_MAX_LEGACY_KEY_GROUPS = 32;
// Extra push-to-talk keys of format 3 and of the old MessagePack format (20 are carried on).
inline constexpr uint32_t SETTINGS_MAX_LEGACY_EXTRA_TRIGGER_KEYS = 64;
// Per key group, the engine keeps room for this many toggle-mute and secondary push-to-talk
// Keys; the settings window's overview lays out this many bound push-to-talk keys of a profile.
inline constexpr uint32_t SETTINGS_MAX_TOGGLE_MUTE_KEYS_PER_GROUP = 20;
inline constexpr uint32_t SETTINGS_MAX_EXTRA_TRIGGER_KEYS_PER_GROUP = 20;
inline constexpr uint32_t SETTINGS_MAX_BOUND_PUSH_TO_TALK_KEYS = 100;
// Any text or bytes value without a fixed bound (names, file paths, trigger texts).
inline constexpr uint32_t SETTINGS_MAX_TEXT_BYTES = 4096;
// Any other list without a fixed bound (the statistics' client times, IPC lists).
inline constexpr uint32_t SETTINGS_MAX_OTHER_LIST = 1024;
// Everything decoding one record may allocate (lists and texts) besides the record itself.
inline constexpr uint64_t SETTINGS_MAX_DECODED_BYTES = 8u << 20;

// The encoding of an accepted record, and so the largest settings file that is read.
inline constexpr uint32_t SETTINGS_MAX_ENCODED_SIZE = 4u << 20;
inline constexpr uint64_t SETTINGS_MAX_FILE_SIZE = SETTINGS_MAX_ENCODED_SIZE;
// What the program itself puts into a record before it saves it (the statistics, which replace
// the record's own, the client id and the program version) takes at most this much of its
// encoding. A record is accepted only when, with its statistics at this size, it still fits the
// file: what is accepted is read back at the next start.
inline constexpr uint32_t SETTINGS_SAVE_RESERVE = 128u << 10;
// An old MessagePack settings file (a real one holds a few kilobytes).
inline constexpr uint64_t SETTINGS_V2_MAX_FILE_SIZE = 512u << 10;

// The largest IPC message a peer may send: a settings record inside its envelopes. The IPC
// stream reader refuses a longer one.
inline constexpr uint32_t MORVANE_IPC_MAX_MESSAGE_SIZE = SETTINGS_MAX_ENCODED_SIZE + 64;
