#include "platform/sdl_keymap.h"

#include <SDL2/SDL_scancode.h>

namespace {

struct scancode_vk {
    int scancode;
    uint16_t vk;
    bool extended;
};

// Everything outside the letter, digit and function-key runs handled in code.
constexpr scancode_vk k_table[] = {
    {SDL_SCANCODE_RETURN, 0x0D, false},       {SDL_SCANCODE_ESCAPE, 0x1B, false},
    {SDL_SCANCODE_BACKSPACE, 0x08, false},    {SDL_SCANCODE_TAB, 0x09, false},
    {SDL_SCANCODE_SPACE, 0x20, false},        {SDL_SCANCODE_MINUS, 0xBD, false},
    {SDL_SCANCODE_EQUALS, 0xBB, false},       {SDL_SCANCODE_LEFTBRACKET, 0xDB, false},
    {SDL_SCANCODE_RIGHTBRACKET, 0xDD, false}, {SDL_SCANCODE_BACKSLASH, 0xDC, false},
    {SDL_SCANCODE_NONUSHASH, 0xDC, false},    {SDL_SCANCODE_SEMICOLON, 0xBA, false},
    {SDL_SCANCODE_APOSTROPHE, 0xDE, false},   {SDL_SCANCODE_GRAVE, 0xC0, false},
    {SDL_SCANCODE_COMMA, 0xBC, false},        {SDL_SCANCODE_PERIOD, 0xBE, false},
    {SDL_SCANCODE_SLASH, 0xBF, false},        {SDL_SCANCODE_CAPSLOCK, 0x14, false},
    {SDL_SCANCODE_PRINTSCREEN, 0x2C, true},   {SDL_SCANCODE_SCROLLLOCK, 0x91, false},
    {SDL_SCANCODE_PAUSE, 0x13, false},        {SDL_SCANCODE_INSERT, 0x2D, true},
    {SDL_SCANCODE_HOME, 0x24, true},          {SDL_SCANCODE_PAGEUP, 0x21, true},
    {SDL_SCANCODE_DELETE, 0x2E, true},        {SDL_SCANCODE_END, 0x23, true},
    {SDL_SCANCODE_PAGEDOWN, 0x22, true},      {SDL_SCANCODE_RIGHT, 0x27, true},
    {SDL_SCANCODE_LEFT, 0x25, true},          {SDL_SCANCODE_DOWN, 0x28, true},
    {SDL_SCANCODE_UP, 0x26, true},            {SDL_SCANCODE_NUMLOCKCLEAR, 0x90, true},
    {SDL_SCANCODE_KP_DIVIDE, 0x6F, true},     {SDL_SCANCODE_KP_MULTIPLY, 0x6A, false},
    {SDL_SCANCODE_KP_MINUS, 0x6D, false},     {SDL_SCANCODE_KP_PLUS, 0x6B, false},
    {SDL_SCANCODE_KP_ENTER, 0x0D, true},      {SDL_SCANCODE_KP_0, 0x60, false},
    {SDL_SCANCODE_KP_PERIOD, 0x6E, false},    {SDL_SCANCODE_NONUSBACKSLASH, 0xE2, false},
    {SDL_SCANCODE_APPLICATION, 0x5D, true},   {SDL_SCANCODE_MUTE, 0xAD, true},
    {SDL_SCANCODE_VOLUMEUP, 0xAF, true},      {SDL_SCANCODE_VOLUMEDOWN, 0xAE, true},
    {SDL_SCANCODE_AUDIONEXT, 0xB0, true},     {SDL_SCANCODE_AUDIOPREV, 0xB1, true},
    {SDL_SCANCODE_AUDIOSTOP, 0xB2, true},     {SDL_SCANCODE_AUDIOPLAY, 0xB3, true},
    {SDL_SCANCODE_LCTRL, 0xA2, false},        {SDL_SCANCODE_LSHIFT, 0xA0, false},
    {SDL_SCANCODE_LALT, 0xA4, false},         {SDL_SCANCODE_LGUI, 0x5B, true},
    {SDL_SCANCODE_RCTRL, 0xA3, true},         {SDL_SCANCODE_RSHIFT, 0xA1, false},
    {SDL_SCANCODE_RALT, 0xA5, true},          {SDL_SCANCODE_RGUI, 0x5C, true},
};

}  // namespace

uint16_t sdl_keymap_scancode_to_vk(int sc, bool* extended) {
    bool ext = false;
    uint16_t vk = 0;
    if (sc >= SDL_SCANCODE_A && sc <= SDL_SCANCODE_Z) {
        vk = uint16_t('A' + (sc - SDL_SCANCODE_A));
    } else if (sc >= SDL_SCANCODE_1 && sc <= SDL_SCANCODE_9) {
        vk = uint16_t('1' + (sc - SDL_SCANCODE_1));
    } else if (sc == SDL_SCANCODE_0) {
        vk = '0';
    } else if (sc >= SDL_SCANCODE_F1 && sc <= SDL_SCANCODE_F12) {
        vk = uint16_t(0x70 + (sc - SDL_SCANCODE_F1));
    } else if (sc >= SDL_SCANCODE_F13 && sc <= SDL_SCANCODE_F24) {
        vk = uint16_t(0x7C + (sc - SDL_SCANCODE_F13));
    } else if (sc >= SDL_SCANCODE_KP_1 && sc <= SDL_SCANCODE_KP_9) {
        vk = uint16_t(0x61 + (sc - SDL_SCANCODE_KP_1));
    } else {
        for (const scancode_vk& e : k_table) {
            if (e.scancode == sc) {
                vk = e.vk;
                ext = e.extended;
                break;
            }
        }
    }
    if (extended) *extended = ext;
    return vk;
}
