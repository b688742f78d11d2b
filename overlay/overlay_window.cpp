#include "overlay/overlay_window.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>
#include <GL/gl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/xmalloc.h"
#include "foundation/translations.h"
#include "foundation/util.h"
#include "foundation/w_log.h"
#include "platform/x11_overlay_window.h"

namespace {

// PNG resources of the icons, in overlay_icon order.
constexpr int k_icon_resources[OVERLAY_ICON_COUNT] = {111, 112, 113, 114, 115};
constexpr float ICON_SIZE = 24.0f;

// The regular font from Debian's packages (fonts-noto-core, else fonts-dejavu-core).
const char* const k_fonts[] = {"/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf",
                               "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"};
constexpr float FONT_SIZE = 16.0f;

// UI text of the not-connected message.
constexpr int TR_NOT_CONNECTED = 245;

// Layout of the box: it starts at (3, 3); one row of ROW_HEIGHT with the icon's column and the
// text's column.
constexpr float BOX_X = 3.0f, BOX_Y = 3.0f, BOX_H = 40.5f;
constexpr float ROW_HEIGHT = 30.0f, ICON_COLUMN = 30.0f;
constexpr float PADDING = 5.0f, SPACING = 4.0f;
constexpr float ERROR_BOX_W = 201.0f;

// Everything outside the box; the window's shape cuts it away, so it never shows.
constexpr float CLEAR_RGBA[4] = {1 / 255.0f, 2 / 255.0f, 3 / 255.0f, 1.0f};
// Text colour of the box (the not-connected box has black text).
const ImVec4 TEXT_RGBA(175 / 255.0f, 175 / 255.0f, 175 / 255.0f, 1.0f);
// Background of the box, and of the not-connected box.
constexpr uint8_t BOX_RGB[3] = {33, 33, 33};
constexpr uint8_t ERROR_BOX_RGB[3] = {255, 33, 33};

// The box drawn in a frame, in window coordinates; w 0 when nothing is drawn.
struct overlay_box {
    float x, y, w, h;
};

// The box for the icon and a text of the given width, or for the icon alone, in whole pixels as
// the window is drawn (a part-covered row under it would show what lies outside the box).
overlay_box box_layout(bool has_text, float text_width) {
    return overlay_box{BOX_X, BOX_Y, std::floor(has_text ? text_width + 49.0f : 39.0f), std::floor(BOX_H)};
}

ImVec4 rgb(const uint8_t c[3]) { return ImVec4(c[0] / 255.0f, c[1] / 255.0f, c[2] / 255.0f, 1.0f); }

const char* first_readable_font(void) {
    for (const char* p : k_fonts) {
        if (access(p, R_OK) == 0) return p;
    }
    return nullptr;
}

void before_context_release(void* p) {
    auto* self = static_cast<overlay_window*>(p);
    for (imgui_gl_image& icon : self->icons) {
        GLuint tex = GLuint(reinterpret_cast<uintptr_t>(icon.texture));
        if (tex) glDeleteTextures(1, &tex);
        icon = imgui_gl_image{};
    }
    self->gl_context = nullptr;  // deleted right after by the back-end
}

void apply_style(overlay_window* self) {
    ImGuiStyle& style = ImGui::GetStyle();
    style.Colors[ImGuiCol_WindowBg] = rgb(BOX_RGB);
    style.Colors[ImGuiCol_Border] = ImVec4(0, 0, 0, 1);
    style.Colors[ImGuiCol_BorderShadow] = ImVec4(0, 0, 0, 0);
    style.Colors[ImGuiCol_Text] = TEXT_RGBA;
    style.WindowBorderSize = 1.0f;
    style.WindowRounding = 3.0f;
    style.WindowPadding = ImVec2(PADDING, PADDING);
    style.ItemSpacing = ImVec2(SPACING, SPACING);
    style.WindowMinSize = ImVec2(1, 1);
    self->saved_style = style;
}

// The pixels the box covers (x, y, w, h); all 0 when its width is 0.
void box_pixels(const overlay_box& box, int32_t r[4]) {
    r[0] = r[1] = r[2] = r[3] = 0;
    if (box.w <= 0) return;
    r[0] = int32_t(std::floor(box.x));
    r[1] = int32_t(std::floor(box.y));
    r[2] = int32_t(std::ceil(box.x + box.w)) - r[0];
    r[3] = int32_t(std::ceil(box.y + box.h)) - r[1];
}

// Shows only these pixels on the screen (nothing when the width is 0); the X server hears of it
// only when they changed.
void show_pixels(overlay_window* self, const int32_t r[4]) {
    if (memcmp(r, self->visible, sizeof self->visible) == 0) return;
    memcpy(self->visible, r, sizeof self->visible);
    // The box's rounded corners leave its corner pixels undrawn: they are not shown either (the
    // window's background there would make four dark dots).
    x11_overlay_set_visible_rect(self->dpy, self->xwin, r[0], r[1], r[2], r[3], true);
}

void show_box(overlay_window* self, const overlay_box& box) {
    int32_t r[4];
    box_pixels(box, r);
    show_pixels(self, r);
}

// The part of the pixels shown now that the next box covers too (all 0 when none).
void shown_and_next(const int32_t shown[4], const int32_t next[4], int32_t out[4]) {
    int32_t x0 = std::max(shown[0], next[0]), y0 = std::max(shown[1], next[1]);
    int32_t x1 = std::min(shown[0] + shown[2], next[0] + next[2]), y1 = std::min(shown[1] + shown[3], next[1] + next[3]);
    if (shown[2] <= 0 || next[2] <= 0 || x1 <= x0 || y1 <= y0) {
        out[0] = out[1] = out[2] = out[3] = 0;
        return;
    }
    out[0] = x0;
    out[1] = y0;
    out[2] = x1 - x0;
    out[3] = y1 - y0;
}

// Where the window is: where it is being dragged to, else the stored position.
void window_position(const overlay_state* state, int32_t* x, int32_t* y) {
    if (state->dragging) {
        *x = state->drag_pos[0];
        *y = state->drag_pos[1];
    } else {
        overlay_stored_position(state, x, y);
    }
}

// From the window's left edge to the right edge of the screen it is on (SDL's own figures of
// the screens; no question to the X server).
int room_to_screen_edge(const overlay_state* state) {
    int32_t x, y;
    window_position(state, &x, &y);
    SDL_Point at{x, y};
    for (int i = 0, n = SDL_GetNumVideoDisplays(); i < n; ++i) {
        SDL_Rect screen;
        if (SDL_GetDisplayBounds(i, &screen) == 0 && SDL_PointInRect(&at, &screen)) return screen.x + screen.w - x;
    }
    return OVERLAY_WINDOW_WIDTH;
}

// Widens (or narrows back) the window for the box; the box is cut to the window as it is now
// and to the screen, keeping its border (the window's new size shows from a later frame).
void fit_window_to_box(overlay_window* self, const overlay_state* state, overlay_box* box) {
    int room = room_to_screen_edge(state);
    int want = overlay_window_width_for(box->x + box->w, room);
    if (want != self->width) {
        self->width = want;
        x11_overlay_resize(self->dpy, self->xwin, want, OVERLAY_WINDOW_HEIGHT);
    }
    int w = 0, h = 0;
    SDL_GetWindowSize(self->window, &w, &h);
    float most = std::floor(float(std::min(w, std::max(room, 0))) - box->x - BOX_X);
    if (box->w > most) box->w = std::max(most, 39.0f);
}

// One box: the icon in its column, the text (when any) left-aligned and centred vertically.
void draw_box(overlay_window* self, const overlay_box& box, overlay_icon icon, const char* text,
              const ImVec4* background, const ImVec4* text_colour) {
    ImGui::SetNextWindowPos(ImVec2(box.x, box.y));
    ImGui::SetNextWindowSize(ImVec2(box.w, box.h));
    if (background) ImGui::PushStyleColor(ImGuiCol_WindowBg, *background);
    if (text_colour) ImGui::PushStyleColor(ImGuiCol_Text, *text_colour);
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoInputs |
                                   ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                                   ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav;
    ImGui::Begin("MainWindow", nullptr, flags);
    ImVec2 row = ImGui::GetCursorPos();
    float icon_offset = (ICON_COLUMN - ICON_SIZE) / 2.0f;
    ImGui::SetCursorPos(ImVec2(row.x + icon_offset, row.y + (ROW_HEIGHT - ICON_SIZE) / 2.0f));
    ImGui::Image(self->icons[icon].texture, ImVec2(ICON_SIZE, ICON_SIZE));
    if (text) {
        ImGui::SetCursorPos(ImVec2(row.x + ICON_COLUMN + SPACING, row.y + (ROW_HEIGHT - ImGui::GetFontSize()) / 2.0f));
        ImGui::TextUnformatted(text);
    }
    ImGui::End();
    if (text_colour) ImGui::PopStyleColor();
    if (background) ImGui::PopStyleColor();
}

bool gl_init(overlay_window* self);
void gl_deinit(overlay_window* self);

}  // namespace

