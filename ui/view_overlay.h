// The Overlay view of the settings window: whether the overlay program runs for the current
// profile, what it shows, its position, and the order and display names of the push-to-talk
// keys (rows dragged into a new order). The rules it follows need no display and are here too.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "proto/settings.pb.h"
#include "ui/gui_state.h"

// Draws the view into the current pane (window thread).
void gui_render_overlay_view(gui_state* gui);

// ---- Rules --------------------------------------------------------------------------------------

// A row drag of the key list: from a frame in which the left button is held with the pointer in a
// row to the first frame that finds the button up.
struct gui_row_drag {
    bool active;
    uint64_t from, to;
};

// One row's first cell in a frame, in drawing order (row 0 first): updates the drag and tells
// whether the cell shows the "MV" button (else the move image). *commit becomes true on the frame
// a drag ends between two different rows: the order shown then is to be stored and sent.
bool gui_row_drag_cell(gui_row_drag* drag, uint64_t row, bool pointer_in_row, bool button_down, bool* commit);

// The item each row shows: the list's order, except while a drag runs between two different
// rows, where the dragged item shows at the row under the pointer and those between shift by one.
std::vector<size_t> gui_row_drag_order(size_t count, const gui_row_drag& drag);

// Sets each push-to-talk group's `order` to the row it is shown on. `sorted` is the groups in
// their stored order (morvane_key_groups_sorted), `rows` what gui_row_drag_order gave.
void gui_overlay_apply_order(const std::vector<morvane_key_t*>& sorted, const std::vector<size_t>& rows);

// "Reset Position": the position of the built-in defaults; the overlay record becomes present.
void gui_overlay_reset_position(morvane_profile_settings_t* ps);

// A text (a display name, a formatted line) into a buffer of `size` bytes: cut before the first
// UTF-8 character that would not fit whole; always terminated.
void gui_text_to_box(char* box, size_t size, const char* name);
