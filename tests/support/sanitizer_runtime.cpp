// Linked into every program and test of a sanitizer build (-DMORVANE_SANITIZE=ON).
#include <dlfcn.h>
#include <link.h>
#include <stdlib.h>
#include <string.h>

// The leak check reads its suppressions from the repository's list: leaks inside outside
// libraries only, each with its reason. LSAN_OPTIONS in the environment still goes over this.
extern "C" const char* __lsan_default_options(void) {
    return "suppressions=" MORVANE_LSAN_SUPPRESSIONS ":print_suppressions=0";
}

// Mesa's OpenGL libraries stay loaded: unloaded with the last X display, before the leak check,
// they leave their one-time allocations with addresses of no module, which no suppression can
// match and which cannot be told from ours. Kept mapped, their data stays a root of the check
// as it was while they were loaded. Every other library is unloaded as usual (some rely on it).
extern "C" int dlclose(void* handle) {
    static auto real = reinterpret_cast<int (*)(void*)>(dlsym(RTLD_NEXT, "dlclose"));
    struct link_map* map = nullptr;
    if (handle && dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name &&
        (strstr(map->l_name, "_dri.so") || strstr(map->l_name, "libGLX_mesa.so")))
        return 0;
    return real(handle);
}

// GTK's accessibility bridge, started by gtk_init, leaks its bus address when no accessibility
// bus answers (as on the test desktops). Its allocations come from GLib, whose frames end the
// stacks the leak check records, so a suppression could only name all of GLib: the bridge is
// left off instead (unless the environment says otherwise).
__attribute__((constructor)) static void leave_the_accessibility_bridge_off(void) { setenv("NO_AT_BRIDGE", "1", 0); }
