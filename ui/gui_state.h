// The settings window's state record, owned by the window thread and used only on it: the
// window, its GL context, the ImGui context, fonts and images; what main told the window (the
// settings copy, the engine's state, the update state); the frame layout's rows and notices,
// the modals, and the fields the views add.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <imgui.h>

#include "foundation/fps_limiter.h"
#include "proto/settings.pb.h"
#include "ui/gui_xinput.h"
#include "ui/render/imgui_gl.h"

struct SDL_Window;
struct morvane_settings;
struct gui_state;
struct plat_audio_watch;

// Views (gui_view).
enum : uint32_t {
    GUI_VIEW_overview = 0,
    GUI_VIEW_general = 1,
    GUI_VIEW_profiles = 2,
    GUI_VIEW_profile_settings = 3,
    GUI_VIEW_select_trigger = 4,
    GUI_VIEW_new_profile = 5,
    GUI_VIEW_audio = 6,
    GUI_VIEW_hotkeys = 7,
    GUI_VIEW_sound_effects = 8,
    GUI_VIEW_overlay = 9,
    GUI_VIEW_afk_auto_mute = 10,
    GUI_VIEW_mic_inactivity_alert = 11,
    GUI_VIEW_feedback = 12,
    GUI_VIEW_about = 14,
    GUI_VIEW_help = 15,
    GUI_VIEW_first_time_setup = 16,
};

// UI states (ui_state).
enum : uint32_t {
    GUI_UI_STATE_STARTING = 0,
    GUI_UI_STATE_UPDATE = 1,
    GUI_UI_STATE_NORMAL = 2,
};

// Images of the views, in this order (images[]).
enum : uint32_t {
    GUI_IMAGE_SEARCH = 0,
    GUI_IMAGE_ARROW_RIGHT,
    GUI_IMAGE_ARROW_LEFT,
    GUI_IMAGE_ARROW_UP,
    GUI_IMAGE_ARROW_DOWN,
    GUI_IMAGE_MOVE,
    GUI_IMAGE_DELETE,
    GUI_IMAGE_HELP,
    GUI_IMAGE_MOVE_DISABLED,
    GUI_IMAGE_DELETE_DISABLED,
    GUI_IMAGE_LINK_DISCORD,
    GUI_IMAGE_LINK_YOUTUBE,
    GUI_IMAGE_LINK_X,
    GUI_IMAGE_LINK_INSTAGRAM,
    GUI_IMAGE_LINK_GITHUB,
    GUI_IMAGE_COUNT,
};

// What the window's events reach beyond this module; a null entry does nothing.
struct gui_hooks {
    // A key or mouse button (virtual-key code) while a key binding is captured.
    void (*keybind_key)(gui_state* gui, uint16_t vk, bool down);
    // Escape leaving the Select Trigger view clears its selection.
    void (*select_trigger_clear)(gui_state* gui);
    // A capture endpoint came or went: rebuild the device list.
    void (*devices_changed)(gui_state* gui);
};

// A short notice of the frame layout, shown until its tick. Kind 0 red, 1 yellow, else white.
struct gui_notification {
    uint64_t kind;
    std::string text;
    uint64_t until_tick;
};

// The last update check result main reported (update_check_finished).
struct gui_update_result {
    bool is_newer;
    std::string version;  // empty: none
    std::string archive_url;
    std::string signature_url;
};

// A footer row of the frame layout: what it shows and, for a notice, which one.
enum gui_footer_kind : uint32_t {
    GUI_FOOTER_IPC_WARNING = 0,
    GUI_FOOTER_ADMIN = 1,
    GUI_FOOTER_FAKER_MISSING = 2,
    GUI_FOOTER_DORVIK_MISSING = 3,
    GUI_FOOTER_NOTIFICATION = 4,
    GUI_FOOTER_UPDATE_OFFER = 5,
};
struct gui_footer_row {
    gui_footer_kind kind;
    uint64_t user;  // the notice's index for a notice row, else 0
};

