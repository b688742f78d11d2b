// Widgets every view of the main window uses: titles, wrapped and coloured texts, gaps, the help
// mark with its texts, text boxes that commit on Enter or when they lose the focus, and combo
// boxes whose list reaches down to the pane's bottom.
#pragma once
#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

#include "ui/gui_rules.h"
#include "ui/gui_state.h"

inline constexpr gui_rgba GUI_HELP_TEXT = {189, 223, 237, 255};

// The view's title in the large font, word-wrapped.
void gui_view_title(gui_state* gui, const char* text);
// A title row of a sub-view: "<" and the title in the large font; true when "<" was clicked.
bool gui_back_title(gui_state* gui, const char* text);
void gui_wrapped_text(const char* text);
void gui_wrapped_text(const char* text, gui_rgba colour);
// An empty row as high as the window's vertical padding.
void gui_gap(void);

// The 17 x 17 help mark on the current row; true while the pointer rests on it (no popup open
// and the mark not disabled). The caller then shows the texts after the row.
bool gui_render_help_mark(gui_state* gui, const char* id);
void gui_render_help_texts(std::initializer_list<int> text_keys);

// A single-line text box over buf[size] (width -1 fills the row). True on the frame its edit is
// committed: Enter (which also gives up the focus) or the loss of the focus.
bool gui_text_box(const char* id, char* buf, size_t size, float width = -1);
// The same over a stored value: whenever the box is not being edited it shows `stored` (null
// reads as empty), so once an edit ends, committed, refused or given up with Escape (which
// commits nothing), the box shows what is stored.
bool gui_stored_text_box(const char* id, char* buf, size_t size, const char* stored, float width = -1);

// A combo box showing `preview`; its list (entries item_height high) reaches to the bottom of
// the pane. The chosen entry's index, or -1 when nothing was chosen this frame.
int gui_combo(const char* id, const char* preview, const std::vector<std::string>& items, int current,
              float item_height, float width = -1);
