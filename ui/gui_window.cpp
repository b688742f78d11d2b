#include "ui/gui_window.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>
#include <GL/gl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "core/xmalloc.h"
#include "foundation/util.h"
#include "foundation/w_log.h"
#include "platform/audio_watch.h"
#include "platform/sdl_keymap.h"
#include "platform/wakeup.h"
#include "platform/x11_setup.h"
#include "platform/x11_window.h"
#include "proto/settings.pb.h"
#include "ui/file_dialog.h"
#include "ui/gui.h"
#include "ui/gui_rules.h"
#include "ui/render/imgui_impl.h"
#include "ui/tray.h"

const float gui_clear_color[4] = {0.10f, 0.18f, 0.24f, 1.0f};

namespace {

constexpr uint16_t VK_MBUTTON = 0x04;
constexpr uint16_t VK_XBUTTON1 = 0x05;
constexpr uint16_t VK_XBUTTON2 = 0x06;
constexpr uint16_t VK_ESCAPE = 0x1B;

// Images of the views: "PNG" resources, in images[] order.
constexpr int k_image_resources[GUI_IMAGE_COUNT] = {116, 117, 118, 119, 120, 121, 122, 123,
                                                    124, 125, 140, 141, 142, 143, 144};

// Fonts from Debian's packages (fonts-noto-core, else fonts-dejavu-core).
const char* const k_font_regular[] = {"/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf",
                                      "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"};
const char* const k_font_bold[] = {"/usr/share/fonts/truetype/noto/NotoSans-Bold.ttf",
                                   "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"};

// Latin with its extensions, general punctuation and the replacement character.
const ImWchar k_glyph_ranges[] = {0x0020, 0x024F, 0x2000, 0x206F, 0x20AC, 0x20AC, 0xFFFD, 0xFFFD, 0};

// SDL event type of calls posted to the window thread; registered by the first post.
std::atomic<uint32_t> posted_call_event{0};
std::once_flag posted_call_once;

bool is_posted_call(uint32_t type) {
    uint32_t posted = posted_call_event.load();
    return posted != 0 && posted != uint32_t(-1) && type == posted;
}

const char* first_readable(const char* const (&paths)[2]) {
    for (const char* p : paths) {
        if (access(p, R_OK) == 0) return p;
    }
    return nullptr;
}

const char* window_event_name(uint8_t event) {
    switch (event) {
        case SDL_WINDOWEVENT_FOCUS_GAINED: return "SDL_WINDOWEVENT_FOCUS_GAINED";
        case SDL_WINDOWEVENT_FOCUS_LOST: return "SDL_WINDOWEVENT_FOCUS_LOST";
        case SDL_WINDOWEVENT_MINIMIZED: return "SDL_WINDOWEVENT_MINIMIZED";
        case SDL_WINDOWEVENT_CLOSE: return "SDL_WINDOWEVENT_CLOSE";
        default: return "unknown";
    }
}

// A capture endpoint came or went (on the window thread).
void source_notice(void* gui, plat_audio_source_event event) {
    w_log_printf(W_LOG_POS_FMT "PA_SUBSCRIPTION_EVENT_SOURCE: %s\n", W_LOG_POS, plat_audio_source_event_name(event));
    auto* g = static_cast<gui_state*>(gui);
    if (g->hooks.devices_changed) g->hooks.devices_changed(g);
}
void source_added(void* gui) { source_notice(gui, PLAT_AUDIO_SOURCE_NEW); }
void source_removed(void* gui) { source_notice(gui, PLAT_AUDIO_SOURCE_REMOVE); }

// On the sound server's thread: endpoints that come or go reach the window thread. Changes of
// an existing endpoint (volume, mute) do not change the list and are not passed on.
void on_source_event(void* gui, plat_audio_source_event event, uint32_t) {
    if (event == PLAT_AUDIO_SOURCE_NEW) gui_post(source_added, gui);
    if (event == PLAT_AUDIO_SOURCE_REMOVE) gui_post(source_removed, gui);
}

// Hides the window, also an iconified one (which SDL leaves alone, as it is not mapped).
void hide_window(gui_state* gui) {
    SDL_HideWindow(gui->window);
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (SDL_GetWindowWMInfo(gui->window, &info) && info.subsystem == SDL_SYSWM_X11) {
        x11_window_withdraw(info.info.x11.display, info.info.x11.window);
    }
}

void handle_window_event(gui_state* gui, const SDL_WindowEvent& we) {
    if (!gui->window || we.windowID != SDL_GetWindowID(gui->window)) return;
    switch (we.event) {
        case SDL_WINDOWEVENT_FOCUS_GAINED:
        case SDL_WINDOWEVENT_FOCUS_LOST:
            w_log_printf(W_LOG_POS_FMT "SDL_WINDOWEVENT: %s\n", W_LOG_POS, window_event_name(we.event));
            set_window_active(gui, we.event == SDL_WINDOWEVENT_FOCUS_GAINED);
            break;
        case SDL_WINDOWEVENT_SIZE_CHANGED:
            if (gui->gl_context) {
                int w = 0, h = 0;
                SDL_GL_GetDrawableSize(gui->window, &w, &h);
                gui_gl_resize(gui, uint32_t(w), uint32_t(h));
            }
            break;
        case SDL_WINDOWEVENT_MINIMIZED: {
            bool to_tray = gui->settings && gui->settings->minimize_to_tray;
            w_log_printf(W_LOG_POS_FMT "SDL_WINDOWEVENT: %s\n", W_LOG_POS, window_event_name(we.event));
            // A show may have restored the window since the event was queued: it stays.
            bool still_minimized = SDL_GetWindowFlags(gui->window) & SDL_WINDOW_MINIMIZED;
            if (still_minimized && gui_minimize_hides(to_tray, gui->has_tray && tray_icon_host_present())) {
                hide_window(gui);
                gui->hidden_to_tray = true;
            }
            break;
        }
        case SDL_WINDOWEVENT_CLOSE:
            w_log_printf(W_LOG_POS_FMT "SDL_WINDOWEVENT: %s\n", W_LOG_POS, window_event_name(we.event));
            gui->quit_requested = true;
            break;
        default: break;
    }
}

void handle_key_event(gui_state* gui, const SDL_KeyboardEvent& ke) {
    bool down = ke.type == SDL_KEYDOWN;
    uint16_t vk = sdl_keymap_scancode_to_vk(ke.keysym.scancode, nullptr);
    if (gui->is_keybind_active && vk != 0 && gui->hooks.keybind_key) gui->hooks.keybind_key(gui, vk, down);
    if (vk == VK_ESCAPE && down && !ke.repeat) {
        bool clear = false;
        uint32_t view = gui_escape_target(gui->gui_view, gui->ui_state, &clear);
        if (clear && gui->hooks.select_trigger_clear) gui->hooks.select_trigger_clear(gui);
        gui->gui_view = view;
    }
}

void handle_button_event(gui_state* gui, const SDL_MouseButtonEvent& be) {
    uint16_t vk;
    switch (be.button) {
        case SDL_BUTTON_LEFT:
        case SDL_BUTTON_RIGHT: return;
        case SDL_BUTTON_MIDDLE: vk = VK_MBUTTON; break;
        case SDL_BUTTON_X1: vk = VK_XBUTTON1; break;
        case SDL_BUTTON_X2: vk = VK_XBUTTON2; break;
        default:
            w_log_printf(W_LOG_POS_FMT "WARN: invalid xbutton: %u\n", W_LOG_POS, unsigned(be.button));
            return;
    }
    if (gui->is_keybind_active && gui->hooks.keybind_key) gui->hooks.keybind_key(gui, vk, be.type == SDL_MOUSEBUTTONDOWN);
}

}  // namespace