bool overlay_window_create(overlay_window* self, const overlay_state* state) {
    *self = overlay_window{};
    self->visible[2] = -1;
    self->width = OVERLAY_WINDOW_WIDTH;
    self->redraw = 1;
    SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11");  // the shape and the stacking are X11's
    SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        w_log_printf(W_LOG_POS_FMT "ERR: SDL_InitSubSystem(SDL_INIT_VIDEO) failed: %s\n", W_LOG_POS, SDL_GetError());
        return false;
    }
    SDL_EventState(SDL_SYSWMEVENT, SDL_ENABLE);  // the pointer's screen position comes with the X events
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    int32_t x, y;
    overlay_stored_position(state, &x, &y);
    uint32_t flags = SDL_WINDOW_OPENGL | SDL_WINDOW_BORDERLESS | SDL_WINDOW_ALWAYS_ON_TOP | SDL_WINDOW_SKIP_TASKBAR |
                     SDL_WINDOW_HIDDEN;
    self->window = SDL_CreateWindow("Morvane Overlay", x, y, OVERLAY_WINDOW_WIDTH, OVERLAY_WINDOW_HEIGHT, flags);
    if (!self->window) {
        w_log_printf(W_LOG_POS_FMT "ERR: SDL_CreateWindow failed: %s\n", W_LOG_POS, SDL_GetError());
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        return false;
    }
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(self->window, &info) || info.subsystem != SDL_SYSWM_X11) {
        w_log_printf(W_LOG_POS_FMT "ERR: the overlay needs an X11 window\n", W_LOG_POS);
        overlay_window_destroy(self);
        return false;
    }
    self->dpy = info.info.x11.display;
    self->xwin = info.info.x11.window;
    x11_overlay_bypass_window_manager(self->dpy, self->xwin);
    show_box(self, overlay_box{0, 0, 0, 0});  // nothing shows before the first frame
    overlay_update_style(self, state);
    SDL_ShowWindow(self->window);
    overlay_update_position(self, state);
    return gl_init(self);
}

