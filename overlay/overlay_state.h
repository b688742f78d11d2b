// The overlay program's state: its options, the settings record it draws from, the mirror of
// the main program's push-to-talk state, the connection's identity and byte stream, and the
// drag of the window. Everything here decides without touching a socket or a window: the
// message handling, the icon and text to draw, and the drag. One thread owns the record.
#pragma once
#include <cstddef>
#include <cstdint>

#include "foundation/morvane_pb.h"
#include "proto/ipc.pb.h"
#include "proto/settings.pb.h"

constexpr size_t OVERLAY_ADDRESS_SIZE = 4096;        // address text, terminator included
constexpr size_t OVERLAY_CIP_SIZE = 1024;            // crash-folder name, terminator included
constexpr size_t OVERLAY_PEER_IDENTITY_SIZE = 1024;  // longest connection identity kept
constexpr size_t OVERLAY_TOGGLE_MUTE_STATES = 99;    // key groups whose toggle mute is mirrored

struct overlay_options {
    char address[OVERLAY_ADDRESS_SIZE];  // empty when the command line has none
    uint8_t exit_if_disconnected;
    uint8_t child;
    uint8_t debug_ipc;
    uint8_t has_cip;
    char cip[OVERLAY_CIP_SIZE];
};

// What a handled message asks of the window.
enum overlay_change : uint32_t {
    OVERLAY_CHANGE_NONE = 0,
    OVERLAY_CHANGE_POSITION = 1,  // move the window to the stored position
    OVERLAY_CHANGE_STYLE = 2,     // the window takes clicks or lets them through
};

struct overlay_state {
    overlay_options options;
    morvane_settings_t* settings;  // owned; the defaults until the first settings_changed
    uint8_t running;
    int exit_code;

    uint8_t peer_identity[OVERLAY_PEER_IDENTITY_SIZE];
    size_t peer_identity_len;  // 0 while not connected
    morvane_pb_delimited_reader reader;

    // Mirror of the main program's state.
    morvane_key_group_state_t aggregate_state;
    morvane_key_group_state_t* key_group_states;  // owned (xmalloc)
    size_t key_group_states_count;
    uint8_t is_muted;
    uint8_t is_mic_inactive;
    uint8_t is_toggle_mute_global_active;
    uint8_t toggle_mute_states[OVERLAY_TOGGLE_MUTE_STATES];
    morvane_app_enabled_state_t app_enabled_state;

    // Drag of the window (screen coordinates).
    uint8_t dragging;
    int32_t drag_offset[2];  // stored position minus the cursor at the start of the drag
    int32_t drag_pos[2];     // where the window is now
};

// Reads the command line (argv[0] is the program): the first argument that does not begin
// with "--" is the address; "--exit-if-disconnected", "--child", "--debug-ipc" and "--cip"
// with the crash folder's name are options; other "--" arguments and later plain ones are
// ignored. False (with a log line) for an address or a "--cip" value too long to keep, or
// "--cip" without a value.
bool overlay_parse_args(int argc, const char* const* argv, overlay_options* out);

// The record at start: the options, the default settings (settings_init_defaults has run),
// running, an empty reader. overlay_state_deinit frees what it owns.
void overlay_state_init(overlay_state* self, const overlay_options* options);
void overlay_state_deinit(overlay_state* self);

// The current profile's overlay settings; null when the profile has none.
const morvane_overlay_settings_t* overlay_settings(const overlay_state* self);
// The position the settings ask for (the defaults' 10, 10 when the profile has no overlay
// settings).
void overlay_stored_position(const overlay_state* self, int32_t* x, int32_t* y);
// The window takes clicks (it can be dragged) only when the settings unlock it.
bool overlay_is_unlocked(const overlay_state* self);

// Handles one message from the main program; returns the overlay_change bits for the window.
// A settings record that is not a valid current-format record is refused (logged).
uint32_t overlay_handle_ipc_message(overlay_state* self, const morvane_ipc_message_t* msg);

// The icon of the state, or OVERLAY_ICON_NONE when nothing is drawn (idle and the settings
// hide the overlay when inactive).
enum overlay_icon : int {
    OVERLAY_ICON_NONE = -1,
    OVERLAY_ICON_IDLE = 0,         // grey, resource 111
    OVERLAY_ICON_ACTIVE = 1,       // green, 112
    OVERLAY_ICON_MUTED = 2,        // red, 113
    OVERLAY_ICON_DELAY = 3,        // yellow, 114: release delay and tap activation window
    OVERLAY_ICON_TOGGLE_MUTE = 4,  // purple, 115: idle while a key group's toggle mute is on
    OVERLAY_ICON_COUNT = 5,
};
overlay_icon overlay_choose_icon(const overlay_state* self);

// The names of the key groups that are not INACTIVE, in the order chosen for them (their
// `order`, then their id, as the Overlay view lists them), joined by ", " (a group without a name shows its hotkey's text). Text that does not fit is
// cut; the buffer is always terminated. Returns the number of names written.
size_t overlay_held_ptt_names(const overlay_state* self, char* buffer, size_t size);

// The text beside the icon: "[INACTIVE] " while the microphone is inactive, the activation
// mode's name when the settings show it, and the held names when they show those. False (and
// an empty buffer) when there is no text.
constexpr size_t OVERLAY_TEXT_SIZE = 768;
bool overlay_compose_text(const overlay_state* self, char* buffer, size_t size);

// What a frame shows: the connection, the icon, the text and where the window is (a change of any
// of these is drawn in the loop turn that handled it; nothing else makes a frame).
struct overlay_view {
    uint8_t connected;
    overlay_icon icon;
    uint8_t has_text;
    char text[OVERLAY_TEXT_SIZE];
    uint8_t dragging;
    int32_t x, y;
};
void overlay_view_of(const overlay_state* self, overlay_view* out);
bool overlay_view_equal(const overlay_view& a, const overlay_view& b);

// Drag: a left button press at the cursor (screen coordinates) starts a drag when the window
// is unlocked; while dragging, a cursor move that puts the window elsewhere than where it is
// returns true (move the window to drag_pos); the release ends the drag and returns true when
// the window ended up away from the stored position, which then holds the new position (send
// the settings). A release without a drag does nothing.
void overlay_drag_begin(overlay_state* self, int32_t cursor_x, int32_t cursor_y);
bool overlay_drag_update(overlay_state* self, int32_t cursor_x, int32_t cursor_y);
bool overlay_drag_end(overlay_state* self);
