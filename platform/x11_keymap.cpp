#include "platform/x11_keymap.h"
#include "platform/x11_setup.h"

#include <cstddef>

// Xlib last: it defines None, Bool, Status, True and False as macros.
#include <X11/XF86keysym.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace {

enum : uint8_t {
    KM_BOTH = 0,
    KM_REVERSE_ONLY = 1,  // keysym -> key code only (aliases of the same key)
};

struct keymap_entry {
    uint16_t vk;
    uint8_t extended;
    uint8_t flags;
    uint32_t keysym;
};

// Key code <-> keysym, US reading of the keys. For a keysym the first entry wins, so the
// left/right modifier codes come before the generic VK_SHIFT, VK_CONTROL and VK_MENU, as the
// system reports the sided codes for key events.
const keymap_entry k_entries[] = {
    {0xA0, 0, KM_BOTH, XK_Shift_L},
    {0xA1, 0, KM_BOTH, XK_Shift_R},
    {0xA2, 0, KM_BOTH, XK_Control_L},
    {0xA3, 1, KM_BOTH, XK_Control_R},
    {0xA4, 0, KM_BOTH, XK_Alt_L},
    {0xA5, 1, KM_BOTH, XK_Alt_R},
    {0xA4, 0, KM_REVERSE_ONLY, XK_Meta_L},
    {0xA5, 1, KM_REVERSE_ONLY, XK_Meta_R},
    {0xA5, 1, KM_REVERSE_ONLY, XK_ISO_Level3_Shift},
    {0x10, 0, KM_BOTH, XK_Shift_L},
    {0x11, 0, KM_BOTH, XK_Control_L},
    {0x11, 1, KM_BOTH, XK_Control_R},
    {0x12, 0, KM_BOTH, XK_Alt_L},
    {0x12, 1, KM_BOTH, XK_Alt_R},

    {0x03, 1, KM_BOTH, XK_Break},
    {0x08, 0, KM_BOTH, XK_BackSpace},
    {0x09, 0, KM_BOTH, XK_Tab},
    {0x09, 0, KM_REVERSE_ONLY, XK_ISO_Left_Tab},
    {0x0C, 0, KM_BOTH, XK_KP_Begin},
    {0x0C, 0, KM_REVERSE_ONLY, XK_Clear},
    {0x0D, 0, KM_BOTH, XK_Return},
    {0x0D, 1, KM_BOTH, XK_KP_Enter},
    {0x13, 0, KM_BOTH, XK_Pause},
    {0x14, 0, KM_BOTH, XK_Caps_Lock},
    {0x15, 0, KM_BOTH, XK_Hangul},
    {0x15, 0, KM_REVERSE_ONLY, XK_Kana_Lock},
    {0x15, 0, KM_REVERSE_ONLY, XK_Hiragana_Katakana},
    {0x17, 0, KM_BOTH, XK_Hangul_Jeonja},
    {0x19, 0, KM_BOTH, XK_Hangul_Hanja},
    {0x19, 0, KM_REVERSE_ONLY, XK_Kanji},
    {0x1B, 0, KM_BOTH, XK_Escape},
    {0x1C, 0, KM_BOTH, XK_Henkan_Mode},
    {0x1D, 0, KM_BOTH, XK_Muhenkan},
    {0x1F, 0, KM_BOTH, XK_Mode_switch},
    {0x20, 0, KM_BOTH, XK_space},

    // Navigation: the dedicated keys are extended, the keypad's (Num Lock off) are not.
    {0x21, 1, KM_BOTH, XK_Prior},
    {0x21, 0, KM_BOTH, XK_KP_Prior},
    {0x22, 1, KM_BOTH, XK_Next},
    {0x22, 0, KM_BOTH, XK_KP_Next},
    {0x23, 1, KM_BOTH, XK_End},
    {0x23, 0, KM_BOTH, XK_KP_End},
    {0x24, 1, KM_BOTH, XK_Home},
    {0x24, 0, KM_BOTH, XK_KP_Home},
    {0x25, 1, KM_BOTH, XK_Left},
    {0x25, 0, KM_BOTH, XK_KP_Left},
    {0x26, 1, KM_BOTH, XK_Up},
    {0x26, 0, KM_BOTH, XK_KP_Up},
    {0x27, 1, KM_BOTH, XK_Right},
    {0x27, 0, KM_BOTH, XK_KP_Right},
    {0x28, 1, KM_BOTH, XK_Down},
    {0x28, 0, KM_BOTH, XK_KP_Down},
    {0x2D, 1, KM_BOTH, XK_Insert},
    {0x2D, 0, KM_BOTH, XK_KP_Insert},
    {0x2E, 1, KM_BOTH, XK_Delete},
    {0x2E, 0, KM_BOTH, XK_KP_Delete},

    {0x29, 0, KM_BOTH, XK_Select},
    {0x2B, 0, KM_BOTH, XK_Execute},
    {0x2C, 1, KM_BOTH, XK_Print},
    {0x2C, 1, KM_REVERSE_ONLY, XK_Sys_Req},
    {0x2F, 0, KM_BOTH, XK_Help},

    {0x5B, 1, KM_BOTH, XK_Super_L},
    {0x5C, 1, KM_BOTH, XK_Super_R},
    {0x5D, 1, KM_BOTH, XK_Menu},
    {0x5F, 0, KM_BOTH, XF86XK_Sleep},

    {0x6A, 0, KM_BOTH, XK_KP_Multiply},
    {0x6B, 0, KM_BOTH, XK_KP_Add},
    {0x6C, 0, KM_BOTH, XK_KP_Separator},
    {0x6D, 0, KM_BOTH, XK_KP_Subtract},
    {0x6E, 0, KM_BOTH, XK_KP_Decimal},
    {0x6F, 1, KM_BOTH, XK_KP_Divide},

    {0x90, 1, KM_BOTH, XK_Num_Lock},
    {0x91, 0, KM_BOTH, XK_Scroll_Lock},

    {0xA6, 1, KM_BOTH, XF86XK_Back},
    {0xA7, 1, KM_BOTH, XF86XK_Forward},
    {0xA8, 1, KM_BOTH, XF86XK_Reload},
    {0xA8, 1, KM_REVERSE_ONLY, XF86XK_Refresh},
    {0xA9, 1, KM_BOTH, XF86XK_Stop},
    {0xAA, 1, KM_BOTH, XF86XK_Search},
    {0xAB, 1, KM_BOTH, XF86XK_Favorites},
    {0xAC, 1, KM_BOTH, XF86XK_HomePage},
    {0xAD, 1, KM_BOTH, XF86XK_AudioMute},
    {0xAE, 1, KM_BOTH, XF86XK_AudioLowerVolume},
    {0xAF, 1, KM_BOTH, XF86XK_AudioRaiseVolume},
    {0xB0, 1, KM_BOTH, XF86XK_AudioNext},
    {0xB1, 1, KM_BOTH, XF86XK_AudioPrev},
    {0xB2, 1, KM_BOTH, XF86XK_AudioStop},
    {0xB3, 1, KM_BOTH, XF86XK_AudioPlay},
    {0xB3, 1, KM_REVERSE_ONLY, XF86XK_AudioPause},
    {0xB4, 1, KM_BOTH, XF86XK_Mail},
    {0xB5, 1, KM_BOTH, XF86XK_AudioMedia},
    {0xB6, 1, KM_BOTH, XF86XK_MyComputer},
    {0xB7, 1, KM_BOTH, XF86XK_Calculator},

    {0xBA, 0, KM_BOTH, XK_semicolon},
    {0xBB, 0, KM_BOTH, XK_equal},
    {0xBC, 0, KM_BOTH, XK_comma},
    {0xBD, 0, KM_BOTH, XK_minus},
    {0xBE, 0, KM_BOTH, XK_period},
    {0xBF, 0, KM_BOTH, XK_slash},
    {0xC0, 0, KM_BOTH, XK_grave},
    {0xDB, 0, KM_BOTH, XK_bracketleft},
    {0xDC, 0, KM_BOTH, XK_backslash},
    {0xDD, 0, KM_BOTH, XK_bracketright},
    {0xDE, 0, KM_BOTH, XK_apostrophe},
    {0xE2, 0, KM_BOTH, XK_less},
};