void overlay_window_destroy(overlay_window* self) {
    gl_deinit(self);
    if (self->window) {
        SDL_DestroyWindow(self->window);
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }
    *self = overlay_window{};
}

namespace {

// The GL context and everything on it; false (everything torn down) when it cannot be made.
bool gl_init(overlay_window* self) {
    SDL_GLContext gl = SDL_GL_CreateContext(self->window);
    if (!gl) {
        w_log_printf(W_LOG_POS_FMT "ERR: SDL_GL_CreateContext failed: %s\n", W_LOG_POS, SDL_GetError());
        return false;
    }
    self->gl_context = gl;
    SDL_GL_MakeCurrent(self->window, gl);
    SDL_GL_SetSwapInterval(1);
    self->imgui_ctx = imgui_gl_init(self->window, gl);
    if (!self->imgui_ctx) {
        gl_deinit(self);
        return false;
    }
    const char* font = first_readable_font();
    if (!font) w_assert_msg("failed to load IDR_FONT1");
    self->font = ImGui::GetIO().Fonts->AddFontFromFileTTF(font, FONT_SIZE);
    if (!self->font) w_assert_msg("failed to load IDR_FONT1");
    ImGui::GetIO().FontDefault = self->font;
    for (int i = 0; i < OVERLAY_ICON_COUNT; ++i) {
        byte_span res = load_resource_data(k_icon_resources[i], "PNG");
        if (!res.data) w_assert_msg("failed to load IDR_PNG%d", i + 1);
        self->icons[i] = imgui_gl_load_image_from_memory(res.data, res.size);
        xfree(res.data);
    }
    apply_style(self);
    return true;
}

void gl_deinit(overlay_window* self) {
    if (self->imgui_ctx) {
        w_log_printf(W_LOG_POS_FMT "call imgui_gl_shutdown\n", W_LOG_POS);
        imgui_gl_shutdown(before_context_release, self);
        self->imgui_ctx = nullptr;
    } else if (self->gl_context) {
        w_log_printf(W_LOG_POS_FMT "call SDL_GL_DeleteContext\n", W_LOG_POS);
        SDL_GL_DeleteContext(self->gl_context);
        self->gl_context = nullptr;
    }
    self->font = nullptr;
}

}  // namespace

void overlay_update_style(overlay_window* self, const overlay_state* state) {
    x11_overlay_set_click_through(self->dpy, self->xwin, !overlay_is_unlocked(state));
}

void overlay_update_position(overlay_window* self, const overlay_state* state) {
    int32_t x, y;
    window_position(state, &x, &y);
    x11_overlay_move(self->dpy, self->xwin, x, y);
}

void overlay_window_apply_changes(overlay_window* self, const overlay_state* state, uint32_t changes) {
    if (changes & OVERLAY_CHANGE_POSITION) overlay_update_position(self, state);
    if (changes & OVERLAY_CHANGE_STYLE) overlay_update_style(self, state);
    if (changes != OVERLAY_CHANGE_NONE) self->redraw = 1;
}