// One row of the capture-device list (entry 0 is "NONE").
struct gui_device_entry {
    std::string name;
    std::string uuid;
    int32_t index;
};

// Where a key-binding capture stores its chord: the Key by its profile and position, looked up
// again when the capture ends (a new settings copy may have replaced the one it began on); the
// Key found there must still be of the same variant and key group.
struct gui_keybind_target {
    bool valid;
    uint8_t profile_id[16];
    uint64_t key_index;
    uint32_t variant;
    uint64_t key_group_id;  // variants 11 to 14
    uint32_t kind;
};

// The last value of a joystick's hat during a capture.
struct gui_keybind_joy_hat {
    morvane_joy_id_t joystick;
    uint32_t last_value;
};

// The sound-configuration modal: open while `open`; the sound is found again by its profile and
// slot every frame, so a profile switch or a new settings copy can never leave it pointing into
// a replaced record.
struct gui_sound_modal {
    bool open;
    uint8_t profile_id[16];
    uint32_t slot;
    bool has_builtin;
    std::string label;
    uint64_t open_tick;
};

// The profile views' state. What they show is held by the profile's id and the trigger's index
// and found again every frame, so that a new settings copy (which may remove or reorder profiles
// and triggers) never leaves them pointing into a replaced record.
struct gui_profile_views {
    uint8_t profile_edit_id[16];  // the profile that Profile settings and Select Trigger show
    uint64_t profile_edit_index;  // where it was found this frame
    char profile_name_text[512];
    std::vector<std::array<char, 1024>> trigger_texts;  // one per trigger of the edited profile
    bool has_selected_trigger;    // Select Trigger fills this trigger of the edited profile
    uint64_t selected_trigger;
    char new_profile_name_text[512];
    int32_t profile_is_adding_base_index;
    bool profile_drag_active;
    uint64_t profile_drag_from_row;
    uint64_t profile_drag_to_row;
    uint8_t profile_drag_id[16];  // the dragged profile; the drag ends when it leaves its row
    std::string ipc_addr_error;   // why the last IPC address was not stored, "" when it was
};

// The Audio view's drags: the value changes in the window's copy while the pointer moves and
// goes to main once, on release.
struct gui_audio_view_state {
    bool threshold_marker_dragging;
    bool deact_marker_dragging;
    bool drag_changed;  // the dragged value moved since the drag began
};

// The command-line options the window follows, read once at its start.
struct gui_options {
    bool minimized;
    bool no_tray;
    bool force_update;
    bool sfx_volume_in_db;
    bool is_admin;
    bool bind_xinput;
    bool debug_ipc;
};

struct gui_state {
    ImGuiContext* imgui_ctx;  // null while the GL context is down
    SDL_Window* window;
    struct _XDisplay* x_display;  // SDL's connection to the X server (watched: a loss ends the program in order)
    void* gl_context;  // SDL_GLContext
    bool is_gl_initialized;
    bool gl_was_set_up;  // OpenGL worked once: a later failure is a lost context, rebuilt later
    uint32_t width, height;  // drawable size, set by every resize
    ImFont* font_16;         // the default font
    ImFont* font_32;         // view titles
    ImFont* font_24;
    imgui_gl_image images[GUI_IMAGE_COUNT];
    ImGuiStyle default_style;  // the style after the start-up changes; views restore it
    void* taskbar_list;        // no taskbar badges on this desktop: always null
    bool is_window_active;
    bool is_keybind_active;
    bool has_tray;        // a tray icon exists (not with "--no-tray")
    bool hidden_to_tray;  // minimising hid the window: only the tray icon brings it back
    bool quit_requested;  // the window was closed; the frame loop asks main to quit
    uint32_t ui_state;
    uint32_t gui_view;
    morvane_settings_t* settings;  // the window's own settings copy, or null
    uint64_t frame_tick_ms;     // tick of the previous frame (time step)
    plat_audio_watch* audio_watch;
    gui_hooks hooks;

