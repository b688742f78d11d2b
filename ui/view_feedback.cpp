/*
 * Draws the Feedback, About and Help views and runs the sending of feedback. The Feedback view
 * edits gui->feedback_email and feedback_message; gui_feedback_send sets SENDING and passes both
 * to starter, feedback_send_async unless gui_feedback_set_starter set another. The sender reports
 * through the sink that gui_feedback_attach installs: post_result posts the outcome to the window
 * thread, where gui_feedback_result sets SENT or ERROR and frees the error text.
 * gui_feedback_status_for turns that state into the status text, its colour and whether Send can
 * be pressed, and gui_feedback_detach clears the sink.
 */
#include "ui/view_feedback.h"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cstdio>

#include "app/feedback_sender.h"
#include "app/update_checker.h"
#include "core/xmalloc.h"
#include "foundation/translations.h"
#include "foundation/w_log.h"
#include "ui/gui.h"
#include "ui/gui_window.h"
#include "ui/render/imgui_impl.h"
#include "ui/view_widgets.h"

// The contact mailbox of the Help view's "Email" button is a build setting (CMake cache variable
// MORVANE_CONTACT_EMAIL).
#ifndef MORVANE_CONTACT_EMAIL
#define MORVANE_CONTACT_EMAIL ""
#endif

namespace {

// Colour of the sent status.
constexpr gui_rgba FEEDBACK_GREEN = {50, 255, 50, 255};

// The function that begins a send; gui_feedback_set_starter replaces it, and null there restores
// this default.
void (*starter)(const std::string&, const std::string&) = feedback_send_async;

ImVec4 col4(gui_rgba c) { return ImGui::ColorConvertU32ToFloat4(IM_COL32(c.r, c.g, c.b, c.a)); }

// Runs on the sender's thread: the outcome goes to the window thread as a posted call.
void post_result(char* error) {
    // error is heap text owned by this call, handed on or freed on every path: by
    // gui_feedback_result, by the posted call when no gui exists any more, or right here when
    // posting fails.
    if (!gui_post(
            [](void* data) {
                char* e = static_cast<char*>(data);
                if (gui_state* gui = gui_self()) {
                    gui_feedback_result(gui, e);
                } else {
                    xfree(e);
                }
            },
            error)) {
        xfree(error);
    }
}

// A row 30 pixels high of link buttons with the horizontal spacing raised by 5 pixels.
struct link_row {
    // Pushed here and popped in the destructor, so every push is matched when the block that holds
    // the row ends.
    link_row() {
        ImVec2 spacing = ImGui::GetStyle().ItemSpacing;
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(spacing.x + 5, spacing.y));
    }
    ~link_row() { ImGui::PopStyleVar(); }
};

bool link_button(const char* label, float width) { return ImGui::Button(label, ImVec2(width, 30)); }

bool image_link(gui_state* gui, uint32_t image, const char* id) {
    // gui->images is indexed by image; with no texture a plain button labelled with the id stands
    // in.
    const imgui_gl_image& img = gui->images[image];
    // PushID keeps the ids of the image buttons distinct from each other.
    ImGui::PushID(id);
    bool clicked = img.texture ? ImGui::ImageButton(img.texture, ImVec2(30, 30)) : ImGui::Button(id, ImVec2(30, 30));
    ImGui::PopID();
    return clicked;
}

void title_row(gui_state* gui, int text_key) {
    ImGui::PushFont(gui->font_32);
    ImGui::TextUnformatted(tr(text_key));
    ImGui::PopFont();
}

}  // namespace

// ---- Feedback -----------------------------------------------------------------------------------

void gui_render_feedback_view(gui_state* gui) {
    gui_view_title(gui, tr(4));
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(tr(201));
    ImGui::SetNextItemWidth(-1);
    ImGui::InputText("##feedback_email", &gui->feedback_email, ImGuiInputTextFlags_AllowTabInput);
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(tr(202));

    // The message box takes the height left minus 35 pixels for the status row, and never less
    // than 100.
    float height = std::max(ImGui::GetContentRegionAvail().y - 35, 100.0f);
    ImGui::InputTextMultiline("##feedback_message", &gui->feedback_message, ImVec2(-1, height),
                              ImGuiInputTextFlags_AllowTabInput);

    gui_feedback_status status = gui_feedback_status_for(gui->feedback_state, gui->feedback_error);
    float send_width = 120;
    // The status text wraps before it reaches the Send button's column.
    float status_width = ImGui::GetContentRegionAvail().x - send_width - ImGui::GetStyle().ItemSpacing.x;
    ImGui::AlignTextToFramePadding();
    ImGui::PushStyleColor(ImGuiCol_Text, col4(status.colour));
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + std::max(status_width, 1.0f));
    ImGui::TextUnformatted(status.text.c_str());  // the server's reply is only ever text
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    ImGui::SameLine(ImGui::GetWindowContentRegionMax().x - send_width);
    // Send is disabled while sending and after success.
    ImGui::BeginDisabled(!status.send_enabled);
    if (ImGui::Button(tr(174), ImVec2(send_width, 25))) gui_feedback_send(gui);
    ImGui::EndDisabled();
}

void gui_feedback_open(gui_state* gui) {
    // Only a finished send clears the form; after an error the text stays for another try.
    if (gui->feedback_state == GUI_FEEDBACK_SENT) {
        gui->feedback_state = GUI_FEEDBACK_IDLE;
        gui->feedback_error.clear();
        gui->feedback_email.clear();
        gui->feedback_message.clear();
    }
    gui->gui_view = GUI_VIEW_feedback;
}

