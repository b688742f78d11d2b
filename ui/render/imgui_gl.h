// The drawing side of the immediate-mode UI, shared by the settings window and the overlay:
// an ImGui context on an SDL window's OpenGL context (ImGui's own OpenGL 3 renderer), the
// frame's start and end, images loaded into GL textures, and the shutdown that ends the
// context with a hook for what the program made on it.
//
// Everything runs on the thread that made the window and whose GL context is current.
#pragma once
#include <cstddef>
#include <cstdint>

#include <imgui.h>

struct SDL_Window;

// An image as ImGui draws it: the texture, its width and height.
struct imgui_gl_image {
    ImTextureID texture;  // the GL texture name; null when none
    uint16_t w, h;
};

// Decodes an image (PNG or any format stb_image reads) into 8-bit RGBA pixels whatever the
// stored channel count; null on failure. Free with imgui_gl_free_pixels.
uint8_t* imgui_gl_decode_rgba(const uint8_t* data, size_t size, int* w, int* h);
void imgui_gl_free_pixels(uint8_t* pixels);

// Decodes the image and uploads it into a new texture of the current GL context. A failure is
// fatal ("stbi_load failed for %p", "glTexImage2D failed for %p"): the programs load only
// their own resources, so it means a damaged program file. The texture lives as long as the
// GL context.
imgui_gl_image imgui_gl_load_image_from_memory(const uint8_t* data, size_t size);

// Makes the ImGui context for the window on its GL context (already current), sets up its
// input (imgui_impl_init_io) and the OpenGL 3 renderer. Null when the renderer cannot start.
ImGuiContext* imgui_gl_init(SDL_Window* window, void* gl_context);

// Starts a frame: display size and framebuffer scale from the window, the time step, the
// renderer's frame, ImGui::NewFrame. Replay the queued input (imgui_impl_replay_events) first.
void imgui_gl_new_frame(float delta_seconds);

// Ends the frame: clears the window's back buffer to the colour and draws ImGui's lists into
// it; imgui_gl_present then shows it (with the vertical blank). A modal's background dimming is
// drawn at full strength from the modal's first frame (no fade).
void imgui_gl_render(const float clear_rgba[4]);
void imgui_gl_present(void);

// Ends the context: the renderer's objects and the font atlas, the ImGui context, then
// before_context_release (the program releases what it made on the context itself), then the
// GL context. Nothing happens without a context.
void imgui_gl_shutdown(void (*before_context_release)(void* user), void* user);
