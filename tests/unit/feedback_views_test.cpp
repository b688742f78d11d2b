// The Feedback and About views without a display: the form's states and what Send does, the
// reset when the view is selected again, and About's version line.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/xmalloc.h"
#include "tests/support/gui_headless.h"
#include "ui/view_feedback.h"

namespace {

// A function-local list so the starter and every test share it; SetUp clears it.
std::vector<std::pair<std::string, std::string>>& started() {
    static std::vector<std::pair<std::string, std::string>> s;
    return s;
}
// Installed as the starter so Send records its email and message and starts no real sender.
void record_start(const std::string& email, const std::string& message) { started().emplace_back(email, message); }

class FeedbackView : public gui_headless {
protected:
    // Starting on About lets the tests see gui_feedback_open switch the view to feedback.
    void SetUp() override {
        gui_headless::SetUp();
        gui_feedback_set_starter(record_start);
        started().clear();
        gui.gui_view = GUI_VIEW_about;
    }
    void TearDown() override {
        gui_feedback_set_starter(nullptr);
        gui_headless::TearDown();
    }
};

const gui_rgba GREEN = {50, 255, 50, 255};

}  // namespace

// An empty message is refused before the starter runs; the state turns to error and Send stays
// enabled for another try.
TEST_F(FeedbackView, AnEmptyMessageIsAnErrorAndStartsNothing) {
    gui.feedback_email = "me@x.org";
    gui_feedback_send(&gui);
    EXPECT_TRUE(started().empty());
    EXPECT_EQ(gui.feedback_state, GUI_FEEDBACK_ERROR);
    gui_feedback_status st = gui_feedback_status_for(gui.feedback_state, gui.feedback_error);
    EXPECT_EQ(st.text, "Error: Message can't be empty");
    EXPECT_EQ(st.colour, GUI_RED);
    EXPECT_TRUE(st.send_enabled);
}

TEST_F(FeedbackView, ASentFormShowsSuccessAndIsEmptyWhenSelectedAgain) {
    gui.feedback_email = "me@x.org";
    gui.feedback_message = "a b&c";
    gui_feedback_send(&gui);
    ASSERT_EQ(started().size(), 1u);
    EXPECT_EQ(started()[0], std::make_pair(std::string("me@x.org"), std::string("a b&c")));
    EXPECT_EQ(gui.feedback_state, GUI_FEEDBACK_SENDING);
    gui_feedback_status st = gui_feedback_status_for(gui.feedback_state, gui.feedback_error);
    EXPECT_EQ(st.text, "Sending...");
    EXPECT_FALSE(st.send_enabled);

    // A null result counts as success.
    gui_feedback_result(&gui, nullptr);
    st = gui_feedback_status_for(gui.feedback_state, gui.feedback_error);
    EXPECT_EQ(st.text, "Success! Thanks for your feedback!");
    EXPECT_EQ(st.colour, GREEN);
    EXPECT_FALSE(st.send_enabled);

    // Opening after a success resets the state to idle and clears both texts.
    gui_feedback_open(&gui);
    EXPECT_EQ(gui.gui_view, GUI_VIEW_feedback);
    EXPECT_EQ(gui.feedback_state, GUI_FEEDBACK_IDLE);
    EXPECT_TRUE(gui.feedback_email.empty());
    EXPECT_TRUE(gui.feedback_message.empty());
    EXPECT_TRUE(gui_feedback_status_for(gui.feedback_state, gui.feedback_error).send_enabled);
}

TEST_F(FeedbackView, AnErrorKeepsTheTextsAndShowsTheReplyAsText) {
    gui.feedback_message = "hello";
    gui_feedback_send(&gui);
    // The reply text goes in as an xstrdup copy and is shown after "Error: " as it is, format
    // signs and markup included.
    gui_feedback_result(&gui, xstrdup("%s%n <b>busy</b>"));
    // Opening after an error keeps the state and the texts, unlike after a success.
    gui_feedback_open(&gui);
    EXPECT_EQ(gui.feedback_state, GUI_FEEDBACK_ERROR);
    EXPECT_EQ(gui.feedback_message, "hello");
    gui_feedback_status st = gui_feedback_status_for(gui.feedback_state, gui.feedback_error);
    EXPECT_EQ(st.text, "Error: %s%n <b>busy</b>");
    EXPECT_EQ(st.colour, GUI_RED);
    EXPECT_TRUE(st.send_enabled);

    // The Send button of the drawn form starts the next send.
    frame(gui_render_feedback_view);
    ImVec2 at;
    ASSERT_TRUE(find(gui_render_feedback_view, "Send", &at));
    click(gui_render_feedback_view, at.x, at.y);
    ASSERT_EQ(started().size(), 2u);
    EXPECT_EQ(started()[1].second, "hello");
    // The click set the state to sending, and the drawn form then has no Send to find.
    EXPECT_FALSE(find(gui_render_feedback_view, "Send", &at));  // disabled while sending
}

TEST(AboutView, VersionLine) {
    // The line is "Morvane 6.0.1, released on " followed by the date exactly as given; __DATE__
    // always has the eleven-character "Mmm dd yyyy" form, so only the length is checked.
    EXPECT_EQ(gui_about_text("Oct  5 2026"), "Morvane 6.0.1, released on Oct  5 2026");
    std::string built = gui_about_text(__DATE__);
    EXPECT_EQ(built.size(), std::string("Morvane 6.0.1, released on Mmm dd yyyy").size()) << built;
}
