// Modal message boxes for fatal errors and warnings.
#pragma once

enum platform_message_box_kind {
    PLATFORM_MESSAGE_BOX_ERROR,
    PLATFORM_MESSAGE_BOX_WARNING,
    PLATFORM_MESSAGE_BOX_INFORMATION,
};

// Shows a box with one OK button and waits for it to be closed. Where no one could answer it
// (no DISPLAY; the environment variable CI or MORVANE_NO_MESSAGE_BOX set, as under tests) or
// when the box cannot be shown, writes "<title>: <text>" to standard error instead and
// returns at once. Returns true when the box was shown on the screen.
bool platform_message_box(const char* title, const char* text, platform_message_box_kind kind);

// Whether platform_message_box would show a box (false: it writes to standard error).
bool platform_message_box_available(void);