uint32_t gui_escape_target(uint32_t gui_view, uint32_t ui_state, bool* clear_select_trigger) {
    *clear_select_trigger = false;
    if (ui_state != GUI_UI_STATE_NORMAL) return gui_view;
    switch (gui_view) {
        case GUI_VIEW_select_trigger: *clear_select_trigger = true; return GUI_VIEW_profile_settings;
        case GUI_VIEW_profile_settings:
        case GUI_VIEW_new_profile: return GUI_VIEW_profiles;
        default: return gui_view;
    }
}

bool gui_minimize_hides(bool minimize_to_tray, bool tray_shown) { return minimize_to_tray && tray_shown; }

bool gui_post(void (*fn)(void* data), void* data) {
    std::call_once(posted_call_once, [] { posted_call_event = SDL_RegisterEvents(1); });
    if (posted_call_event == uint32_t(-1)) return false;
    SDL_Event e{};
    e.type = posted_call_event;
    e.user.data1 = reinterpret_cast<void*>(fn);
    e.user.data2 = data;
    if (SDL_PushEvent(&e) != 1) return false;
    gui_window_wake();
    return true;
}

int gui_window_wake_fd(void) {
    // Made once and kept for the process: a thread may post while the window thread ends.
    static const int fd = [] {
        int error = 0;
        int made = platform_wakeup_create(&error);
        if (made < 0) w_log_printf(W_LOG_POS_FMT "ERR: no wake-up for the window thread (%s)\n", W_LOG_POS, strerror(error));
        return made;
    }();
    return fd;
}

