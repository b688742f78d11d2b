// The immediate-mode back-end's input queue (key table, paste, replay), wrapped-text height and
// image decoding, run on a headless ImGui context (no window, no renderer).
#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <stb_image_write.h>

#include <cstring>
#include <string>
#include <vector>

#include <imgui_internal.h>

#include "ui/render/imgui_gl.h"
#include "ui/render/imgui_impl.h"

namespace {

// Copies the queued events out before freeing the queue, because the pointer filled in by
// imgui_impl_queued is read only up to the free. Each call therefore returns just the events
// queued since the last take.
std::vector<imgui_impl_event> take_queue() {
    const imgui_impl_event* events;
    size_t n = imgui_impl_queued(&events);
    std::vector<imgui_impl_event> out(events, events + n);
    imgui_impl_free_events();
    return out;
}

// One queued key event reduced to its code and down flag. The defaulted comparison lets whole
// vectors of expected keys be checked with one EXPECT_EQ.
struct key_rec {
    uint32_t key, down;
    bool operator==(const key_rec&) const = default;
};

// Fails the test if any queued event is not a key, so a table row that also queues a character or
// scroll is caught.
std::vector<key_rec> take_keys() {
    std::vector<key_rec> keys;
    for (const imgui_impl_event& e : take_queue()) {
        EXPECT_EQ(e.type, IMGUI_IMPL_EVENT_KEY);
        keys.push_back({e.key.key, e.key.down});
    }
    return keys;
}

// Fails the test on any queued event that is not a character.
std::vector<uint32_t> take_chars() {
    std::vector<uint32_t> chars;
    for (const imgui_impl_event& e : take_queue()) {
        EXPECT_EQ(e.type, IMGUI_IMPL_EVENT_CHAR);
        chars.push_back(e.ch.character);
    }
    return chars;
}

// A headless ImGui context with the back-end's IO, and frames with one edit box.
class ImguiFrames : public ::testing::Test {
protected:
    void SetUp() override {
        // The queue lives outside the ImGui context, so it is emptied before the context exists;
        // events left by an earlier test are then not replayed into this one.
        imgui_impl_free_events();
        ImGui::CreateContext();
        imgui_impl_init_io();
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = ImVec2(400, 300);
        io.DeltaTime = 1.0f / 60.0f;
        unsigned char* pixels;
        int w, h;
        // Builds the font atlas, which NewFrame needs even though no renderer ever uploads it.
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
        // Each test starts with an empty edit box.
        buf[0] = 0;
    }
    void TearDown() override {
        // Leave no key held for the next test.
        for (uint32_t k = 1; k < IMGUI_IMPL_KEY_MAX; ++k) imgui_impl_push_key(k, false);
        // Replaying the releases makes them reach this context before it is destroyed.
        imgui_impl_replay_events();
        ImGui::DestroyContext();
        // A replay can leave events queued for later frames, as the press-and-release test shows;
        // those are dropped here.
        imgui_impl_free_events();
    }

    // One frame: replay, then an edit box; the first frame clicks into it.
    void frame() {
        // Replaying before NewFrame puts the queued input into io for this frame.
        imgui_impl_replay_events();
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(400, 300));
        ImGui::Begin("w", nullptr, ImGuiWindowFlags_NoDecoration);
        // Focus is asked for only once; asking on every frame would make the box active again
        // after Escape leaves it.
        if (!focused) {
            ImGui::SetKeyboardFocusHere();
            focused = true;
        }
        // buf is 64 bytes, so the box holds at most 63 characters plus the terminator.
        ImGui::InputText("##edit", buf, sizeof buf);
        ImGui::End();
        ImGui::Render();
    }
    void frames(int n) {
        for (int i = 0; i < n; ++i) frame();
    }
    void type(const char* text) {
        SDL_Event e{};
        e.type = SDL_TEXTINPUT;
        // The event is zeroed and at most size minus one bytes are copied, so the last byte stays
        // a terminator.
        strncpy(e.text.text, text, sizeof e.text.text - 1);
        EXPECT_TRUE(imgui_impl_handle_event(&e));
        // Two frames are run because a character can be held back a frame, as the Control case
        // below shows.
        frames(2);
    }
    void press(uint32_t vk, bool ctrl) {
        // The press and release are queued before any frame. The replay spreads them over frames,
        // press in one and release in the next, so three frames let the box see both and act on
        // them.
        imgui_impl_handle_key(vk, true, ctrl);
        imgui_impl_handle_key(vk, false, ctrl);
        frames(3);
    }