// Linux input event codes (X keycode = code + 8 on evdev servers) of keys that common keyboard
// maps give no keysym of their own.
struct evdev_entry {
    uint16_t vk;
    uint16_t code;
};
const evdev_entry k_evdev[] = {
    {0x7C, 183}, {0x7D, 184}, {0x7E, 185}, {0x7F, 186}, {0x80, 187}, {0x81, 188},  // F13-F18
    {0x82, 189}, {0x83, 190}, {0x84, 191}, {0x85, 192}, {0x86, 193}, {0x87, 194},  // F19-F24
    {0x5F, 142},  // sleep
    {0xA8, 173},  // browser refresh
    {0xA9, 128},  // browser stop
    {0xAA, 217},  // browser search
    {0xB5, 226},  // media select
    {0xB6, 157},  // launch app 1 (computer)
    {0xB7, 140},  // launch app 2 (calculator)
    {0xA5, 100},  // right Alt, which layouts with AltGr give only ISO_Level3_Shift
};
constexpr unsigned k_evdev_offset = 8;

// Mouse button key codes and the X pointer buttons they are.
struct button_entry {
    uint16_t vk;
    unsigned button;
};
const button_entry k_buttons[] = {
    {0x01, 1},  // left
    {0x02, 3},  // right
    {0x04, 2},  // middle
    {0x05, 8},  // back
    {0x06, 9},  // forward
};

