// The settings window's state record, owned by the window thread and used only on it. This
// holds the window, its GL context, the ImGui context, fonts, images and the few fields the
// window's event handling reads and changes; the thread and the views add theirs.
#pragma once
#include <cstdint>

#include <imgui.h>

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

struct gui_state {
    ImGuiContext* imgui_ctx;  // null while the GL context is down
    SDL_Window* window;
    void* gl_context;  // SDL_GLContext
    bool is_gl_initialized;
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
    bool quit_requested;  // the window was closed; the frame loop asks main to quit
    uint32_t ui_state;
    uint32_t gui_view;
    const morvane_settings* settings;  // the window's settings copy (minimize_to_tray), or null
    uint64_t frame_tick_ms;     // tick of the previous frame (time step)
    plat_audio_watch* audio_watch;
    gui_hooks hooks;
};