void gui_window_wake(void) {
    int fd = gui_window_wake_fd();
    if (fd >= 0) platform_wakeup_signal(fd);
}

void gui_window_wake_consume(void) {
    int fd = gui_window_wake_fd();
    if (fd >= 0) platform_wakeup_consume(fd);
}

int gui_window_x_fd(const gui_state* gui) { return x11_window_connection_fd(gui->x_display); }

bool gui_window_may_sleep(gui_state* gui) {
    return gui->window && (SDL_GetWindowFlags(gui->window) & (SDL_WINDOW_HIDDEN | SDL_WINDOW_MINIMIZED)) &&
           gui_window_may_wait(gui);
}

bool gui_window_may_wait(gui_state* gui) {
    if (!gui->window || !gui->x_display || gui_window_wake_fd() < 0 || gui_window_display_lost(gui)) return false;
    if (x11_window_events_queued(gui->x_display)) return false;
    // Window, keyboard, text and mouse events, and posted calls, not taken yet.
    if (SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_WINDOWEVENT, SDL_MOUSEWHEEL) > 0) return false;
    uint32_t posted = posted_call_event.load();
    return !is_posted_call(posted) || SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, posted, posted) == 0;
}

void gui_tray_dispatch(void (*callback)(tray_menu_entry*), tray_menu_entry* entry) {
    struct chosen {
        void (*callback)(tray_menu_entry*);
        tray_menu_entry* entry;
    };
    auto* c = new chosen{callback, entry};
    bool posted = gui_post(
        [](void* p) {
            auto* c = static_cast<chosen*>(p);
            c->callback(c->entry);
            delete c;
        },
        c);
    if (!posted) delete c;
}

void gui_tray_host_changed(bool present) {
    if (present) return;
    gui_post(
        [](void*) {
            gui_state* gui = gui_self();
            if (!gui || !gui->window || !gui->hidden_to_tray || gui_window_display_lost(gui)) return;
            if (!(SDL_GetWindowFlags(gui->window) & SDL_WINDOW_HIDDEN)) return;
            w_log_printf(W_LOG_POS_FMT "the tray host went away: the window is minimised instead\n", W_LOG_POS);
            gui->hidden_to_tray = false;
            SDL_ShowWindow(gui->window);
            SDL_MinimizeWindow(gui->window);
        },
        nullptr);
}

