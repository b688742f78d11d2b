/*
 * Holds the one window, GL context and ImGui context in the file-level state s. imgui_gl_init
 * fills s, and each frame then runs imgui_gl_new_frame, imgui_gl_render and imgui_gl_present
 * against its window. imgui_gl_shutdown tears the pieces down in order and empties s. Image
 * loading is separate from s: stb_image decodes to RGBA, and the pixels are uploaded into a
 * texture of whatever GL context is current.
 */
#include "ui/render/imgui_gl.h"

#include <SDL2/SDL.h>
#include <GL/gl.h>
#include <stb_image.h>

#include <backends/imgui_impl_opengl3.h>
#include <imgui_internal.h>

#include "foundation/w_log.h"
#include "ui/render/imgui_impl.h"

namespace {

struct gl_state {
    SDL_Window* window = nullptr;
    SDL_GLContext gl = nullptr;
    ImGuiContext* ctx = nullptr;
};

gl_state s;

}  // namespace

uint8_t* imgui_gl_decode_rgba(const uint8_t* data, size_t size, int* w, int* h) {
    int channels = 0;
    // The size goes to stb_image as an int, so anything above the largest int is refused before
    // the cast.
    if (!data || size == 0 || size > 0x7FFFFFFF) return nullptr;
    // The 4 asks stb_image for RGBA output whatever the file holds; channels receives the stored
    // count and is not used.
    return stbi_load_from_memory(data, int(size), w, h, &channels, 4);
}

void imgui_gl_free_pixels(uint8_t* pixels) { stbi_image_free(pixels); }

imgui_gl_image imgui_gl_load_image_from_memory(const uint8_t* data, size_t size) {
    int w = 0, h = 0;
    uint8_t* pixels = imgui_gl_decode_rgba(data, size, &w, &h);
    // The 0xFFFF limit matches the uint16_t width and height of imgui_gl_image.
    if (!pixels || w > 0xFFFF || h > 0xFFFF) w_assert_msg("stbi_load failed for %p", static_cast<const void*>(data));
    GLuint tex = 0;
    glGenTextures(1, &tex);
    glBindTexture(GL_TEXTURE_2D, tex);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // RGBA8 rows are whole multiples of 4 bytes, so an alignment of 4 reads them with no row
    // padding.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
    GLenum err = glGetError();
    // The decoded pixels are freed once the upload has been attempted, whether or not it worked.
    stbi_image_free(pixels);
    if (tex == 0 || err != GL_NO_ERROR) w_assert_msg("glTexImage2D failed for %p", static_cast<const void*>(data));
    return imgui_gl_image{reinterpret_cast<ImTextureID>(static_cast<uintptr_t>(tex)), uint16_t(w), uint16_t(h)};
}

ImGuiContext* imgui_gl_init(SDL_Window* window, void* gl_context) {
    s.window = window;
    s.gl = gl_context;
    s.ctx = ImGui::CreateContext();
    imgui_impl_init_io();
    if (!ImGui_ImplOpenGL3_Init("#version 130")) {
        w_log_printf(W_LOG_POS_FMT "ERR: ImGui_ImplOpenGL3_Init failed\n", W_LOG_POS);
        ImGui::DestroyContext(s.ctx);
        // Emptying s makes a later imgui_gl_shutdown do nothing; the GL context passed in is not
        // deleted here.
        s = gl_state{};
        return nullptr;
    }
    return s.ctx;
}

void imgui_gl_new_frame(float delta_seconds) {
    ImGuiIO& io = ImGui::GetIO();
    int w = 0, h = 0, fw = 0, fh = 0;
    SDL_GetWindowSize(s.window, &w, &h);
    SDL_GL_GetDrawableSize(s.window, &fw, &fh);
    io.DisplaySize = ImVec2(float(w), float(h));
    // Worked case: a 680 x 576 window with a 1360 x 1152 drawable gives a scale of 2.0. The scale
    // is left unchanged when the window reports a zero size, which avoids a division by zero.
    if (w > 0 && h > 0) io.DisplayFramebufferScale = ImVec2(float(fw) / float(w), float(fh) / float(h));
    // ImGui requires a positive time step, so a zero or negative step becomes 1 ms.
    io.DeltaTime = delta_seconds > 0.0f ? delta_seconds : 1.0f / 1000.0f;
    ImGui_ImplOpenGL3_NewFrame();
    ImGui::NewFrame();
}

void imgui_gl_render(const float clear_rgba[4]) {
    // A modal's dimming shows at full strength from its first frame: ImGui fades it in over the
    // frames drawn, and a window that draws only on change draws a few and then none for a
    // second (the dimming stood at a sixth of its strength meanwhile).
    if (ImGui::GetTopMostAndVisiblePopupModal()) ImGui::GetCurrentContext()->DimBgRatio = 1.0f;
    ImGui::Render();
    int fw = 0, fh = 0;
    SDL_GL_GetDrawableSize(s.window, &fw, &fh);
    // The viewport uses the drawable size in pixels, which can differ from the window size on
    // scaled displays.
    glViewport(0, 0, fw, fh);
    glClearColor(clear_rgba[0], clear_rgba[1], clear_rgba[2], clear_rgba[3]);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
}

void imgui_gl_present(void) { SDL_GL_SwapWindow(s.window); }

void imgui_gl_shutdown(void (*before_context_release)(void* user), void* user) {
    if (!s.ctx) return;
    ImGui_ImplOpenGL3_Shutdown();
    ImGui::DestroyContext(s.ctx);
    // The GL context is saved before s is emptied. The callback then runs after ImGui is gone but
    // while the GL context still exists, so it can delete its own textures.
    SDL_GLContext gl = s.gl;
    s = gl_state{};
    if (before_context_release) before_context_release(user);
    if (gl) SDL_GL_DeleteContext(gl);
}