void gui_feedback_attach(void) { feedback_set_result_sink(post_result); }
void gui_feedback_detach(void) { feedback_set_result_sink(nullptr); }

void gui_feedback_send(gui_state* gui) {
    // An empty message becomes an error without calling starter; an empty email is allowed.
    if (gui->feedback_message.empty()) {
        gui->feedback_state = GUI_FEEDBACK_ERROR;
        gui->feedback_error = tr(206);
        return;
    }
    gui->feedback_state = GUI_FEEDBACK_SENDING;
    starter(gui->feedback_email, gui->feedback_message);
}

void gui_feedback_result(gui_state* gui, char* error) {
    // A null error means success.
    gui->feedback_state = error ? GUI_FEEDBACK_ERROR : GUI_FEEDBACK_SENT;
    // Copied into the string before the buffer is freed.
    gui->feedback_error = error ? error : "";
    xfree(error);
}

void gui_feedback_set_starter(void (*start)(const std::string&, const std::string&)) {
    starter = start ? start : feedback_send_async;
}

gui_feedback_status gui_feedback_status_for(uint32_t state, const std::string& error) {
    switch (state) {
        case GUI_FEEDBACK_SENDING: return {tr(203), GUI_WHITE, false};
        case GUI_FEEDBACK_SENT: return {tr(204), FEEDBACK_GREEN, false};
        case GUI_FEEDBACK_ERROR: {
            std::string text = tr(205);
            size_t at = text.find("%s");
            // Put in with replace rather than formatted, so a '%' in the error text is shown as it
            // is; only the first "%s" is replaced.
            if (at != std::string::npos) text.replace(at, 2, error);
            return {text, GUI_RED, true};
        }
    }
    // IDLE and any other state show no text and keep Send enabled.
    return {"", GUI_WHITE, true};
}

// ---- About --------------------------------------------------------------------------------------

std::string gui_about_text(const char* date) {
    std::string version = UPDATE_CHECKER_OWN_VERSION;
    // Anything from '+' on is dropped: "1.2.3+abc" becomes "1.2.3".
    version = version.substr(0, version.find('+'));
    char text[256];
    snprintf(text, sizeof text, tr(247), version.c_str(), date);
    return text;
}

void gui_render_about_view(gui_state* gui) {
    title_row(gui, 181);
    // __DATE__ is the date this file was compiled.
    gui_wrapped_text(gui_about_text(__DATE__).c_str());

    imgui_impl_spacer(10);
    gui_wrapped_text(tr(250));
    imgui_impl_spacer(1);
    // At least 150 pixels, and never narrower than its label.
    float review_width = std::max(150.0f, ImGui::CalcTextSize(tr(251)).x + 2 * ImGui::GetStyle().FramePadding.x);
    if (ImGui::Button(tr(251), ImVec2(review_width, 30))) gui_open_url(gui, "/review", "Morvane_app_review");

    imgui_impl_spacer(10);
    gui_wrapped_text(tr(252));
    imgui_impl_spacer(1);
    {
        link_row row;
        // Zero frame padding lets labels fit the fixed widths; it is popped before the row pops
        // its spacing.
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
        const char* source = "Morvane_app_about";
        if (link_button(tr(253), 70)) gui_open_url(gui, "/", source);
        ImGui::SameLine();
        if (link_button(tr(254), 90)) gui_open_url(gui, "/changelog/", source);
        ImGui::SameLine();
        if (image_link(gui, GUI_IMAGE_LINK_DISCORD, "D")) gui_open_url(gui, "/discord", source);
        ImGui::SameLine();
        if (image_link(gui, GUI_IMAGE_LINK_YOUTUBE, "Y")) gui_open_url(gui, "/youtube", source);
        ImGui::SameLine();
        if (image_link(gui, GUI_IMAGE_LINK_GITHUB, "G")) gui_open_url(gui, "/github", source);
        ImGui::PopStyleVar();
    }
    imgui_impl_spacer(10);
}

// ---- Help ---------------------------------------------------------------------------------------

void gui_render_help_view(gui_state* gui) {
    title_row(gui, 180);
    gui_wrapped_text(tr(255));
    {
        link_row row;
        if (link_button(tr(256), 120)) gui_open_url(gui, "/posts/troubleshooting/", "Morvane_app_help");
        ImGui::SameLine();
        if (link_button(tr(257), 65)) gui_open_url(gui, "/tags/guide/", "Morvane_app_about");
    }
    imgui_impl_spacer(5);
    gui_wrapped_text(tr(258));
    // This row lives to the end of the function, so its spacing covers the remaining buttons.
    link_row row;
    if (link_button(tr(259), 115)) gui_feedback_open(gui);
    ImGui::SameLine();
    if (link_button(tr(260), 135)) gui_open_url(gui, "/discord", "Morvane_app_about");
    ImGui::SameLine();
    if (link_button(tr(192), 55)) {
        // When the build sets no contact address, a click is only logged.
        if (MORVANE_CONTACT_EMAIL[0] == '\0') {
            w_log_printf(W_LOG_POS_FMT "no contact address in this build (MORVANE_CONTACT_EMAIL)\n", W_LOG_POS);
        } else {
            // The scheme and the address are joined by string-literal concatenation at compile
            // time.
            gui_get_world().open_url("mailto:" MORVANE_CONTACT_EMAIL);
        }
    }
}