    char buf[64];
    bool focused = false;
};

}  // namespace

TEST(ImguiImplKeys, KeyTableQueuesTheEditingKeys) {
    struct row {
        uint32_t vk;
        bool ctrl;
        std::vector<key_rec> pressed;
    };
    // Each row gives a key code, the Control flag and the keys its press must queue, in order. The
    // End and Home rows expect two keys each, one for the text and one for scrolling.
    const row rows[] = {
        {0x10, false, {{IMGUI_IMPL_KEY_SHIFT, 1}}},
        {0xA0, false, {{IMGUI_IMPL_KEY_SHIFT, 1}}},
        {0xA1, false, {{IMGUI_IMPL_KEY_SHIFT, 1}}},
        {0x2E, false, {{IMGUI_IMPL_KEY_DEL, 1}}},
        {0x0D, false, {{IMGUI_IMPL_KEY_ENTER, 1}}},
        {0x6C, false, {{IMGUI_IMPL_KEY_ENTER, 1}}},
        {0x09, false, {{IMGUI_IMPL_KEY_TAB, 1}}},
        {0x08, false, {{IMGUI_IMPL_KEY_BACKSPACE, 1}}},
        {0x1B, false, {{IMGUI_IMPL_KEY_TEXT_RESET_MODE, 1}}},
        {0x21, false, {{IMGUI_IMPL_KEY_SCROLL_UP, 1}}},
        {0x22, false, {{IMGUI_IMPL_KEY_SCROLL_DOWN, 1}}},
        {0x23, false, {{IMGUI_IMPL_KEY_TEXT_END, 1}, {IMGUI_IMPL_KEY_SCROLL_END, 1}}},
        {0x24, false, {{IMGUI_IMPL_KEY_TEXT_START, 1}, {IMGUI_IMPL_KEY_SCROLL_START, 1}}},
        {0x25, false, {{IMGUI_IMPL_KEY_LEFT, 1}}},
        {0x25, true, {{IMGUI_IMPL_KEY_TEXT_WORD_LEFT, 1}}},
        {0x27, false, {{IMGUI_IMPL_KEY_RIGHT, 1}}},
        {0x27, true, {{IMGUI_IMPL_KEY_TEXT_WORD_RIGHT, 1}}},
        {0x26, false, {{IMGUI_IMPL_KEY_UP, 1}}},
        {0x28, false, {{IMGUI_IMPL_KEY_DOWN, 1}}},
        {'A', true, {{IMGUI_IMPL_KEY_TEXT_SELECT_ALL, 1}}},
        {'B', true, {{IMGUI_IMPL_KEY_TEXT_LINE_START, 1}}},
        {'C', true, {{IMGUI_IMPL_KEY_COPY, 1}}},
        {'E', true, {{IMGUI_IMPL_KEY_TEXT_LINE_END, 1}}},
        {'R', true, {{IMGUI_IMPL_KEY_TEXT_REDO, 1}}},
        {'V', true, {{IMGUI_IMPL_KEY_PASTE, 1}}},
        {'X', true, {{IMGUI_IMPL_KEY_CUT, 1}}},
        {'Z', true, {{IMGUI_IMPL_KEY_TEXT_UNDO, 1}}},
    };
    // Empties the queue so the first row does not see events from earlier tests.
    imgui_impl_free_events();
    for (const row& r : rows) {
        SCOPED_TRACE(r.vk);
        // A true return means the key was taken. The press must queue exactly the row's keys, and
        // take_keys empties the queue before the release is sent.
        EXPECT_TRUE(imgui_impl_handle_key(r.vk, true, r.ctrl));
        EXPECT_EQ(take_keys(), r.pressed);
        EXPECT_TRUE(imgui_impl_handle_key(r.vk, false, r.ctrl));
        // The release is expected to queue the same keys, in the same order, with down set to 0.
        std::vector<key_rec> released = r.pressed;
        for (key_rec& k : released) k.down = 0;
        EXPECT_EQ(take_keys(), released);
    }
    // Letters without Control and keys outside the table are not taken.
    for (uint32_t vk : {uint32_t('A'), uint32_t('V'), uint32_t('Q'), 0x70u /* F1 */, 0x11u /* Control */}) {
        SCOPED_TRACE(vk);
        EXPECT_FALSE(imgui_impl_handle_key(vk, true, false));
        EXPECT_FALSE(imgui_impl_handle_key(vk, false, false));
        EXPECT_TRUE(take_keys().empty());
    }
}