bool is_evdev_extended(uint16_t vk) { return vk >= 0xA5 && vk <= 0xB7; }

// Key codes that follow a keysym range one to one.
bool range_vk_to_keysym(uint16_t vk, uint32_t* keysym) {
    if (vk >= '0' && vk <= '9') {
        *keysym = XK_0 + (vk - '0');
        return true;
    }
    if (vk >= 'A' && vk <= 'Z') {
        *keysym = XK_a + (vk - 'A');
        return true;
    }
    if (vk >= 0x60 && vk <= 0x69) {
        *keysym = XK_KP_0 + (vk - 0x60);
        return true;
    }
    if (vk >= 0x70 && vk <= 0x87) {
        *keysym = XK_F1 + (vk - 0x70);
        return true;
    }
    return false;
}

bool range_keysym_to_vk(uint32_t keysym, uint16_t* vk) {
    if (keysym >= XK_0 && keysym <= XK_9) {
        *vk = (uint16_t)('0' + (keysym - XK_0));
        return true;
    }
    if (keysym >= XK_a && keysym <= XK_z) {
        *vk = (uint16_t)('A' + (keysym - XK_a));
        return true;
    }
    if (keysym >= XK_A && keysym <= XK_Z) {
        *vk = (uint16_t)('A' + (keysym - XK_A));
        return true;
    }
    if (keysym >= XK_KP_0 && keysym <= XK_KP_9) {
        *vk = (uint16_t)(0x60 + (keysym - XK_KP_0));
        return true;
    }
    if (keysym >= XK_F1 && keysym <= XK_F24) {
        *vk = (uint16_t)(0x70 + (keysym - XK_F1));
        return true;
    }
    return false;
}

// The entry of (vk, extended); with `exact` false, any entry of vk.
const keymap_entry* find_entry(uint16_t vk, bool extended, bool exact) {
    for (const keymap_entry& e : k_entries) {
        if (e.flags & KM_REVERSE_ONLY) continue;
        if (e.vk != vk) continue;
        if (exact && (e.extended != 0) != extended) continue;
        return &e;
    }
    return nullptr;
}

// The keycode that carries a keysym, preferring unshifted positions (level 0 over level 1) and
// then the lowest keycode, like XKeysymToKeycode, but through Xkb's group 0.
// Each reading may load the map from the server, and so meet a lost connection: the next
// reading would then write its request through Xlib's null buffer.
bool find_keycode(Display* dpy, uint32_t keysym, unsigned* keycode) {
    int min_kc = 0, max_kc = 0;
    XDisplayKeycodes(dpy, &min_kc, &max_kc);
    for (unsigned level = 0; level < 4; level++) {
        for (int kc = min_kc; kc <= max_kc; kc++) {
            if (platform_x11_display_lost(dpy)) return false;
            if (XkbKeycodeToKeysym(dpy, (KeyCode)kc, 0, level) == keysym) {
                *keycode = (unsigned)kc;
                return true;
            }
        }
    }
    return false;
}

// The keypad's decimal key carries KP_Decimal only with Num Lock on; some maps also have a
// separate key with KP_Decimal unshifted. The keypad key is found by its Num Lock off keysym.
uint32_t lookup_keysym(uint32_t keysym) {
    if (keysym == XK_KP_Decimal) return XK_KP_Delete;
    return keysym;
}

}  // namespace

bool x11_keymap_has_evdev_keycodes(struct _XDisplay* dpy) {
    unsigned up = 0, esc = 0;
    return dpy && find_keycode(dpy, XK_Up, &up) && up == 111 && find_keycode(dpy, XK_Escape, &esc) && esc == 9;
}

bool x11_keymap_vk_to_keysym(uint16_t vk, bool extended, uint32_t* keysym) {
    if (range_vk_to_keysym(vk, keysym)) return true;
    const keymap_entry* e = find_entry(vk, extended, true);
    if (!e) e = find_entry(vk, extended, false);
    if (!e) return false;
    *keysym = e->keysym;
    return true;
}

