// The Feedback, About and Help views of the settings window: the feedback form (sent by
// app/feedback_sender on a thread of its own, its outcome posted back to the window thread), the
// program's version with the project's links, and pointers to help. The rules they follow need
// no display and are here too.
#pragma once
#include <cstdint>
#include <string>

#include "ui/gui_rules.h"
#include "ui/gui_state.h"

// Draw the views into the current pane (window thread).
void gui_render_feedback_view(gui_state* gui);
void gui_render_about_view(gui_state* gui);
void gui_render_help_view(gui_state* gui);

// Goes to the Feedback view; a form whose feedback was sent starts empty again.
void gui_feedback_open(gui_state* gui);

// The window thread's end of the sender: set at the thread's start, removed at its end (no send
// outcome reaches the window after that).
void gui_feedback_attach(void);
void gui_feedback_detach(void);

// ---- Rules --------------------------------------------------------------------------------------

enum : uint32_t {
    GUI_FEEDBACK_IDLE = 0,
    GUI_FEEDBACK_SENDING = 1,
    GUI_FEEDBACK_SENT = 2,
    GUI_FEEDBACK_ERROR = 3,
};

// "Send" pressed: an empty message is an error at once; otherwise the state becomes "sending" and
// the sender starts with copies of the two texts.
void gui_feedback_send(gui_state* gui);
// The sender's outcome, on the window thread: null for sent, else the error text (taken over).
void gui_feedback_result(gui_state* gui, char* error);
// Who starts a sender (tests); null restores feedback_send_async.
void gui_feedback_set_starter(void (*start)(const std::string& email, const std::string& message));

// The status cell and whether "Send" is enabled.
struct gui_feedback_status {
    std::string text;
    gui_rgba colour;
    bool send_enabled;
};
gui_feedback_status gui_feedback_status_for(uint32_t state, const std::string& error);

// "Morvane <version>, released on <date>" with the short version ("6.0.1") and a date in the
// compiler's form ("Oct  5 2026").
std::string gui_about_text(const char* date);
