// The settings window's views without a display: a gui_state with an ImGui context of its own
// (the built-in font, no renderer) whose frames draw one view into a pane, with the pointer
// placed by the test, and whose internal socket talks to a fake main's end of
// "inproc://internal-ipc" that records what the window sends (tests/support/gui_socket.h).
#pragma once
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "engine/devices.h"
#include "tests/support/gui_socket.h"

class gui_headless : public gui_socket_test {
protected:
    void SetUp() override {
        settings_v3_init();
        gui_world w = gui_get_world();
        w.list_devices = [] { return static_cast<std::vector<devices_list_entry>*>(nullptr); };
        w.free_devices = [](std::vector<devices_list_entry>*) {};
        w.open_url = [](const char* url) { opened().push_back(url); };
        gui_set_world(&w);
        opened().clear();
        gui_socket_test::SetUp();

        imgui = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = ImVec2(680, 576);
        io.DeltaTime = 1.0f / 60;
        io.IniFilename = nullptr;
        io.Fonts->AddFontDefault();
        unsigned char* pixels;
        int width, height;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
        gui.font_16 = gui.font_24 = gui.font_32 = io.Fonts->Fonts[0];
        gui.imgui_ctx = imgui;
    }

    void TearDown() override {
        ImGui::DestroyContext(imgui);
        gui_socket_test::TearDown();
    }

    // Takes a settings record as main would send it, and forgets what that sent.
    void use(const morvane_settings_t* s) {
        set_settings(&gui, s);
        sent_settings();
    }
    morvane_profile_settings_t& ps() { return settings_v3_get_current_profile(gui.settings)->settings; }

    // One frame drawing `view` into a pane of the window's size, the pointer at (x, y) with the
    // left button held or not; `now` is the window's clock.
    void frame(const std::function<void(gui_state*)>& view, float x = -1, float y = -1, bool down = false) {
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = ImVec2(x, y);
        io.MouseDown[0] = down;
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(io.DisplaySize);
        ImGui::Begin("pane", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
        view(&gui);
        ImGui::End();
        ImGui::Render();
    }
    // A click: pressed in one frame, released in the next.
    void click(const std::function<void(gui_state*)>& view, float x, float y) {
        frame(view, x, y, true);
        frame(view, x, y, false);
    }

    // Where the pointer hovers an enabled item of the view, found by moving the pointer over the
    // pane without a button; the item by its label, inside PushID(row) when row >= 0. False when
    // nowhere.
    bool find(const std::function<void(gui_state*)>& view, const char* label, ImVec2* at, int row = -1,
              float step_x = 40) {
        frame(view);
        ImGuiWindow* w = ImGui::FindWindowByName("pane");
        ImGuiID id = row < 0 ? w->GetID(label) : ImHashStr(label, 0, w->GetID(row));
        for (float x = 20; x < 680; x += step_x) {
            for (float y = 2; y < 576; y += 3) {
                frame(view, x, y, false);
                ImGuiContext* g = ImGui::GetCurrentContext();
                if (g->HoveredId == id && !g->HoveredIdDisabled) {
                    *at = ImVec2(x, y);
                    return true;
                }
            }
        }
        return false;
    }

    // Whether the last frame filled anything in this colour (above max_y); *top and *bottom (when
    // given) get the highest and lowest visible row of those fills, cut by their clip rectangles.
    static bool drawn_in(ImU32 colour, float* top = nullptr, float* bottom = nullptr, float max_y = 1e9f) {
        ImDrawData* d = ImGui::GetDrawData();
        bool found = false;
        float lo = 1e9f, hi = -1e9f;
        for (int l = 0; d && l < d->CmdListsCount; ++l) {
            const ImDrawList* list = d->CmdLists[l];
            for (const ImDrawCmd& cmd : list->CmdBuffer) {
                for (unsigned i = 0; i < cmd.ElemCount; ++i) {
                    const ImDrawVert& v = list->VtxBuffer[int(cmd.VtxOffset + list->IdxBuffer[int(cmd.IdxOffset + i)])];
                    if (v.col != colour || v.pos.y > max_y) continue;
                    found = true;
                    lo = std::min(lo, std::max(v.pos.y, cmd.ClipRect.y));
                    hi = std::max(hi, std::min(v.pos.y, cmd.ClipRect.w));
                }
            }
        }
        if (top) *top = lo;
        if (bottom) *bottom = hi;
        return found;
    }

    static std::vector<std::string>& opened() {
        static std::vector<std::string> urls;
        return urls;
    }

    ImGuiContext* imgui = nullptr;
};