bool x11_keymap_keysym_to_vk(uint32_t keysym, uint16_t* vk, bool* extended) {
    uint16_t code = 0;
    if (range_keysym_to_vk(keysym, &code)) {
        *vk = code;
        *extended = false;
        return true;
    }
    for (const keymap_entry& e : k_entries) {
        if (e.keysym == keysym) {
            *vk = e.vk;
            *extended = e.extended != 0;
            return true;
        }
    }
    return false;
}

bool x11_keymap_vk_to_keycode(struct _XDisplay* dpy, uint16_t vk, bool extended, unsigned* keycode) {
    if (!dpy || platform_x11_display_lost(dpy)) return false;
    uint32_t keysym = 0;
    if (range_vk_to_keysym(vk, &keysym)) {
        if (find_keycode(dpy, lookup_keysym(keysym), keycode)) return true;
    } else {
        const keymap_entry* first = find_entry(vk, extended, true);
        const keymap_entry* other = find_entry(vk, !extended, true);
        if (first && find_keycode(dpy, lookup_keysym(first->keysym), keycode)) return true;
        if (other && find_keycode(dpy, lookup_keysym(other->keysym), keycode)) return true;
        if (first && first->keysym != lookup_keysym(first->keysym) && find_keycode(dpy, first->keysym, keycode))
            return true;
    }
    if (vk == 0x6E && find_keycode(dpy, XK_KP_Decimal, keycode)) return true;
    for (const evdev_entry& e : k_evdev) {
        if (e.vk == vk && x11_keymap_has_evdev_keycodes(dpy)) {
            *keycode = e.code + k_evdev_offset;
            return true;
        }
    }
    return false;
}

bool x11_keymap_keycode_to_vk(struct _XDisplay* dpy, unsigned keycode, uint16_t* vk, bool* extended) {
    if (!dpy || keycode > 255 || platform_x11_display_lost(dpy)) return false;
    int min_kc = 0, max_kc = 0;
    XDisplayKeycodes(dpy, &min_kc, &max_kc);
    if ((int)keycode < min_kc || (int)keycode > max_kc) return false;

    // Keypad digit keys: the Num Lock on reading.
    uint32_t shifted = (uint32_t)XkbKeycodeToKeysym(dpy, (KeyCode)keycode, 0, 1);
    if (platform_x11_display_lost(dpy)) return false;
    if ((shifted >= XK_KP_0 && shifted <= XK_KP_9) || shifted == XK_KP_Decimal) {
        uint32_t plain = (uint32_t)XkbKeycodeToKeysym(dpy, (KeyCode)keycode, 0, 0);
        if (plain != XK_KP_Multiply && plain != XK_KP_Add && plain != XK_KP_Subtract && plain != XK_KP_Divide) {
            return x11_keymap_keysym_to_vk(shifted, vk, extended);
        }
    }
    for (unsigned level = 0; level < 2; level++) {
        if (platform_x11_display_lost(dpy)) return false;
        uint32_t keysym = (uint32_t)XkbKeycodeToKeysym(dpy, (KeyCode)keycode, 0, level);
        if (keysym && x11_keymap_keysym_to_vk(keysym, vk, extended)) return true;
    }
    if (keycode >= k_evdev_offset && x11_keymap_has_evdev_keycodes(dpy)) {
        for (const evdev_entry& e : k_evdev) {
            if (e.code + k_evdev_offset == keycode) {
                *vk = e.vk;
                *extended = is_evdev_extended(e.vk);
                return true;
            }
        }
    }
    return false;
}

bool x11_keymap_vk_sides(uint16_t vk, uint16_t* left, uint16_t* right) {
    if (vk < 0x10 || vk > 0x12) return false;
    *left = (uint16_t)(0xA0 + 2 * (vk - 0x10));
    *right = (uint16_t)(*left + 1);
    return true;
}

bool x11_keymap_vk_is_mouse_button(uint16_t vk) {
    unsigned button = 0;
    return x11_keymap_vk_to_button(vk, &button);
}

bool x11_keymap_vk_to_button(uint16_t vk, unsigned* button) {
    for (const button_entry& e : k_buttons) {
        if (e.vk == vk) {
            *button = e.button;
            return true;
        }
    }
    return false;
}

bool x11_keymap_button_to_vk(unsigned button, uint16_t* vk) {
    for (const button_entry& e : k_buttons) {
        if (e.button == button) {
            *vk = e.vk;
            return true;
        }
    }
    return false;
}