TEST(ImguiImplKeys, InsertTogglesOnEachRelease) {
    imgui_impl_free_events();
    EXPECT_TRUE(imgui_impl_handle_key(0x2D, true, false));
    EXPECT_TRUE(take_keys().empty());  // the press is taken, nothing queued
    // The toggle happens on the release, which queues exactly one mode key.
    imgui_impl_handle_key(0x2D, false, false);
    std::vector<key_rec> first = take_keys();
    imgui_impl_handle_key(0x2D, true, false);
    imgui_impl_handle_key(0x2D, false, false);
    std::vector<key_rec> second = take_keys();
    // ASSERT rather than EXPECT, so first[0] and second[0] below are read only when they exist.
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    // The first release of the process's life gives insert mode, the next replace mode, and so on.
    EXPECT_EQ(first[0], (key_rec{IMGUI_IMPL_KEY_TEXT_INSERT_MODE, 1}));
    EXPECT_EQ(second[0], (key_rec{IMGUI_IMPL_KEY_TEXT_REPLACE_MODE, 1}));
}

TEST(ImguiImplKeys, ReleasingArrowOrLetterAfterControlStillReleasesTheShortcut) {
    imgui_impl_free_events();
    imgui_impl_handle_key(0x25, true, true);    // Ctrl+Left
    // The release comes with Control off, yet it must release the word-left key the press queued,
    // not the plain Left key that a Control-less lookup would give.
    imgui_impl_handle_key(0x25, false, false);  // Control let go first
    imgui_impl_handle_key('A', true, true);
    imgui_impl_handle_key('A', false, false);
    // Each shortcut is released right after its press, so no shortcut stays held when Control is
    // let go first.
    EXPECT_EQ(take_keys(), (std::vector<key_rec>{{IMGUI_IMPL_KEY_TEXT_WORD_LEFT, 1},
                                                 {IMGUI_IMPL_KEY_TEXT_WORD_LEFT, 0},
                                                 {IMGUI_IMPL_KEY_TEXT_SELECT_ALL, 1},
                                                 {IMGUI_IMPL_KEY_TEXT_SELECT_ALL, 0}}));
}

