#include "platform/message_box.h"

#include <SDL2/SDL.h>

#include <cstdio>
#include <cstdlib>

static bool env_set(const char* name) {
    const char* v = getenv(name);
    return v && v[0];
}

bool platform_message_box_available(void) {
    if (env_set("CI") || env_set("MORVANE_NO_MESSAGE_BOX")) return false;
    return env_set("DISPLAY");
}

bool platform_message_box(const char* title, const char* text, platform_message_box_kind kind) {
    if (!title) title = "";
    if (!text) text = "";
    if (platform_message_box_available()) {
        Uint32 flags = kind == PLATFORM_MESSAGE_BOX_ERROR     ? SDL_MESSAGEBOX_ERROR
                       : kind == PLATFORM_MESSAGE_BOX_WARNING ? SDL_MESSAGEBOX_WARNING
                                                              : SDL_MESSAGEBOX_INFORMATION;
        if (SDL_ShowSimpleMessageBox(flags, title, text, nullptr) == 0) return true;
    }
    fprintf(stderr, "%s: %s\n", title, text);
    fflush(stderr);
    return false;
}