bool overlay_window_proc(overlay_window* self, overlay_state* state) {
    bool send_settings = false;
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
        if (e.type == SDL_QUIT) {
            state->running = 0;
            continue;
        }
        // Shown, exposed, resized, moved, the screens changed: drawn again.
        if (e.type == SDL_WINDOWEVENT || e.type == SDL_DISPLAYEVENT) {
            self->redraw = 1;
            continue;
        }
        if (e.type != SDL_SYSWMEVENT || e.syswm.msg->subsystem != SDL_SYSWM_X11) continue;
        const XEvent& xe = e.syswm.msg->msg.x11.event;
        if (xe.xany.window != self->xwin) continue;
        x11_pointer_event p = x11_overlay_pointer_event(&xe);
        if (p.kind == X11_POINTER_MOTION && state->dragging && !p.left_held) {
            // The release was missed (the pointer was not ours when it happened): the drag ends
            // where the pointer is now.
            w_log_printf(W_LOG_POS_FMT "drag ended without its release\n", W_LOG_POS);
            p.kind = X11_POINTER_RELEASE;
            p.button = Button1;
        }
        if (p.kind == X11_POINTER_MOTION) {
            self->cursor[0] = p.root_x;
            self->cursor[1] = p.root_y;
            self->has_cursor = 1;
        } else if (p.kind == X11_POINTER_PRESS && p.button == Button1) {
            overlay_drag_begin(state, p.root_x, p.root_y);
            self->has_cursor = 0;
            // The pointer stays ours for the whole drag, however fast it moves.
            if (state->dragging && !x11_overlay_grab_pointer(self->dpy, self->xwin)) {
                w_log_printf(W_LOG_POS_FMT "WARN: the pointer could not be grabbed for the drag\n", W_LOG_POS);
            }
        } else if (p.kind == X11_POINTER_RELEASE && p.button == Button1) {
            if (state->dragging) x11_overlay_release_pointer(self->dpy);
            if (overlay_drag_update(state, p.root_x, p.root_y)) overlay_update_position(self, state);
            if (overlay_drag_end(state)) send_settings = true;
        }
    }
    return send_settings;
}

void overlay_drag_frame(overlay_window* self, overlay_state* state) {
    if (state->dragging && self->has_cursor && overlay_drag_update(state, self->cursor[0], self->cursor[1])) {
        overlay_update_position(self, state);
    }
}

bool overlay_draw_if_changed(overlay_window* self, const overlay_state* state, uint64_t now_ms) {
    overlay_view view;
    overlay_view_of(state, &view);
    if (!self->redraw && overlay_view_equal(view, self->drawn)) return false;
    overlay_draw_frame(self, state, now_ms);
    self->drawn = view;
    self->redraw = 0;
    return true;
}

void overlay_draw_frame(overlay_window* self, const overlay_state* state, uint64_t now_ms) {
    SDL_GL_MakeCurrent(self->window, self->gl_context);
    float dt = 1.0f / 60.0f;
    if (self->frame_tick_ms != 0 && now_ms > self->frame_tick_ms) dt = float(now_ms - self->frame_tick_ms) / 1000.0f;
    self->frame_tick_ms = now_ms;
    ImGui::GetStyle() = self->saved_style;
    imgui_gl_new_frame(dt);

    overlay_box box{0, 0, 0, 0};
    if (state->peer_identity_len == 0) {
        box = overlay_box{BOX_X, BOX_Y, ERROR_BOX_W, std::floor(BOX_H)};
        const ImVec4 background = rgb(ERROR_BOX_RGB), black(0, 0, 0, 1);
        fit_window_to_box(self, state, &box);
        draw_box(self, box, OVERLAY_ICON_IDLE, tr(TR_NOT_CONNECTED), &background, &black);
    } else {
        overlay_icon icon = overlay_choose_icon(state);
        if (icon != OVERLAY_ICON_NONE) {
            char text[OVERLAY_TEXT_SIZE];
            bool has_text = overlay_compose_text(state, text, sizeof text);
            box = box_layout(has_text, has_text ? ImGui::CalcTextSize(text).x : 0.0f);
            fit_window_to_box(self, state, &box);
            draw_box(self, box, icon, has_text ? text : nullptr, nullptr, nullptr);
        }
    }
    imgui_gl_render(CLEAR_RGBA);
    // Where the box shrinks, the shape goes first: the frame shown now leaves that part uncovered.
    int32_t next[4], first[4];
    box_pixels(box, next);
    shown_and_next(self->visible, next, first);
    show_pixels(self, first);
    imgui_gl_present();
    show_pixels(self, next);
}

int overlay_window_width_for(float box_right, int room) {
    int want = int(std::ceil(box_right + BOX_X));
    return std::clamp(want, OVERLAY_WINDOW_WIDTH, std::max(room, OVERLAY_WINDOW_WIDTH));
}
