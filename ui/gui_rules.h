// The settings window's rules that need no display: which state icon shows, the two shared
// values, the UI state, the footer rows and the bands' heights, notices and their expiry, the
// update offer, the level line, the key-group state bars, page addresses, the modal that shows,
// the special keys of the key-binding modal, the volume slider, the restart countdown, the
// capture-device list and the sound slots of a profile. The drawing code only draws what these
// decide.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/level_display.h"
#include "proto/settings.pb.h"
#include "ui/gui_state.h"

struct devices_list_entry;

struct gui_rgba {
    uint8_t r, g, b, a;
    bool operator==(const gui_rgba&) const = default;
};

inline constexpr gui_rgba GUI_RED = {230, 88, 88, 255};
inline constexpr gui_rgba GUI_YELLOW = {220, 220, 88, 255};
inline constexpr gui_rgba GUI_WHITE = {255, 255, 255, 255};
inline constexpr gui_rgba GUI_GREEN = {50, 200, 50, 255};
inline constexpr gui_rgba GUI_AMBER = {200, 200, 35, 255};
inline constexpr gui_rgba GUI_MUTED_LINE = {115, 44, 44, 255};
// Progress bars of the start-up style, and so the inactive level.
inline constexpr gui_rgba GUI_PROGRESS_GREY = {100, 100, 100, 255};

// ---- State icons ------------------------------------------------------------------------------

enum gui_state_icon : uint32_t {
    GUI_STATE_ICON_muted = 0,
    GUI_STATE_ICON_toggle_mute = 1,
    GUI_STATE_ICON_inactive = 2,
    GUI_STATE_ICON_active = 3,
    GUI_STATE_ICON_release_delay = 4,
    GUI_STATE_ICON_none = 0xFFFFFFFF,  // nothing applied yet
};

// Icon resources (type "ICON").
enum : int {
    IDI_MAIN = 101,
    IDI_STATE_INACTIVE = 102,
    IDI_STATE_RELEASE_DELAY = 103,
    IDI_STATE_ACTIVE = 104,
    IDI_STATE_MUTED = 105,
    IDI_STATE_TOGGLE_MUTE = 106,
    IDI_BADGE_RELEASE_DELAY = 107,
    IDI_BADGE_ACTIVE = 108,
    IDI_BADGE_MUTED = 109,
    IDI_BADGE_TOGGLE_MUTE = 110,
};

// Muted wins; then the combined state: release delay or tap window, active, and for inactive
// the toggle mute of any key group; an unknown state reads as inactive.
gui_state_icon gui_state_icon_for(bool is_muted, uint32_t aggregate_state, const std::vector<uint8_t>& toggle_mute);

struct gui_state_icon_info {
    int icon;   // window and tray icon
    int badge;  // taskbar badge, 0 for none
    const char* description;
};
// The icons of a state (a value outside the five reads as inactive).
const gui_state_icon_info& gui_state_icon_info_of(uint32_t icon);

// ---- UI state and shared values ---------------------------------------------------------------

// Boot screen until the first server_hello; then the update window while an update runs or
// has ended, else the normal screen.
uint32_t gui_ui_state_for(bool server_hello_received, uint32_t updater_state);

struct gui_gate_inputs {
    uint32_t ui_state;
    bool keybind_active;
    bool sound_modal_open;
    bool window_active;
    bool text_edit_active;
    uint32_t gui_view;
    bool auto_profile_switch;  // the settings' switch
};
// The engine may run: normal screen, no key capture, no sound modal, and no edit box holding
// the keyboard of the active window.
bool gui_app_enabled_for(const gui_gate_inputs& in);
// Automatic profile switching may run: not in the first-time setup, normal screen, no capture,
// no sound modal, the window not active, and the setting on.
bool gui_auto_switch_allowed_for(const gui_gate_inputs& in);

// ---- Frame layout -------------------------------------------------------------------------------

inline constexpr size_t GUI_MAX_FOOTER_ROWS = 99;
inline constexpr size_t GUI_MAX_TOP_BAR_KEYS = 100;
inline constexpr float GUI_FOOTER_ROW_SPACING = 1.0f;
inline constexpr float GUI_TOP_BAR_ROW_HEIGHT = 20.0f;