TEST(ImguiImplEvents, SdlMouseAndTextEvents) {
    imgui_impl_free_events();
    SDL_Event e{};
    e.type = SDL_MOUSEWHEEL;
    e.wheel.y = 1;
    // Each wheel event queues one scroll event with x left at 0: here y = 1.
    EXPECT_TRUE(imgui_impl_handle_event(&e));
    e.wheel.y = -2;
    imgui_impl_handle_event(&e);
    e.wheel.direction = SDL_MOUSEWHEEL_FLIPPED;
    // The same y of -2 with the direction flipped comes out as +2, as q[2] checks.
    imgui_impl_handle_event(&e);
    // The event is zeroed again so no wheel fields carry over into the button event.
    e = SDL_Event{};
    e.type = SDL_MOUSEBUTTONUP;
    e.button.button = SDL_BUTTON_LEFT;
    e.button.x = 5;
    e.button.y = 6;
    EXPECT_TRUE(imgui_impl_handle_event(&e));
    e.button.button = SDL_BUTTON_X1;  // side buttons are not the edit boxes' business
    // Returning false for the side button also queues nothing, which the count of 5 below
    // confirms: three scrolls, one left-button release and one character.
    EXPECT_FALSE(imgui_impl_handle_event(&e));
    e = SDL_Event{};
    e.type = SDL_TEXTINPUT;
    // The control character is dropped while 'z' is still queued, so only one character event
    // results.
    strcpy(e.text.text, "\x01z");  // control characters are dropped
    EXPECT_TRUE(imgui_impl_handle_event(&e));

    std::vector<imgui_impl_event> q = take_queue();
    ASSERT_EQ(q.size(), 5u);
    EXPECT_EQ(q[0].type, IMGUI_IMPL_EVENT_SCROLL);
    EXPECT_EQ(q[0].scroll.x, 0.0f);
    EXPECT_EQ(q[0].scroll.y, 1.0f);
    EXPECT_EQ(q[1].scroll.y, -2.0f);
    EXPECT_EQ(q[2].scroll.y, 2.0f);
    EXPECT_EQ(q[3].type, IMGUI_IMPL_EVENT_BUTTON);
    EXPECT_EQ(q[3].button.button, IMGUI_IMPL_BUTTON_LEFT);
    EXPECT_EQ(q[3].button.down, 0u);
    EXPECT_EQ(q[3].button.x, 5);
    EXPECT_EQ(q[4].type, IMGUI_IMPL_EVENT_CHAR);
    EXPECT_EQ(q[4].ch.character, uint32_t('z'));
}

TEST(ImguiImplPaste, LineFeedsGetACarriageReturnAndTextIsUtf16Units) {
    struct row {
        const char* text;
        std::vector<uint32_t> chars;
    };
    // Both "\n" and "\r\n" come out as 13 then 10, so a pasted CRLF is not doubled. A byte that is
    // not valid UTF-8 becomes 0xFFFD, and the text around it is kept.
    const row rows[] = {
        {"a\nb", {'a', 13, 10, 'b'}},
        {"a\r\nb", {'a', 13, 10, 'b'}},
        {"\nx", {13, 10, 'x'}},
        {"\xC3\xA9", {0xE9}},
        {"\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},  // outside the BMP: two units
        {"a\xFF" "b", {'a', 0xFFFD, 'b'}},       // not UTF-8
    };
    imgui_impl_free_events();
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        imgui_impl_queue_paste(r.text);
        EXPECT_EQ(take_chars(), r.chars);
    }
}

TEST(ImguiImplPaste, AHugePasteIsBounded) {
    imgui_impl_free_events();
    // The first paste alone is 100 characters over the bound, and "more" is pasted after it. The
    // count must be exactly the bound, so the excess and the later paste are both dropped.
    std::string huge(IMGUI_IMPL_MAX_QUEUED_CHARS + 100, 'x');
    imgui_impl_queue_paste(huge.c_str());
    imgui_impl_queue_paste("more");
    EXPECT_EQ(imgui_impl_queued(nullptr), IMGUI_IMPL_MAX_QUEUED_CHARS);
    // Frees the full queue so it does not reach later tests.
    imgui_impl_free_events();
}

