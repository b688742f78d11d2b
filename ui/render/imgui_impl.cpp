/*
 * Queues SDL input as records and replays them into ImGui's IO at the start of each frame.
 * imgui_impl_handle_event and imgui_impl_handle_key turn SDL events and virtual keys into key,
 * character, button, scroll and motion records in the shared state s. imgui_impl_replay_events
 * consumes the queue from the front until a record would clash with what the frame already shows,
 * then leaves the rest for the next frame. Clashes are a key changing twice, a shortcut next to
 * typed characters, or button changes at different positions. The file also installs ImGui's IO
 * hooks (clipboard, key map) and measures the height of word-wrapped text.
 */
#include "ui/render/imgui_impl.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <imgui_internal.h>

#include "foundation/w_log.h"
#include "platform/sdl_keymap.h"

namespace {

// Virtual-key codes of the key table.
enum : uint32_t {
    VK_BACK = 0x08,
    VK_TAB = 0x09,
    VK_RETURN = 0x0D,
    VK_SHIFT = 0x10,
    VK_ESCAPE = 0x1B,
    VK_PRIOR = 0x21,
    VK_NEXT = 0x22,
    VK_END = 0x23,
    VK_HOME = 0x24,
    VK_LEFT = 0x25,
    VK_UP = 0x26,
    VK_RIGHT = 0x27,
    VK_DOWN = 0x28,
    VK_INSERT = 0x2D,
    VK_DELETE = 0x2E,
    VK_SEPARATOR = 0x6C,
    VK_LSHIFT = 0xA0,
    VK_RSHIFT = 0xA1,
};

// Where a queued key lands in ImGui's keyboard state: one of ImGui's named keys (or none),
// with or without Control. ImGui reads shortcuts as Control plus a key.
struct key_target {
    // A value of -1 sets no ImGui key; such a row can still raise Control through ctrl.
    int imgui_key;  // ImGuiKey_*, or -1
    bool ctrl;
};

// Indexed by IMGUI_IMPL_KEY_* value, so the rows must keep that enum's order. For example, the
// CTRL row only raises Control, while TEXT_START shows Control plus Home.
constexpr key_target k_key_targets[IMGUI_IMPL_KEY_MAX] = {
    /* NONE              */ {-1, false},
    /* SHIFT             */ {-1, false},
    /* CTRL              */ {-1, true},
    /* DEL               */ {ImGuiKey_Delete, false},
    /* ENTER             */ {ImGuiKey_Enter, false},
    /* TAB               */ {ImGuiKey_Tab, false},
    /* BACKSPACE         */ {ImGuiKey_Backspace, false},
    /* COPY              */ {ImGuiKey_C, true},
    /* CUT               */ {ImGuiKey_X, true},
    /* PASTE             */ {ImGuiKey_V, true},
    /* UP                */ {ImGuiKey_UpArrow, false},
    /* DOWN              */ {ImGuiKey_DownArrow, false},
    /* LEFT              */ {ImGuiKey_LeftArrow, false},
    /* RIGHT             */ {ImGuiKey_RightArrow, false},
    /* TEXT_INSERT_MODE  */ {-1, false},
    /* TEXT_REPLACE_MODE */ {-1, false},
    /* TEXT_RESET_MODE   */ {-1, false},
    /* TEXT_LINE_START   */ {ImGuiKey_Home, false},
    /* TEXT_LINE_END     */ {ImGuiKey_End, false},
    /* TEXT_START        */ {ImGuiKey_Home, true},
    /* TEXT_END          */ {ImGuiKey_End, true},
    /* TEXT_UNDO         */ {ImGuiKey_Z, true},
    /* TEXT_REDO         */ {ImGuiKey_Y, true},
    /* TEXT_SELECT_ALL   */ {ImGuiKey_A, true},
    /* TEXT_WORD_LEFT    */ {ImGuiKey_LeftArrow, true},
    /* TEXT_WORD_RIGHT   */ {ImGuiKey_RightArrow, true},
    /* SCROLL_START      */ {-1, false},  // ImGui's text start already scrolls the edit box
    /* SCROLL_END        */ {-1, false},
    /* SCROLL_DOWN       */ {ImGuiKey_PageDown, false},
    /* SCROLL_UP         */ {ImGuiKey_PageUp, false},
};

// ImGui's named keys sit at this offset in io.KeysDown.
constexpr int k_imgui_key_base = 256;

struct impl_state {
    std::vector<imgui_impl_event> queue;
    // Counts the CHAR records now in the queue and is kept below IMGUI_IMPL_MAX_QUEUED_CHARS.
    // Replay decrements it for each character it consumes.
    size_t queued_chars = 0;
    bool queued_down[IMGUI_IMPL_KEY_MAX] = {};  // state after the last queued record of each key
    bool key_down[IMGUI_IMPL_KEY_MAX] = {};     // state after the last replay
    bool mouse_down[3] = {};
    // Flips on each Insert release. At 0 the next release queues insert mode; at 1 it queues
    // replace mode.
    uint32_t insert_flag = 0;  // lives as long as the process
};

impl_state s;

// Mode keys are one-shot actions rather than held keys: they are never recorded as down, and
// replay applies them without tracking any state.
bool is_mode_key(uint32_t key) {
    return key == IMGUI_IMPL_KEY_TEXT_INSERT_MODE || key == IMGUI_IMPL_KEY_TEXT_REPLACE_MODE ||
           key == IMGUI_IMPL_KEY_TEXT_RESET_MODE;
}

void push(const imgui_impl_event& e) { s.queue.push_back(e); }

void release_if_down(uint32_t key) {
    // An up record is queued only when the last queued state of that key is down, so no release is
    // queued for a key that was never pressed.
    if (s.queued_down[key]) imgui_impl_push_key(key, false);
}

// Ctrl+letter shortcuts of the key table.
uint32_t ctrl_letter_key(uint32_t vk) {
    // Only these letters are shortcuts. Any other letter returns IMGUI_IMPL_KEY_NONE, and
    // imgui_impl_handle_key then reports it as not handled.
    switch (vk) {
        case 'A': return IMGUI_IMPL_KEY_TEXT_SELECT_ALL;
        case 'B': return IMGUI_IMPL_KEY_TEXT_LINE_START;
        case 'C': return IMGUI_IMPL_KEY_COPY;
        case 'E': return IMGUI_IMPL_KEY_TEXT_LINE_END;
        case 'R': return IMGUI_IMPL_KEY_TEXT_REDO;
        case 'V': return IMGUI_IMPL_KEY_PASTE;
        case 'X': return IMGUI_IMPL_KEY_CUT;
        case 'Z': return IMGUI_IMPL_KEY_TEXT_UNDO;
        default: return IMGUI_IMPL_KEY_NONE;
    }
}

// Next code point of UTF-8 text and its byte length; a byte that does not start a valid
// sequence reads as U+FFFD and advances one byte.
uint32_t utf8_next(const unsigned char* p, size_t avail, size_t* used) {
    *used = 1;
    unsigned c = p[0];
    if (c < 0x80) return c;
    // The lead byte gives the length. For example, 0xC3 gives 2, while a continuation byte such as
    // 0x80 in the lead position gives 0 and reads as U+FFFD. A sequence longer than the bytes left
    // also reads as U+FFFD.
    size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || n > avail) return 0xFFFD;
    // Keeps the payload bits of the lead byte: for n = 2, 0x7F >> 2 = 0x1F keeps five bits.
    uint32_t cp = c & (0x7F >> n);
    for (size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0xFFFD;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    static constexpr uint32_t min_for_len[5] = {0, 0, 0x80, 0x800, 0x10000};
    // Rejects overlong forms (C0 80 decodes to 0, below 0x80), values past U+10FFFF and
    // surrogates. *used stays 1 on rejection, so decoding resumes at the next byte.
    if (cp < min_for_len[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
    *used = n;
    return cp;
}

// Calls fn with every UTF-16 unit of the text.
template <typename Fn>
void for_each_utf16_unit(const char* utf8, Fn fn) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(utf8);
    // The text must be NUL-terminated; its length comes from strlen.
    size_t left = strlen(utf8);
    while (left > 0) {
        size_t used;
        uint32_t cp = utf8_next(p, left, &used);
        p += used;
        left -= used;
        if (cp >= 0x10000) {
            // Above the BMP, the value splits into two units. U+1F600 minus 0x10000 is 0xF600,
            // giving 0xD800 + 0x3D = 0xD83D and then 0xDC00 + 0x200 = 0xDE00.
            cp -= 0x10000;
            // A false return from fn ends the walk at once.
            if (!fn(0xD800 + (cp >> 10)) || !fn(0xDC00 + (cp & 0x3FF))) return;
        } else if (!fn(cp)) {
            return;
        }
    }
}

bool push_char_bounded(uint32_t unit) {
    // When the character budget is spent, the unit is dropped and false tells the caller to stop.
    if (s.queued_chars >= IMGUI_IMPL_MAX_QUEUED_CHARS) return false;
    imgui_impl_event e{};
    e.type = IMGUI_IMPL_EVENT_CHAR;
    e.ch.character = unit;
    push(e);
    ++s.queued_chars;
    return true;
}

// Insert toggles the active edit box between inserting and overwriting; Escape leaves it,
// keeping its text.
void apply_mode_key(uint32_t key) {
    ImGuiContext* g = ImGui::GetCurrentContext();
    // Mode keys act only while the active widget is the edit box that InputTextState belongs to;
    // otherwise they are ignored.
    if (!g || g->ActiveId == 0 || g->ActiveId != g->InputTextState.ID) return;
    if (key == IMGUI_IMPL_KEY_TEXT_RESET_MODE) {
        ImGui::ClearActiveID();
    } else {
        // In stb_textedit, insert_mode 1 makes typing overwrite, so REPLACE_MODE sets 1 and
        // INSERT_MODE sets 0.
        g->InputTextState.Stb.insert_mode = key == IMGUI_IMPL_KEY_TEXT_REPLACE_MODE ? 1 : 0;
    }
}

// ImGui drops typed characters while Control is down (they read as shortcuts). A frame that
// takes characters therefore shows Control up: typed text never comes with Control, and the
// characters of a paste arrive while Control (of Ctrl+V) is still held.
void apply_keyboard_state(ImGuiIO& io, bool taking_chars) {
    // Every named key is cleared and then rebuilt from key_down, so a key stays down in ImGui only
    // while its replayed state is down.
    for (int k = 0; k < ImGuiKey_COUNT; ++k) io.KeysDown[k_imgui_key_base + k] = false;
    io.KeyCtrl = false;
    // Shift is passed through as it is; only Control is held back for frames that take characters.
    io.KeyShift = s.key_down[IMGUI_IMPL_KEY_SHIFT];
    for (uint32_t k = 1; k < IMGUI_IMPL_KEY_MAX; ++k) {
        if (!s.key_down[k]) continue;
        const key_target& t = k_key_targets[k];
        if (t.imgui_key >= 0) io.KeysDown[k_imgui_key_base + t.imgui_key] = true;
        if (t.ctrl && !taking_chars) io.KeyCtrl = true;
    }
}

// ImGui's buttons are left, right, middle.
constexpr int k_imgui_button[3] = {0, 2, 1};

// The returned empty string means ImGui pastes nothing itself. The clipboard text is queued
// instead as characters, and an empty clipboard queues nothing.
const char* paste_from_clipboard(void*) {
    char* text = SDL_GetClipboardText();
    if (text) {
        if (*text) imgui_impl_queue_paste(text);
        SDL_free(text);
    }
    return "";  // the characters arrive with the next frame's replay, as if typed
}

void copy_to_clipboard(void*, const char* text) { SDL_SetClipboardText(text); }

struct font_at_size {
    ImFont* font;
    float scale;
};

// Returns the bytes that ImGui's word wrap puts on one line at this scale, so the next line starts
// at the next visible text. A length of 0 returns 0, which ends a measurement.
size_t imgui_font_line_fit(void* ctx, const char* text, size_t length, float width) {
    if (length == 0) return 0;
    const font_at_size* f = static_cast<const font_at_size*>(ctx);
    const char* end = text + length;
    const char* eol = f->font->CalcWordWrapPositionA(f->scale, text, end, width);
    if (eol == text) {  // nothing fits: one character anyway, as ImGui draws it
        size_t used;
        utf8_next(reinterpret_cast<const unsigned char*>(text), length, &used);
        eol = text + used;
    }
    // ImGui's wrapping skips the blanks after a wrap and the line feed it stopped at.
    while (eol < end && (*eol == ' ' || *eol == '\t')) ++eol;
    if (eol < end && *eol == '\n') ++eol;
    return size_t(eol - text);
}

}  // namespace

void imgui_impl_push_key(uint32_t key, bool down) {
    imgui_impl_event e{};
    e.type = IMGUI_IMPL_EVENT_KEY;
    e.key.key = key;
    e.key.down = down ? 1 : 0;
    push(e);
    // Out-of-range keys are still queued but not tracked; replay skips them. Mode keys are
    // recorded as up because they are never held.
    if (key < IMGUI_IMPL_KEY_MAX) s.queued_down[key] = down && !is_mode_key(key);
}

void imgui_impl_push_button(uint32_t button, int32_t x, int32_t y, bool down) {
    imgui_impl_event e{};
    e.type = IMGUI_IMPL_EVENT_BUTTON;
    e.button.button = button;
    e.button.x = x;
    e.button.y = y;
    e.button.down = down ? 1 : 0;
    push(e);
}

void imgui_impl_push_scroll(float x, float y) {
    imgui_impl_event e{};
    e.type = IMGUI_IMPL_EVENT_SCROLL;
    e.scroll.x = x;
    e.scroll.y = y;
    push(e);
}

void imgui_impl_push_motion(int32_t x, int32_t y) {
    // Consecutive motions merge into one record holding the latest position. Three moves in a row
    // leave one record; a move after a click starts a new one.
    if (!s.queue.empty() && s.queue.back().type == IMGUI_IMPL_EVENT_MOTION) {
        s.queue.back().motion.x = x;
        s.queue.back().motion.y = y;
        return;
    }
    imgui_impl_event e{};
    e.type = IMGUI_IMPL_EVENT_MOTION;
    e.motion.x = x;
    e.motion.y = y;
    push(e);
}

void imgui_impl_push_char(uint32_t unit) { push_char_bounded(unit); }

void imgui_impl_queue_paste(const char* utf8) {
    uint32_t prev = 0;
    size_t queued = 0;
    bool cut = false;
    for_each_utf16_unit(utf8, [&](uint32_t unit) {
        // A bare line feed gets a carriage return before it, so "a\nb" queues a, \r, \n, b, while
        // "\r\n" passes unchanged. queued counts the source units only, not the added carriage
        // returns.
        if ((unit == '\n' && prev != '\r' && !push_char_bounded('\r')) || !push_char_bounded(unit)) {
            cut = true;
            return false;
        }
        prev = unit;
        ++queued;
        return true;
    });
    if (cut) {
        w_log_printf(W_LOG_POS_FMT "WARN: paste cut after %zu characters (input queue full)\n", W_LOG_POS, queued);
    }
}

// True means the key was consumed as an ImGui key. False lets the caller treat it some other way;
// for example, plain letters arrive later as text.
bool imgui_impl_handle_key(uint32_t vk, bool down, bool ctrl) {
    auto key = [down](uint32_t k) { imgui_impl_push_key(k, down); };
    switch (vk) {
        case VK_SHIFT:
        case VK_LSHIFT:
        case VK_RSHIFT: key(IMGUI_IMPL_KEY_SHIFT); return true;
        case VK_DELETE: key(IMGUI_IMPL_KEY_DEL); return true;
        case VK_RETURN:
        case VK_SEPARATOR: key(IMGUI_IMPL_KEY_ENTER); return true;
        case VK_TAB: key(IMGUI_IMPL_KEY_TAB); return true;
        case VK_BACK: key(IMGUI_IMPL_KEY_BACKSPACE); return true;
        // Escape becomes the reset mode key, which leaves the active edit box.
        case VK_ESCAPE: key(IMGUI_IMPL_KEY_TEXT_RESET_MODE); return true;
        case VK_PRIOR: key(IMGUI_IMPL_KEY_SCROLL_UP); return true;
        case VK_NEXT: key(IMGUI_IMPL_KEY_SCROLL_DOWN); return true;
        case VK_END:
            // End and Home queue both a text key and a scroll key. The scroll keys have no ImGui
            // key in the table, so only the text key reaches ImGui.
            key(IMGUI_IMPL_KEY_TEXT_END);
            key(IMGUI_IMPL_KEY_SCROLL_END);
            return true;
        case VK_HOME:
            key(IMGUI_IMPL_KEY_TEXT_START);
            key(IMGUI_IMPL_KEY_SCROLL_START);
            return true;
        case VK_UP: key(IMGUI_IMPL_KEY_UP); return true;
        case VK_DOWN: key(IMGUI_IMPL_KEY_DOWN); return true;
        case VK_LEFT:
        case VK_RIGHT: {
            bool left = vk == VK_LEFT;
            uint32_t plain = left ? IMGUI_IMPL_KEY_LEFT : IMGUI_IMPL_KEY_RIGHT;
            uint32_t word = left ? IMGUI_IMPL_KEY_TEXT_WORD_LEFT : IMGUI_IMPL_KEY_TEXT_WORD_RIGHT;
            if (down) {
                key(ctrl ? word : plain);
            } else {  // Control may have been let go first: release whichever is held
                release_if_down(word);
                release_if_down(plain);
            }
            return true;
        }
        case VK_INSERT:
            // Insert acts on release only, flipping insert_flag.
            if (down) return true;
            if (s.insert_flag == 0) {
                imgui_impl_push_key(IMGUI_IMPL_KEY_TEXT_INSERT_MODE, true);
                s.insert_flag = 1;
            } else {
                imgui_impl_push_key(IMGUI_IMPL_KEY_TEXT_REPLACE_MODE, true);
                s.insert_flag = 0;
            }
            return true;
        default: break;
    }
    uint32_t shortcut = ctrl_letter_key(vk);
    if (shortcut == IMGUI_IMPL_KEY_NONE) return false;
    if (down) {
        if (!ctrl) return false;  // the letter itself arrives as a character
        key(shortcut);
        return true;
    }
    release_if_down(shortcut);  // also when Control went up before the letter
    // A letter released while Control is held counts as consumed; otherwise its release is left to
    // the caller.
    return ctrl;
}

bool imgui_impl_handle_event(const SDL_Event* e) {
    switch (e->type) {
        case SDL_KEYDOWN:
        case SDL_KEYUP: {
            uint16_t vk = sdl_keymap_scancode_to_vk(e->key.keysym.scancode, nullptr);
            bool ctrl = (e->key.keysym.mod & KMOD_CTRL) != 0;
            // A scancode with no virtual key (0) is not handled.
            return vk != 0 && imgui_impl_handle_key(vk, e->type == SDL_KEYDOWN, ctrl);
        }
        case SDL_TEXTINPUT:
            for_each_utf16_unit(e->text.text, [](uint32_t unit) {
                // Units below 32 are dropped; Enter, Tab and Backspace reach ImGui as keys
                // instead.
                if (unit >= 32) push_char_bounded(unit);
                return true;
            });
            return true;
        case SDL_MOUSEMOTION:
            imgui_impl_push_motion(e->motion.x, e->motion.y);
            return true;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP: {
            uint32_t button;
            switch (e->button.button) {
                case SDL_BUTTON_LEFT: button = IMGUI_IMPL_BUTTON_LEFT; break;
                case SDL_BUTTON_MIDDLE: button = IMGUI_IMPL_BUTTON_MIDDLE; break;
                case SDL_BUTTON_RIGHT: button = IMGUI_IMPL_BUTTON_RIGHT; break;
                default: return false;
            }
            bool down = e->type == SDL_MOUSEBUTTONDOWN;
            imgui_impl_push_button(button, e->button.x, e->button.y, down);
            SDL_CaptureMouse(down ? SDL_TRUE : SDL_FALSE);  // drags keep reporting outside the window
            return true;
        }
        case SDL_MOUSEWHEEL: {
            // A flipped wheel is negated so that positive y always means the same scroll
            // direction. Only vertical scrolling is passed on, so a purely horizontal wheel event
            // (y of 0) is not handled.
            int y = e->wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -e->wheel.y : e->wheel.y;
            if (y == 0) return false;
            imgui_impl_push_scroll(0.0f, float(y));
            return true;
        }
        default: return false;
    }
}

// Each record is consumed in order until one needs a frame of its own; i ends as the number
// consumed. For example, a key down and up in the same turn are split: the down shows this frame,
// and the up breaks the loop and waits, so ImGui sees every press for at least one frame.
void imgui_impl_replay_events(void) {
    ImGuiIO& io = ImGui::GetIO();
    bool key_changed[IMGUI_IMPL_KEY_MAX] = {};
    bool button_changed[3] = {};
    bool any_button_changed = false;
    bool chars_taken = false, shortcut_pressed = false;
    size_t i = 0;
    for (; i < s.queue.size(); ++i) {
        const imgui_impl_event& e = s.queue[i];
        if (e.type == IMGUI_IMPL_EVENT_KEY) {
            uint32_t k = e.key.key;
            bool down = e.key.down != 0;
            if (k == IMGUI_IMPL_KEY_NONE || k >= IMGUI_IMPL_KEY_MAX) continue;
            if (is_mode_key(k)) {
                if (down) apply_mode_key(k);
                continue;
            }
            // A record that matches the current state changes nothing and is consumed.
            if (s.key_down[k] == down) continue;
            if (key_changed[k]) break;
            bool shortcut = down && k_key_targets[k].ctrl;
            if (shortcut && chars_taken) break;  // its frame shows Control
            s.key_down[k] = down;
            key_changed[k] = true;
            shortcut_pressed = shortcut_pressed || shortcut;
        } else if (e.type == IMGUI_IMPL_EVENT_BUTTON) {
            uint32_t b = e.button.button;
            if (b > 2) continue;
            bool down = e.button.down != 0;
            ImVec2 pos(float(e.button.x), float(e.button.y));
            // A button change at a new position after another button has changed waits for the
            // next frame, so each click lands where it happened.
            if (any_button_changed && (pos.x != io.MousePos.x || pos.y != io.MousePos.y)) break;
            if (s.mouse_down[b] != down) {
                if (button_changed[b]) break;
                s.mouse_down[b] = down;
                button_changed[b] = true;
                any_button_changed = true;
            }
            io.MousePos = pos;
        } else if (e.type == IMGUI_IMPL_EVENT_SCROLL) {
            io.MouseWheelH += e.scroll.x;
            io.MouseWheel += e.scroll.y;
        } else if (e.type == IMGUI_IMPL_EVENT_MOTION) {
            // A move after a button change also waits, so the click is seen at its own position.
            if (any_button_changed) break;
            io.MousePos = ImVec2(float(e.motion.x), float(e.motion.y));
        } else if (e.type == IMGUI_IMPL_EVENT_CHAR) {
            if (shortcut_pressed) break;  // the characters wait for a frame without Control
            chars_taken = true;
            uint32_t unit = e.ch.character;
            // A unit that is not a character of its own (half of a surrogate pair) shows as U+FFFD.
            io.AddInputCharacter(unit >= 0xD800 && unit <= 0xDFFF ? 0xFFFD : unit);
            --s.queued_chars;
        }
    }
    // Only the consumed records are removed; the rest wait at the front of the queue for the next
    // frame.
    s.queue.erase(s.queue.begin(), s.queue.begin() + ptrdiff_t(i));
    apply_keyboard_state(io, chars_taken);
    // Internal button b writes ImGui's slot k_imgui_button[b]: 0 stays 0, 1 goes to 2 and 2 goes
    // to 1.
    for (int b = 0; b < 3; ++b) io.MouseDown[k_imgui_button[b]] = s.mouse_down[b];
}

// Also true while any key or button is held, since a held key still has a release to come.
bool imgui_impl_input_pending(void) {
    if (!s.queue.empty()) return true;
    for (bool down : s.key_down) {
        if (down) return true;
    }
    for (bool down : s.mouse_down) {
        if (down) return true;
    }
    return false;
}

void imgui_impl_free_events(void) {
    // Swapping with an empty vector frees the storage as well as the records.
    std::vector<imgui_impl_event>().swap(s.queue);
    s.queued_chars = 0;
}

size_t imgui_impl_queued(const imgui_impl_event** events) {
    if (events) *events = s.queue.data();
    return s.queue.size();
}

void imgui_impl_init_io(void) {
    ImGuiIO& io = ImGui::GetIO();
    // Null file names stop ImGui from reading or writing its settings and log files.
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    // Each named key k points at k_imgui_key_base + k in KeysDown, the slots that
    // apply_keyboard_state sets.
    for (int k = 0; k < ImGuiKey_COUNT; ++k) io.KeyMap[k] = k_imgui_key_base + k;
    io.SetClipboardTextFn = copy_to_clipboard;
    io.GetClipboardTextFn = paste_from_clipboard;
    io.ClipboardUserData = nullptr;
    io.BackendPlatformName = "morvane_imgui_impl";
}

void imgui_impl_spacer(float height) {
    // Vertical item spacing is zeroed so the dummy adds exactly height.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0.0f));
    ImGui::Dummy(ImVec2(0.0f, height));
    ImGui::PopStyleVar();
}

float imgui_impl_wrapped_height(imgui_impl_line_fit_fn fit, void* ctx, float width, const char* text, size_t length,
                                ImVec2 padding, float font_height) {
    // The width minus both horizontal paddings, floored at zero: a width of 10 with padding 8
    // gives max(10, 16) - 16 = 0.
    float available = std::max(width, 2.0f * padding.x) - 2.0f * padding.x;
    float height = padding.y;
    size_t offset = 0;
    // Each fitted line adds two vertical paddings plus the font height on top of the first
    // padding.y, and 1 is added at the end. Two lines with padding 3 and font 13 give 3 + 2 * (6 +
    // 13) + 1 = 42. The line count is capped at IMGUI_IMPL_WRAP_MAX_LINES.
    for (int line = 0; line < IMGUI_IMPL_WRAP_MAX_LINES; ++line) {
        size_t n = offset < length ? fit(ctx, text + offset, length - offset, available) : 0;
        // The text ran out, or the fit returned 0: the height so far is final.
        if (n == 0) return height + 1.0f;
        offset += n;
        height += 2.0f * padding.y + font_height;
    }
    if (offset < length) {
        w_log_printf(W_LOG_POS_FMT "WARN: wrapped text longer than %d lines, height capped (%zu of %zu bytes)\n",
                     W_LOG_POS, IMGUI_IMPL_WRAP_MAX_LINES, offset, length);
    }
    return height + 1.0f;
}

float imgui_impl_wrapped_text_height(float width, const char* text, size_t length) {
    ImFont* font = ImGui::GetFont();
    // The scale is the current font size relative to the font's base size, so wrapping matches the
    // size the text is drawn at.
    font_at_size f{font, ImGui::GetFontSize() / font->FontSize};
    return imgui_impl_wrapped_height(imgui_font_line_fit, &f, width, text, length, ImGui::GetStyle().FramePadding,
                                     ImGui::GetFontSize());
}