struct gui_footer_inputs {
    bool ipc_server_running;
    uint32_t gui_view;
    bool admin_row;  // gui_admin_row_shown
    uint32_t input_method;  // of the current profile, as stored
    bool faker_input_available;
    bool dorvik_connected;
    size_t notification_count;  // notices still due
    bool update_offer;          // gui_update_offer_shown
};
// The footer rows in their order: IPC warning, administrator, FakerInput missing, Dorvik missing,
// one per notice, update offer. At most GUI_MAX_FOOTER_ROWS: the rows past it are left out with
// a log line.
void gui_footer_rows_build(const gui_footer_inputs& in, std::vector<gui_footer_row>* out);

// The administrator row: not in the first-time setup, not when the program runs as root, and only
// when the device the current profile's output route needs was refused for lack of rights.
bool gui_admin_row_shown(uint32_t gui_view, bool is_admin, bool route_device_refused);

// Heights of the bands: the top bar holds one 20-pixel row in the window padding; the footer
// holds each row's content in the group padding, 1 pixel between rows, rounded up (0 without
// rows); the body takes the rest.
float gui_top_bar_height(float window_padding_y);
float gui_footer_height(const std::vector<float>& row_heights, float group_padding_y);

// Notices whose until tick lies before `now` are removed.
void gui_notifications_expire(std::vector<gui_notification>* notifications, uint64_t now);
gui_rgba gui_notification_colour(uint64_t kind);

// The update offer shows after server_hello when a result is held, updates are enabled in the
// settings, the result is newer (or "--force-update") and it names a version and an archive.
bool gui_update_offer_shown(bool server_hello_received, const gui_update_result* result, bool update_check,
                            bool force_update);

// The level line along the top bar's top edge: not drawn at -50 dB or below, nor in the first
// steps of the first-time setup; its width is (dB + 50) / 50 of the bar, never more than the bar.
inline constexpr float GUI_LEVEL_LINE_HEIGHT = 2.0f;
struct gui_level_line {
    bool draw;
    float width;
    gui_rgba colour;
};
bool gui_setup_hides_state(uint32_t gui_view, uint32_t first_time_setup_step);
gui_level_line gui_level_line_for(double current_value, bool is_muted, uint32_t aggregate_state, bool setup_hides,
                                  float bar_width, gui_rgba inactive_colour);
// Colour of the top bar's label.
gui_rgba gui_top_label_colour(bool is_muted, uint32_t aggregate_state, gui_rgba text_colour);
// "%s | %s | %s": profile name, the mode's short name, device name.
std::string gui_top_label(const char* profile_name, uint32_t activation_mode, const char* device_name);
// The bound push-to-talk keys the top bar shows, in profile order: at most GUI_MAX_TOP_BAR_KEYS
// (*left_out tells how many more there are).
std::vector<const morvane_key_t*> gui_top_bar_keys(const morvane_profile_settings_t* ps, size_t* left_out);
// Width of a key in the top bar: its text's width + 20, at least 25.
float gui_top_bar_key_width(float text_width);

// A key group's state bar: what to fill and over which fraction of its width.
struct gui_ptt_bar {
    bool draw;
    gui_rgba colour;
    float fraction;  // 0 to 1
};
gui_ptt_bar gui_ptt_state_bar_for(uint32_t state, bool toggle_mute, uint64_t now, uint64_t change_tick,
                                  uint32_t release_delay_ms, uint32_t activation_window_ms);

// A page address: the address, "?utm_source=<source>" when a source is given, then
// "<sep>cid=<ULID text>" when the client id holds 16 bytes (sep "&" after a source, else "?").
std::string gui_url_build(const char* address, const char* source, const uint8_t* client_id, size_t client_id_size);

// ---- Modals ------------------------------------------------------------------------------------

enum gui_modal : uint32_t {
    GUI_MODAL_NONE = 0,
    GUI_MODAL_KEYBIND = 1,
    GUI_MODAL_DELETE_PROFILE = 2,
    GUI_MODAL_SOUND = 3,
};
// First match: a capture runs (or ended less than 100 ms ago), the delete confirmation, the
// sound modal.
gui_modal gui_modal_choose(bool keybind_active, uint64_t now, uint64_t keybind_end_tick, bool delete_open,
                           bool sound_open);

// The special keys of the key-binding modal: item 1 to 12 are F13 to F24 (0x7C to 0x87); any
// other item is 0.
inline constexpr int GUI_SPECIAL_KEY_ITEMS = 13;
uint32_t gui_special_key_vk(int item);
// Adds a chosen special key to the chord unless it is there or the chord is full; true when the
// chord then holds it (the capture ends).
bool gui_keybind_take_special(morvane_hotkey_t* chord, uint32_t vk);