TEST_F(ImguiFrames, PressAndReleaseBetweenTwoFramesBothCount) {
    ImGuiIO& io = ImGui::GetIO();
    // Six events are pushed with no frame between them: shortcut press, character, shortcut
    // release, motion, and a button press and release.
    imgui_impl_push_key(IMGUI_IMPL_KEY_TEXT_SELECT_ALL, true);
    imgui_impl_push_char('a');
    imgui_impl_push_key(IMGUI_IMPL_KEY_TEXT_SELECT_ALL, false);
    imgui_impl_push_motion(1, 2);
    imgui_impl_push_button(IMGUI_IMPL_BUTTON_LEFT, 10, 20, true);
    imgui_impl_push_button(IMGUI_IMPL_BUTTON_LEFT, 10, 20, false);

    imgui_impl_replay_events();  // frame 1: the shortcut; the character waits for a frame without Control
    EXPECT_TRUE(io.KeysDown[io.KeyMap[ImGuiKey_A]]);
    EXPECT_TRUE(io.KeyCtrl);
    EXPECT_EQ(io.InputQueueCharacters.Size, 0);
    // Only the shortcut press was used; the character, the release, the motion and both button
    // events remain.
    EXPECT_EQ(imgui_impl_queued(nullptr), 5u);

    imgui_impl_replay_events();  // frame 2: the character, the release; the button is down where it was pressed
    EXPECT_EQ(io.InputQueueCharacters.Size, 1);
    EXPECT_FALSE(io.KeysDown[io.KeyMap[ImGuiKey_A]]);
    EXPECT_FALSE(io.KeyCtrl);
    // The button's press and release are split over frames so ImGui sees it down. The position is
    // the button's (10, 20), not the earlier motion's (1, 2).
    EXPECT_TRUE(io.MouseDown[0]);
    EXPECT_EQ(io.MousePos.x, 10.0f);
    EXPECT_EQ(io.MousePos.y, 20.0f);

    imgui_impl_replay_events();  // frame 3: the button's release
    EXPECT_FALSE(io.MouseDown[0]);
    // The third replay uses the last event, leaving the queue empty.
    EXPECT_EQ(imgui_impl_queued(nullptr), 0u);
}

TEST_F(ImguiFrames, PastedCharactersOutsideTheBmpReachImguiAsReplacementCharacters) {
    // The paste test shows this text queues as two UTF-16 units.
    imgui_impl_queue_paste("\xF0\x9F\x98\x80");
    imgui_impl_replay_events();
    ImGuiIO& io = ImGui::GetIO();
    // Each of the two units reaches io as 0xFFFD, so two characters arrive, not one.
    ASSERT_EQ(io.InputQueueCharacters.Size, 2);
    EXPECT_EQ(io.InputQueueCharacters[0], 0xFFFD);
    EXPECT_EQ(io.InputQueueCharacters[1], 0xFFFD);
}

TEST_F(ImguiFrames, EditBoxFollowsTheKeyTable) {
    frames(2);
    type("abc");
    EXPECT_STREQ(buf, "abc");

    press(0x24, false);  // Home: to the text's start
    type("x");
    EXPECT_STREQ(buf, "xabc");
    press(0x23, false);  // End
    type("y");
    EXPECT_STREQ(buf, "xabcy");

    // Home and End are checked first; in the table above they also queue scroll keys, which must
    // not disturb the cursor.
    press('A', true);  // Ctrl+A selects everything: the next character replaces it
    type("z");
    EXPECT_STREQ(buf, "z");

    // Ctrl+Left, then the arrow released after Control: no shortcut stays held.
    imgui_impl_handle_key(0x25, true, true);
    imgui_impl_handle_key(0x25, false, false);
    frames(3);
    EXPECT_FALSE(ImGui::GetIO().KeyCtrl);
    // Word-left from the end of "z" puts the cursor at 0, so "q" lands before it.
    type("q");
    EXPECT_STREQ(buf, "qz");  // the word-left moved the cursor to the start
}

