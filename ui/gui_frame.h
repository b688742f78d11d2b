// The settings window's frame layout: once per frame it draws the boot screen, the update
// window, or the normal screen (top bar with the level line and the push-to-talk state, the body
// with the sidebar and the view, the footer rows) and over it at most one modal.
#pragma once

#include "ui/gui_state.h"

// Group padding of the footer's rows (x, y).
inline constexpr float GUI_GROUP_PADDING = 4.0f;

// Draws the whole client area into the current ImGui frame (window thread, between
// gui_frame_begin and gui_frame_draw).
void gui_render_frame(gui_state* gui);

// The body: the sidebar and the current view inside gui->body_rect.
void gui_render_main_window(gui_state* gui);

// A key group's state bar over the rectangle (x, y, w, h) with an outline of the thickness when
// it exceeds 0.9; false when nothing was drawn.
bool gui_render_ptt_state_bar(gui_state* gui, const morvane_key_t* key, ImVec4 rect, float thickness);

// The delete confirmation still asks about a profile of the list; when the list shrank under it
// (a new settings copy) it is closed, deleting nothing.
bool gui_delete_confirmation_valid(gui_state* gui);

// The sound the open sound modal edits, found again by its profile and slot; null when the modal
// is closed or its profile is gone.
morvane_sound_t* gui_sound_modal_sound(gui_state* gui);

// Opens the sound modal for a slot of the current profile.
void gui_open_sound_modal(gui_state* gui, uint32_t slot, const char* label);
