// The settings window's views without a display: a gui_state with an ImGui context of its own
// (the built-in font, no renderer) whose frames draw one view into a pane, with the pointer
// placed by the test, and whose internal socket talks to a fake main's end of
// "inproc://internal-ipc" that records what the window sends.
#pragma once
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <zmq.h>

#include <functional>
#include <vector>

#include "app/internal_ipc.h"
#include "app/ipc_proto.h"
#include "app/ipc_transport.h"
#include "engine/devices.h"
#include "foundation/settings_v3.h"
#include "tests/support/settings_records.h"
#include "ui/gui.h"

class gui_headless : public ::testing::Test {
protected:
    void SetUp() override {
        settings_v3_init();
        gui_world w = gui_get_world();
        w.list_devices = [] { return static_cast<std::vector<devices_list_entry>*>(nullptr); };
        w.free_devices = [](std::vector<devices_list_entry>*) {};
        w.open_url = [](const char* url) { opened().push_back(url); };
        gui_set_world(&w);
        opened().clear();
        ctx = zmq_ctx_new();
        main_end = internal_ipc_bind(ctx);
        gui.zmq_internal_ipc_socket = zmq_socket(ctx, ZMQ_PAIR);
        ASSERT_EQ(zmq_connect(gui.zmq_internal_ipc_socket, INTERNAL_IPC_ADDR), 0);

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
        settings_v3_free(gui.settings);
        zmq_close(gui.zmq_internal_ipc_socket);
        internal_ipc_close(main_end);
        zmq_ctx_term(ctx);
        gui_set_world(nullptr);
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
    bool find(const std::function<void(gui_state*)>& view, const char* label, ImVec2* at, int row = -1) {
        frame(view);
        ImGuiWindow* w = ImGui::FindWindowByName("pane");
        ImGuiID id = row < 0 ? w->GetID(label) : ImHashStr(label, 0, w->GetID(row));
        for (float x = 20; x < 680; x += 40) {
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

    // The settings records the window sent since the last call, in order.
    std::vector<settings_ptr> sent_settings() {
        std::vector<settings_ptr> out;
        for (morvane_ipc_internal_message_t& m : sent()) {
            if (m.which_message == MORVANE_IPC_INTERNAL_MESSAGE_EXTERNAL_MESSAGE_TAG &&
                m.message.external_message.which_message == MORVANE_IPC_MESSAGE_REQUEST_UPDATE_SETTINGS_TAG) {
                out.emplace_back(settings_v3_clone(&m.message.external_message.message.request_update_settings.settings));
            }
            ipc_internal_message_release(&m);
        }
        return out;
    }
    // Every message the window sent since the last call (release each).
    std::vector<morvane_ipc_internal_message_t> sent() {
        std::vector<morvane_ipc_internal_message_t> out;
        for (;;) {
            morvane_ipc_internal_message_t m;
            if (ipc_internal_recv(internal_ipc_socket(main_end), &m, ZMQ_DONTWAIT, false) != IPC_RECV_OK) break;
            out.push_back(m);
        }
        return out;
    }
    static std::vector<std::string>& opened() {
        static std::vector<std::string> urls;
        return urls;
    }

    gui_state gui{};
    void* ctx = nullptr;
    internal_ipc* main_end = nullptr;
    ImGuiContext* imgui = nullptr;
};