bool gui_window_create(gui_state* gui, bool minimized, const std::atomic<bool>* stop) {
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");  // the main program handles its signals
    SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
    // Closing the window is the window's own request to main, never SDL's quit event.
    SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
    // The click that brings the window to the front also does what it clicked.
    SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        w_log_printf(W_LOG_POS_FMT "ERR: SDL_InitSubSystem(SDL_INIT_VIDEO) failed: %s\n", W_LOG_POS, SDL_GetError());
        return false;
    }
    if (stop && stop->load()) {
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        return false;
    }
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    uint32_t flags = SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | (minimized ? SDL_WINDOW_HIDDEN : SDL_WINDOW_SHOWN);
    gui->window = SDL_CreateWindow("Morvane", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, GUI_WINDOW_WIDTH,
                                   GUI_WINDOW_HEIGHT, flags);
    if (!gui->window) {
        w_log_printf(W_LOG_POS_FMT "ERR: SDL_CreateWindow failed: %s\n", W_LOG_POS, SDL_GetError());
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        return false;
    }
    // A lost X server must end the program in order (main hears of it), not through Xlib's exit
    // on SDL's connection. SDL's X11 code would crash on the null results of a dead connection:
    // this thread, the only one that uses it, stops in Xlib when it is lost.
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (SDL_GetWindowWMInfo(gui->window, &info) && info.subsystem == SDL_SYSWM_X11) {
        gui->x_display = info.info.x11.display;
        platform_x11_watch_display(gui->x_display);
        platform_x11_park_on_loss(gui->x_display);
        file_dialog_set_parent(info.info.x11.window);  // the sound file dialog stays in front of it
    }
    gui_window_set_icon(gui, IDI_MAIN);
    gui->audio_watch = plat_audio_watch_sources("Morvane", on_source_event, gui);
    return true;
}

bool gui_window_display_lost(const gui_state* gui) { return platform_x11_display_lost(gui->x_display); }

void gui_window_destroy(gui_state* gui) {
    plat_audio_watch_stop(gui->audio_watch);
    gui->audio_watch = nullptr;
    // On a lost connection the window is left as it is: closing the display can hang (the
    // program is ending anyway).
    if (gui->window && !gui_window_display_lost(gui)) {
        file_dialog_set_parent(0);
        SDL_DestroyWindow(gui->window);
        gui->window = nullptr;
        platform_x11_park_on_loss_end(gui->x_display);
        gui->x_display = nullptr;
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }
}

void gui_window_set_icon(gui_state* gui, int resource_id) {
    byte_span res = load_resource_data(resource_id, "ICON");
    int w = 0, h = 0;
    uint8_t* pixels = res.data ? imgui_gl_decode_rgba(res.data, res.size, &w, &h) : nullptr;
    xfree(res.data);
    if (!pixels) {
        w_log_printf(W_LOG_POS_FMT "WARN: no icon %d\n", W_LOG_POS, resource_id);
        return;
    }
    SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormatFrom(pixels, w, h, 32, w * 4, SDL_PIXELFORMAT_RGBA32);
    if (surface) {
        SDL_SetWindowIcon(gui->window, surface);
        SDL_FreeSurface(surface);
    }
    imgui_gl_free_pixels(pixels);
}

void gui_window_show(gui_state* gui) {
    if (!gui->window || gui_window_display_lost(gui)) return;
    gui->hidden_to_tray = false;
    // SDL's flags follow the X events it has read. The window manager may have iconified the
    // window a moment ago: taken for a shown window, it would stay iconified. What the server
    // sent so far is read first (its events stay queued for gui_window_pump).
    x11_window_sync(gui->x_display);
    SDL_PumpEvents();
    if (SDL_GetWindowFlags(gui->window) & SDL_WINDOW_MINIMIZED) SDL_RestoreWindow(gui->window);
    SDL_ShowWindow(gui->window);
    SDL_RaiseWindow(gui->window);
}