    // The window thread.
    gui_options options;
    void* zmq_ctx;
    void* zmq_internal_ipc_socket;  // PAIR connected to "inproc://internal-ipc"
    bool has_settings;
    fps_limiter fps;
    // Frames are drawn only when something may have changed (gui_redraw_due): these many more
    // frames, and when the last one was drawn.
    uint32_t frames_pending = 4;
    uint64_t last_drawn_ms;
    int64_t drawn_level_step;      // gui_level_step of the level last drawn
    uint64_t device_changes_seen;  // the device list's change count last read
    bool is_running;
    uint64_t now;
    bool server_hello_received;
    bool is_first_start;
    bool is_text_edit_active;
    ImVec4 window_bounds;  // client area: x, y, w, h

    // What main reported.
    std::vector<gui_device_entry> devices;
    bool current_device_exists;
    int device_index;
    uint32_t aggregate_state;
    std::vector<uint32_t> key_group_states;  // one per key group of the current profile
    std::vector<uint8_t> toggle_mute_states;
    std::vector<uint64_t> key_group_state_change_ticks;
    double current_value;
    bool is_muted;
    bool is_muted_received;  // main has told its mute state (part of its full state)
    bool is_dorvik_connected;
    bool is_faker_input_available;
    bool has_update_check_result;
    gui_update_result update_check_result;
    std::string updater_text;
    uint32_t updater_percent;
    uint32_t updater_state;
    uint64_t update_success_tick;
    char ipc_addr_text[128];

    // State icons: the state shown (GUI_STATE_ICON_none before the first frame), and the PNG
    // bytes of the ten icons (resources 101 to 110), kept for the tray.
    uint32_t state_icon;
    std::vector<uint8_t> icon_png[10];
    int taskbar_badge;  // no taskbar badges on this desktop: the badge is only kept and logged

    // Frame layout.
    std::vector<gui_notification> notifications;
    std::vector<gui_footer_row> footer_rows;
    ImVec4 top_bar_rect, body_rect, footer_rect;  // x, y, w, h
    bool top_bar_keys_clamped;  // logged once while the profile has too many keys to show

    // Modals and key binding.
    morvane_hotkey_t keybind_hotkey;
    gui_keybind_target keybind_target;
    uint64_t keybind_end_tick;
    std::vector<gui_keybind_joy_hat> keybind_joy_hats;
    gui_xinput_poller keybind_pads;  // controller keys with "--bind-xinput"
    bool show_profile_delete_confirmation;
    int32_t show_profile_delete_confirmation_index;
    bool profile_delete_pending;
    uint64_t profile_delete_index;
    gui_sound_modal sound_modal;

    // Views.
    gui_profile_views profile_views;
    gui_audio_view_state audio_view;

    // Hotkeys view: a binding button under the pointer in this frame and the last, and the key
    // group of a hovered push-to-talk binding button.
    bool keybind_button_hovered;
    bool keybind_button_hovered_prev;
    bool hovered_key_group_valid;
    uint64_t hovered_key_group_id;

    // First-time setup.
    uint32_t first_time_setup_step;
    bool default_device_selected;
    uint32_t first_time_setup_return_view;
    uint32_t first_time_setup_choice;  // the way chosen in step 1 (gui_fts_choices)

    // Overlay view: a row of the push-to-talk key list being dragged.
    std::vector<std::array<char, 256>> overlay_name_texts;  // the display-name boxes, one per row
    bool overlay_key_drag_active;
    uint64_t overlay_key_drag_from_row;
    uint64_t overlay_key_drag_to_row;

    // Feedback view: the two boxes' texts, the state of the last send (GUI_FEEDBACK_*) and the
    // error it shows.
    std::string feedback_email;
    std::string feedback_message;
    uint32_t feedback_state;
    std::string feedback_error;
};
