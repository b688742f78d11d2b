#include "platform/message_box.h"

#include <SDL2/SDL_messagebox.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

// The box comes from SDL, found at run time: the main program has it loaded already, and the
// helper processes, which show a box only for a fatal error, do not load it at start.
typedef int (*show_simple_message_box_fn)(Uint32 flags, const char* title, const char* message, SDL_Window* window);

static show_simple_message_box_fn show_simple_message_box(void) {
    void* lib = dlopen("libSDL2-2.0.so.0", RTLD_NOW | RTLD_LOCAL);  // the loaded one when there is
    if (!lib) return nullptr;
    return reinterpret_cast<show_simple_message_box_fn>(dlsym(lib, "SDL_ShowSimpleMessageBox"));
}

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
        show_simple_message_box_fn show = show_simple_message_box();
        if (show && show(flags, title, text, nullptr) == 0) return true;
    }
    fprintf(stderr, "%s: %s\n", title, text);
    fflush(stderr);
    return false;
}