void gui_window_pump(gui_state* gui) {
    SDL_Event e;
    if (!gui_window_display_lost(gui)) {  // a dead X connection is asked nothing more
        SDL_PumpEvents();
        // Window, keyboard, text and mouse events lie in one range; joystick, audio and the main
        // program's own events stay in the queue for their readers.
        while (SDL_PeepEvents(&e, 1, SDL_GETEVENT, SDL_WINDOWEVENT, SDL_MOUSEWHEEL) > 0) gui_window_proc(gui, &e);
    }
    uint32_t posted = posted_call_event.load();
    if (is_posted_call(posted)) {
        while (SDL_PeepEvents(&e, 1, SDL_GETEVENT, posted, posted) > 0) gui_window_proc(gui, &e);
    }
}

void gui_window_proc(gui_state* gui, const SDL_Event* e) {
    gui->frames_pending = GUI_FRAMES_AFTER_CHANGE;  // input, a window change or a posted call
    if (is_posted_call(e->type)) {
        reinterpret_cast<void (*)(void*)>(e->user.data1)(e->user.data2);
        return;
    }
    switch (e->type) {
        case SDL_WINDOWEVENT: handle_window_event(gui, e->window); return;
        case SDL_KEYDOWN:
        case SDL_KEYUP: handle_key_event(gui, e->key); break;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP: handle_button_event(gui, e->button); break;
        default: break;
    }
    imgui_impl_handle_event(e);
}

void set_window_active(gui_state* gui, bool active) {
    if (gui->is_window_active != active) {
        w_log_printf(W_LOG_POS_FMT "is_window_active: %d --> %d\n", W_LOG_POS, gui->is_window_active, active);
    }
    gui->is_window_active = active;
}

bool gui_gl_init(gui_state* gui) {
    SDL_GLContext gl = SDL_GL_CreateContext(gui->window);
    if (!gl) {
        w_log_printf(W_LOG_POS_FMT "ERR: SDL_GL_CreateContext failed: %s\n", W_LOG_POS, SDL_GetError());
        gui_gl_deinit(gui);
        return false;
    }
    gui->gl_context = gl;
    SDL_GL_MakeCurrent(gui->window, gl);
    SDL_GL_SetSwapInterval(1);
    uint32_t w = gui->width, h = gui->height;
    if (w == 0 || h == 0) {
        w = GUI_WINDOW_WIDTH;
        h = GUI_WINDOW_HEIGHT;
    }
    if (!gui_gl_resize(gui, w, h)) return false;
    gui->imgui_ctx = imgui_gl_init(gui->window, gl);
    if (!gui->imgui_ctx) {
        gui_gl_deinit(gui);
        return false;
    }

    const char* regular = first_readable(k_font_regular);
    const char* bold = first_readable(k_font_bold);
    if (!regular) w_assert_msg("failed to load IDR_FONT1");
    if (!bold) w_assert_msg("failed to load IDR_FONT2");
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    gui->font_16 = atlas->AddFontFromFileTTF(regular, 16.0f, nullptr, k_glyph_ranges);
    gui->font_32 = atlas->AddFontFromFileTTF(bold, 32.0f, nullptr, k_glyph_ranges);
    gui->font_24 = atlas->AddFontFromFileTTF(regular, 24.0f, nullptr, k_glyph_ranges);
    if (!gui->font_16 || !gui->font_24) w_assert_msg("failed to load IDR_FONT1");
    if (!gui->font_32) w_assert_msg("failed to load IDR_FONT2");
    ImGui::GetIO().FontDefault = gui->font_16;

    for (uint32_t i = 0; i < GUI_IMAGE_COUNT; ++i) {
        byte_span res = load_resource_data(k_image_resources[i], "PNG");
        w_assert(res.data != NULL);
        gui->images[i] = imgui_gl_load_image_from_memory(res.data, res.size);
        xfree(res.data);
    }
    gui->is_gl_initialized = true;
    gui_apply_startup_style(gui);  // each new ImGui context starts from ImGui's own style
    return true;
}