TEST_F(ImguiFrames, InsertKeyTurnsOverwriteOnAndOff) {
    frames(2);
    type("abc");
    // Home puts the cursor before "a", so overwrite mode shows up as "a" being replaced.
    press(0x24, false);
    // Toggle until the replace mode comes (the toggle's state lives as long as the process).
    for (int i = 0; i < 2; ++i) {
        imgui_impl_handle_key(0x2D, true, false);
        imgui_impl_handle_key(0x2D, false, false);
        const imgui_impl_event* q;
        size_t n = imgui_impl_queued(&q);
        // The queue is read before frames(1) replays it. The toggle alternates, so two rounds are
        // enough to reach replace mode.
        bool replace = n == 1 && q[0].key.key == IMGUI_IMPL_KEY_TEXT_REPLACE_MODE;
        frames(1);
        if (replace) break;
    }
    type("x");
    // In replace mode "x" overwrites "a".
    EXPECT_STREQ(buf, "xbc");
    // One more toggle goes back to insert mode, so "y" is inserted after "x" rather than
    // overwriting "b".
    press(0x2D, false);  // back to insert mode
    type("y");
    EXPECT_STREQ(buf, "xybc");
}

TEST_F(ImguiFrames, CtrlVPastesWhileControlIsStillHeld) {
    // The clipboard handed over as the window's own handler does: queued as typed characters.
    ImGui::GetIO().GetClipboardTextFn = [](void*) -> const char* {
        imgui_impl_queue_paste("tcp://127.0.0.1:5556");
        return "";
    };
    frames(2);
    type("x");
    // Only the press is sent, so Control and V stay down across the frames that follow.
    imgui_impl_handle_key('V', true, true);  // Control and V stay down over the next frames
    frames(3);
    EXPECT_STREQ(buf, "xtcp://127.0.0.1:5556");
    EXPECT_TRUE(ImGui::GetIO().KeyCtrl);  // the frames after the characters show Control again
    // The release, followed by more frames, must not paste the text a second time.
    imgui_impl_handle_key('V', false, true);
    frames(2);
    EXPECT_STREQ(buf, "xtcp://127.0.0.1:5556");  // pasted once
}

TEST_F(ImguiFrames, EscapeLeavesTheEditBoxKeepingItsText) {
    frames(2);
    type("abc");
    // Escape queues the reset-mode key. An ActiveId of 0 means no widget is active, and the buffer
    // still holds the typed text.
    press(0x1B, false);
    EXPECT_EQ(ImGui::GetCurrentContext()->ActiveId, 0u);
    EXPECT_STREQ(buf, "abc");
}

namespace {

// 10 pixels a character, lines broken after the last blank that fits.
size_t mono_fit(void*, const char* text, size_t length, float width) {
    // For example, a width of 100 gives 10 characters.
    size_t fits = size_t(width / 10.0f);
    if (length <= fits) return length;
    // The scan goes back from index fits for a blank, and i + 1 keeps the blank on the line. For
    // "aaaa bbbb cccc" at width 100, text[10] is 'c' and text[9] is ' ', so 10 characters fit and
    // "cccc" goes to the next line.
    for (size_t i = fits; i > 0; --i) {
        if (text[i] == ' ') return i + 1;
    }
    // With no blank, the line is cut at fits; when the width is under 10 the cut is 1 character,
    // so each call consumes something.
    return fits > 0 ? fits : 1;
}

}  // namespace

TEST(ImguiImplWrap, HeightIsPaddingPlusOneLineHeightPerWrappedLine) {
    const ImVec2 pad(4.0f, 2.0f);
    const float font_h = 16.0f;
    // With these numbers a line is 16 + 2·2 = 20.
    const float line = font_h + 2 * pad.y;
    auto height = [&](float width, const std::string& text) {
        return imgui_impl_wrapped_height(mono_fit, nullptr, width, text.data(), text.size(), pad, font_h);
    };
    // Empty text counts as no line, giving 2 + 1 = 3.
    EXPECT_EQ(height(108, ""), pad.y + 1);
    EXPECT_EQ(height(108, "one line"), pad.y + line + 1);
    // The wrap width is the width minus twice pad.x: 108 − 8 = 100, which is 10 characters, giving
    // two lines.
    EXPECT_EQ(height(108, "aaaa bbbb cccc"), pad.y + 2 * line + 1);  // 100 px available: 10 characters
    // A width of 0 gives mono_fit a negative width, so fits is 0 and each call takes one
    // character; "ab" becomes two lines.
    EXPECT_EQ(height(0, "ab"), pad.y + 2 * line + 1);                // no room: a character a line

    // Past the line cap the height stops growing, and nothing ends the program.
    std::string many;
    for (int i = 0; i < IMGUI_IMPL_WRAP_MAX_LINES + 100; ++i) many += "word ";
    // 58 − 8 = 50 fits exactly one "word " per line. That would give the cap plus 100 lines, but
    // the height stays at the cap.
    EXPECT_EQ(height(58, many), pad.y + IMGUI_IMPL_WRAP_MAX_LINES * line + 1);
}

