/*
 * Turns game-controller button readings into pad-key up and down keystrokes for a key-binding
 * capture. pad_keys lists once the pad keys that have a button bit, read_all reads every
 * controller slot, and gui_xinput_poll compares each slot's new reading with the one stored in the
 * poller, emitting keystrokes through gui_xinput_keystrokes before storing the new one.
 * gui_xinput_start must run first: it brings the subsystem up once and takes the baseline reading.
 * gui_xinput_deinit stops reading and lets the subsystem go.
 */
#include "ui/gui_xinput.h"

#include "foundation/w_log.h"
#include "foundation/xinput_keys.h"

namespace {

// The pad keys that have a button bit, in code order.
struct pad_key {
    uint32_t vk;
    uint16_t mask;
};
const std::vector<pad_key>& pad_keys() {
    // Built on the first call and kept; keys whose mask is XINPUT_KEYS_NO_MASK are left out, so
    // they never yield a keystroke.
    static const std::vector<pad_key> keys = [] {
        std::vector<pad_key> out;
        for (uint32_t vk = XINPUT_KEYS_FIRST; vk <= XINPUT_KEYS_LAST; ++vk) {
            uint32_t mask = xinput_keys_vk_to_button_mask(vk);
            if (mask != XINPUT_KEYS_NO_MASK) out.push_back({vk, uint16_t(mask)});
        }
        return out;
    }();
    return keys;
}

void read_all(bool present[GAMEPAD_USER_COUNT], uint16_t buttons[GAMEPAD_USER_COUNT]) {
    for (uint32_t u = 0; u < GAMEPAD_USER_COUNT; ++u) present[u] = gamepad_get_buttons(u, &buttons[u]);
}

}  // namespace

void gui_xinput_keystrokes(uint16_t before, uint16_t after, std::vector<xinput_message>* out) {
    for (const pad_key& k : pad_keys()) {
        // Releases are emitted before presses: before = A's bit, after = B's bit gives up A, then
        // down B.
        if ((before & k.mask) && !(after & k.mask)) out->push_back({XINPUT_MESSAGE_up, k.vk});
    }
    for (const pad_key& k : pad_keys()) {
        if (!(before & k.mask) && (after & k.mask)) out->push_back({XINPUT_MESSAGE_down, k.vk});
    }
}

void gui_xinput_start(gui_xinput_poller* p) {
    if (!p->subsystem_up) {
        p->subsystem_up = gamepad_init();
        if (!p->subsystem_up) w_log_printf(W_LOG_POS_FMT "ERR: game controllers cannot be read\n", W_LOG_POS);
    }
    if (!p->running) w_log_printf(W_LOG_POS_FMT "started\n", W_LOG_POS);
    p->running = true;
    // This reading becomes the baseline, so buttons already held compare equal on the next poll
    // and give nothing.
    read_all(p->present, p->buttons);
}

void gui_xinput_poll(gui_xinput_poller* p, std::vector<xinput_message>* out) {
    if (!p->running) return;
    bool present[GAMEPAD_USER_COUNT];
    uint16_t buttons[GAMEPAD_USER_COUNT];
    read_all(present, buttons);
    for (uint32_t u = 0; u < GAMEPAD_USER_COUNT; ++u) {
        // A controller that went away has released its buttons.
        uint16_t before = p->present[u] ? p->buttons[u] : 0;
        uint16_t after = present[u] ? buttons[u] : 0;
        gui_xinput_keystrokes(before, after, out);
        p->present[u] = present[u];
        // An absent slot is stored as all buttons up, so a controller that comes back with buttons
        // held reports them as presses.
        p->buttons[u] = after;
    }
}

void gui_xinput_stop(gui_xinput_poller* p) {
    if (p->running) w_log_printf(W_LOG_POS_FMT "exit: received XINPUT_MESSAGE_terminate\n", W_LOG_POS);
    p->running = false;
}

void gui_xinput_deinit(gui_xinput_poller* p) {
    gui_xinput_stop(p);
    // gamepad_deinit runs only when gamepad_init succeeded, and clearing the flag keeps a second
    // deinit from calling it again.
    if (p->subsystem_up) gamepad_deinit();
    p->subsystem_up = false;
}