bool gui_gl_resize(gui_state* gui, uint32_t width, uint32_t height) {
    if (!gui->gl_context) return false;
    SDL_GL_MakeCurrent(gui->window, gui->gl_context);
    while (glGetError() != GL_NO_ERROR) {
    }
    glViewport(0, 0, GLsizei(width), GLsizei(height));
    GLenum err = glGetError();
    if (err != GL_NO_ERROR) {
        w_log_printf(W_LOG_POS_FMT "ERR: resize to %ux%u failed (GL error %#x); the context is rebuilt\n", W_LOG_POS,
                     width, height, err);
        gui_gl_deinit(gui);
        return false;  // the last good size stays for the rebuild
    }
    gui->width = width;
    gui->height = height;
    return true;
}

void gui_gl_before_context_release(void* p) {
    auto* gui = static_cast<gui_state*>(p);
    w_log_printf(W_LOG_POS_FMT "call gui_gl_deinit_context\n", W_LOG_POS);
    if (gui->images[0].texture) {
        w_log_printf(W_LOG_POS_FMT "call glDeleteTextures\n", W_LOG_POS);
        for (imgui_gl_image& image : gui->images) {
            GLuint tex = GLuint(reinterpret_cast<uintptr_t>(image.texture));
            if (tex) glDeleteTextures(1, &tex);
            image = imgui_gl_image{};
        }
    }
    gui->gl_context = nullptr;  // the context itself is deleted right after
}

void gui_gl_deinit(gui_state* gui) {
    if (gui->imgui_ctx) {
        w_log_printf(W_LOG_POS_FMT "call imgui_gl_shutdown\n", W_LOG_POS);
        imgui_gl_shutdown(gui_gl_before_context_release, gui);
        gui->imgui_ctx = nullptr;
    } else {
        void* gl = gui->gl_context;
        gui_gl_before_context_release(gui);
        if (gl) {
            w_log_printf(W_LOG_POS_FMT "call SDL_GL_DeleteContext\n", W_LOG_POS);
            SDL_GL_DeleteContext(gl);
        }
    }
    gui->font_16 = gui->font_32 = gui->font_24 = nullptr;
    gui->is_gl_initialized = false;
}

void gui_apply_startup_style(gui_state* gui) {
    ImGuiStyle& style = ImGui::GetStyle();
    const ImVec4 dark(27 / 255.0f, 27 / 255.0f, 27 / 255.0f, 1.0f);
    style.Colors[ImGuiCol_WindowBg] = dark;
    style.Colors[ImGuiCol_Border] = dark;  // windows, buttons, edits, combos, menus, groups, tooltips
    style.Colors[ImGuiCol_BorderShadow] = ImVec4(0, 0, 0, 0);
    style.FrameRounding = 0.0f;  // buttons, edits and combos
    style.PopupRounding = 0.0f;
    style.Colors[ImGuiCol_ModalWindowDimBg] = ImVec4(0, 0, 0, 155 / 255.0f);  // behind a modal
    // Progress bars and the inactive level: grey, never the release delay's yellow.
    style.Colors[ImGuiCol_PlotHistogram] = ImVec4(GUI_PROGRESS_GREY.r / 255.0f, GUI_PROGRESS_GREY.g / 255.0f,
                                                  GUI_PROGRESS_GREY.b / 255.0f, 1.0f);
    // Drop-down lists and other popups hide what lies under them.
    style.Colors[ImGuiCol_PopupBg] = dark;
    gui->default_style = style;
    // A text cursor that blinks would need frames while nothing else changes.
    ImGui::GetIO().ConfigInputTextCursorBlink = false;
}

void gui_frame_begin(gui_state* gui, uint64_t now_ms) {
    SDL_GL_MakeCurrent(gui->window, gui->gl_context);
    float dt = 1.0f / 60.0f;
    if (gui->frame_tick_ms != 0 && now_ms > gui->frame_tick_ms) dt = float(now_ms - gui->frame_tick_ms) / 1000.0f;
    gui->frame_tick_ms = now_ms;
    imgui_impl_replay_events();
    imgui_gl_new_frame(dt);
}

void gui_frame_draw(gui_state*) { imgui_gl_render(gui_clear_color); }

void gui_frame_present(gui_state*) { imgui_gl_present(); }