TEST_F(ImguiFrames, WrappedTextHeightMatchesImguisOwnWrapping) {
    // NewFrame gives CalcTextSize and GetFontSize a current font; EndFrame closes the frame
    // without rendering.
    ImGui::NewFrame();
    const char* text = "The quick brown fox jumps over the lazy dog, again and again and again.";
    for (float width : {60.0f, 150.0f, 1000.0f}) {
        ImVec2 pad = ImGui::GetStyle().FramePadding;
        // The line count comes from ImGui's own wrapping at the same inner width, the width less
        // the horizontal padding on both sides.
        float lines = ImGui::CalcTextSize(text, nullptr, false, width - 2 * pad.x).y / ImGui::GetFontSize();
        float expected = pad.y + lines * (ImGui::GetFontSize() + 2 * pad.y) + 1;
        EXPECT_FLOAT_EQ(imgui_impl_wrapped_text_height(width, text, strlen(text)), expected) << width;
    }
    ImGui::EndFrame();
}

TEST(ImguiGlImages, RgbAndRgbaImagesDecodeToTheSameRgbaPixels) {
    std::vector<uint8_t> rgb(24 * 24 * 3), rgba(24 * 24 * 4);
    for (int i = 0; i < 24 * 24; ++i) {
        // Channel values differ by pixel and from each other, so swapped or shifted channels would
        // fail the comparison.
        uint8_t r = uint8_t(i), g = uint8_t(i * 7), b = uint8_t(255 - i);
        rgb[i * 3] = rgba[i * 4] = r;
        rgb[i * 3 + 1] = rgba[i * 4 + 1] = g;
        rgb[i * 3 + 2] = rgba[i * 4 + 2] = b;
        // The RGBA reference is opaque, so the RGB image must decode with alpha 255.
        rgba[i * 4 + 3] = 255;
    }
    auto encode = [](const std::vector<uint8_t>& px, int channels) {
        std::vector<uint8_t> png;
        stbi_write_png_to_func(
            [](void* ctx, void* data, int size) {
                auto* out = static_cast<std::vector<uint8_t>*>(ctx);
                out->insert(out->end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
            },
            &png, 24, 24, channels, px.data(), 24 * channels);
        return png;
    };
    std::vector<uint8_t> rgb_png = encode(rgb, 3), rgba_png = encode(rgba, 4);
    int w = 0, h = 0;
    uint8_t* a = imgui_gl_decode_rgba(rgb_png.data(), rgb_png.size(), &w, &h);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(w, 24);
    EXPECT_EQ(h, 24);
    uint8_t* b = imgui_gl_decode_rgba(rgba_png.data(), rgba_png.size(), &w, &h);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(memcmp(a, rgba.data(), rgba.size()), 0);
    EXPECT_EQ(memcmp(b, rgba.data(), rgba.size()), 0);
    // The pixels are freed through the module's own free function, matching its decoder.
    imgui_gl_free_pixels(a);
    imgui_gl_free_pixels(b);

    const uint8_t junk[] = {1, 2, 3, 4};
    // Bytes that are not an image make the decoder return null.
    EXPECT_EQ(imgui_gl_decode_rgba(junk, sizeof junk, &w, &h), nullptr);
}
