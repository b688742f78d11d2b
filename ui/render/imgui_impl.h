// The input side of the immediate-mode UI, shared by the settings window and the overlay:
// window events are not fed into the ImGui context when they arrive but queued as plain
// records and replayed at the start of the next frame, before ImGui::NewFrame. Clipboard
// paste arrives as typed characters through the same queue. Also a few widget helpers.
//
// Everything here runs on the thread that owns the window and the ImGui context; the queue
// is not locked.
#pragma once
#include <cstddef>
#include <cstdint>

#include <imgui.h>

union SDL_Event;

enum imgui_impl_event_type : uint32_t {
    IMGUI_IMPL_EVENT_KEY = 0,
    IMGUI_IMPL_EVENT_BUTTON = 1,
    IMGUI_IMPL_EVENT_SCROLL = 2,
    IMGUI_IMPL_EVENT_MOTION = 3,
    IMGUI_IMPL_EVENT_CHAR = 4,
};

// Editing and navigation keys as the queue carries them. A key stands for what it does, not
// for a physical key: Ctrl+A queues IMGUI_IMPL_KEY_TEXT_SELECT_ALL.
enum imgui_impl_key : uint32_t {
    IMGUI_IMPL_KEY_NONE = 0,
    IMGUI_IMPL_KEY_SHIFT = 1,
    IMGUI_IMPL_KEY_CTRL = 2,
    IMGUI_IMPL_KEY_DEL = 3,
    IMGUI_IMPL_KEY_ENTER = 4,
    IMGUI_IMPL_KEY_TAB = 5,
    IMGUI_IMPL_KEY_BACKSPACE = 6,
    IMGUI_IMPL_KEY_COPY = 7,
    IMGUI_IMPL_KEY_CUT = 8,
    IMGUI_IMPL_KEY_PASTE = 9,
    IMGUI_IMPL_KEY_UP = 10,
    IMGUI_IMPL_KEY_DOWN = 11,
    IMGUI_IMPL_KEY_LEFT = 12,
    IMGUI_IMPL_KEY_RIGHT = 13,
    IMGUI_IMPL_KEY_TEXT_INSERT_MODE = 14,
    IMGUI_IMPL_KEY_TEXT_REPLACE_MODE = 15,
    IMGUI_IMPL_KEY_TEXT_RESET_MODE = 16,
    IMGUI_IMPL_KEY_TEXT_LINE_START = 17,
    IMGUI_IMPL_KEY_TEXT_LINE_END = 18,
    IMGUI_IMPL_KEY_TEXT_START = 19,
    IMGUI_IMPL_KEY_TEXT_END = 20,
    IMGUI_IMPL_KEY_TEXT_UNDO = 21,
    IMGUI_IMPL_KEY_TEXT_REDO = 22,
    IMGUI_IMPL_KEY_TEXT_SELECT_ALL = 23,
    IMGUI_IMPL_KEY_TEXT_WORD_LEFT = 24,
    IMGUI_IMPL_KEY_TEXT_WORD_RIGHT = 25,
    IMGUI_IMPL_KEY_SCROLL_START = 26,
    IMGUI_IMPL_KEY_SCROLL_END = 27,
    IMGUI_IMPL_KEY_SCROLL_DOWN = 28,
    IMGUI_IMPL_KEY_SCROLL_UP = 29,
    IMGUI_IMPL_KEY_MAX = 30,
};

enum imgui_impl_button : uint32_t {
    IMGUI_IMPL_BUTTON_LEFT = 0,
    IMGUI_IMPL_BUTTON_MIDDLE = 1,
    IMGUI_IMPL_BUTTON_RIGHT = 2,
};

// One queued input event: the type, then its payload (fields a type does not use are zero).
struct imgui_impl_event {
    uint32_t type;
    union {
        struct {
            uint32_t key;   // imgui_impl_key
            uint32_t down;  // 1 pressed, 0 released
        } key;
        struct {
            uint32_t button;  // imgui_impl_button
            int32_t x, y;     // client coordinates
            uint32_t down;
        } button;
        struct {
            float x, y;  // wheel notches
        } scroll;
        struct {
            int32_t x, y;
        } motion;
        struct {
            uint32_t character;  // a UTF-16 code unit
        } ch;
    };
};

// Character records the queue holds at most; typed or pasted characters past that are dropped
// (a huge clipboard text must not grow the queue without bound).
constexpr size_t IMGUI_IMPL_MAX_QUEUED_CHARS = 65536;

// Translates one SDL event of the window into queued records; true when it took the event.
// Keys go through imgui_impl_handle_key with the scancode read as a virtual-key code; text
// input as characters; mouse motion, the left, middle and right buttons and the vertical
// wheel as motion, button and scroll records. Other events are not taken.
bool imgui_impl_handle_event(const SDL_Event* event);

// The key table: a virtual-key code pressed or released, with Control held or not. True when
// the key was taken (records queued, or the Insert key's press).
bool imgui_impl_handle_key(uint32_t vk, bool down, bool ctrl);

// Applies every queued record to the current ImGui context in queue order and empties the
// queue, with one exception: a key or button that already changed during this replay, and a
// pointer motion after a button changed, wait for the next frame together with everything
// queued after them, so that a press and release between two frames both count and a click
// is seen where it happened. A frame that takes characters shows Control up (the characters of
// a paste arrive while Control is still held, and ImGui drops characters typed with Control); a
// Control shortcut pressed in the same replay waits for the next frame, or the characters do.
// Call between frames, before ImGui::NewFrame.
void imgui_impl_replay_events(void);

// Whether input waits in the queue for a later frame, or a key or button is held (ImGui repeats
// held keys and follows drags frame by frame).
bool imgui_impl_input_pending(void);

// Frees the queue (end of the window thread).
void imgui_impl_free_events(void);

void imgui_impl_push_key(uint32_t key, bool down);
void imgui_impl_push_button(uint32_t button, int32_t x, int32_t y, bool down);
void imgui_impl_push_scroll(float x, float y);
void imgui_impl_push_motion(int32_t x, int32_t y);  // replaces a motion record at the queue's end
void imgui_impl_push_char(uint32_t unit);

// Queues text as typed characters: each UTF-16 unit of the UTF-8 text (a byte sequence that is
// not UTF-8 gives U+FFFD); a line feed not preceded by a carriage return gets one first.
void imgui_impl_queue_paste(const char* utf8);

// The queue as it stands (for tests and diagnostics).
size_t imgui_impl_queued(const imgui_impl_event** events);

// Sets up the current context's IO for the queue: the key map, the clipboard handlers (copy
// puts UTF-8 text on the clipboard; paste queues the clipboard's text with
// imgui_impl_queue_paste and hands ImGui nothing to insert) and no ini or log file.
void imgui_impl_init_io(void);

// One empty row of the given height (no item spacing before the next row).
void imgui_impl_spacer(float height);

// Height of a word-wrapped text in the current font: padding.y, plus font height + 2 x
// padding.y per wrapped line, plus 1. A text of more than IMGUI_IMPL_WRAP_MAX_LINES lines is
// logged and its height capped there.
constexpr int IMGUI_IMPL_WRAP_MAX_LINES = 1234;
float imgui_impl_wrapped_text_height(float width, const char* text, size_t length);

// The same rule with the font given as a function: the number of bytes of text[0, length) that
// go on one line of the given width (0 only for an empty text).
typedef size_t (*imgui_impl_line_fit_fn)(void* ctx, const char* text, size_t length, float width);
float imgui_impl_wrapped_height(imgui_impl_line_fit_fn fit, void* ctx, float width, const char* text, size_t length,
                                ImVec2 padding, float font_height);