// The sound modal closes (Close or its close box) only more than 100 ms after it opened, so the
// click that opened it cannot close it again.
bool gui_sound_modal_may_close(uint64_t now, uint64_t open_tick);

// The volume slider: linear (volume x 1e6 of 1e6) or, in dB, (20 log10(volume) + 50) x 1e6 of
// 50e6, a volume at or below -50 dB (or 0) at the left end.
double gui_volume_slider_max(bool in_db);
double gui_volume_to_slider(double volume, bool in_db);
double gui_volume_from_slider(double value, bool in_db);

// The restart after a successful update: the countdown text shows while `now` is before the
// success tick + 5000; the restart is due from then on.
inline constexpr uint64_t GUI_RESTART_DELAY_MS = 5000;
bool gui_restart_due(uint64_t success_tick, uint64_t now);
// "Restarting in %0.f seconds..." with the seconds left, or "" when none is due to show.
std::string gui_restart_countdown_text(uint64_t success_tick, uint64_t now);

// ---- Drawing frames ------------------------------------------------------------------------------

// The window keeps the frame pacing as its highest rate but draws a frame only when something may
// have changed. Input, a message from main that changes what is shown and the window's own
// changes ask for GUI_FRAMES_AFTER_CHANGE frames (ImGui settles hover, popups and the views' own
// changes over the frames after an event).
inline constexpr uint32_t GUI_FRAMES_AFTER_CHANGE = 4;
// Views that show what the world does without telling the window (held keys) redraw at this
// interval; views with texts that count seconds (the idle times of the AFK and microphone
// inactivity views) at the longer one. Other views draw only on a change.
inline constexpr uint64_t GUI_LIVE_REDRAW_MS = 250;
inline constexpr uint64_t GUI_IDLE_REDRAW_MS = 1000;
// A level that moved is drawn at most this often (a meter looks smooth at 30 frames a second; a
// microphone's noise must not keep the window drawing at the pacing's rate); main sends the
// window no more levels than that.
inline constexpr uint64_t GUI_LEVEL_REDRAW_MS = LEVEL_DISPLAY_INTERVAL_MS;
// The level as the window shows it (foundation/level_display.h): decibels to one decimal, as a
// whole number of tenths; one value for no level at all.
int64_t gui_level_step(double current_value);

struct gui_redraw_inputs {
    uint64_t now;
    uint64_t last_drawn;      // 0 before the first frame
    uint32_t frames_pending;  // frames still asked for
    bool animating;           // something moves by itself: a state bar running down, a countdown,
                              // input still queued or held
    bool live_view;           // the view shows held keys or other state read every frame
    bool level_moved;         // the level shown differs from the one last drawn
    uint64_t wake_at;         // a change due at this tick (a notice's end, a modal's), 0 for none
    bool clock_view;          // the view shows texts that count seconds
};
bool gui_redraw_due(const gui_redraw_inputs& in);
// The first tick from which gui_redraw_due holds if nothing else changes (in.now when it holds
// now; UINT64_MAX when nothing but a change makes a frame): until then a shown window need not
// wake but for input or a message.
uint64_t gui_redraw_at(const gui_redraw_inputs& in);

// ---- Devices and sounds ------------------------------------------------------------------------

// The capture-device list for a profile's device: the server's list (null when it could not be
// read) as it is, plus the profile's device at the end when the server does not know it (an
// unplugged microphone still shows, and stays chosen). The device is found by id, else by name.
struct gui_device_choice {
    std::vector<gui_device_entry> entries;
    bool current_device_exists;  // found among the server's real devices
    int device_index;            // chosen row, 0 when none
};
gui_device_choice gui_devices_choose(const std::vector<devices_list_entry>* list, const char* device_name,
                                     const char* device_uuid);
// The id to ask main for: the chosen row's when it is a real, connected device, else null.
const char* gui_devices_selected_uuid(const gui_device_choice& choice);

// The sound of a slot (0 to 15) in profile settings, with its presence flag and whether the slot
// has a built-in sound; null for a slot outside.
morvane_sound_t* gui_profile_sound(morvane_profile_settings_t* ps, uint32_t slot, bool** has_flag,
                                   bool* has_builtin);

// Index of the profile with this id, -1 when none.
int64_t gui_profile_index(const morvane_settings_t* settings, const uint8_t id[16]);
