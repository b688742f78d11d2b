// Key-binding capture without a display: a gui_state whose internal socket talks to a fake main's
// end of "inproc://internal-ipc", keys fed as the window's events would feed them, joystick
// messages as main forwards them, and controllers as SDL's virtual game controllers.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <zmq.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "app/internal_ipc.h"
#include "app/ipc_proto.h"
#include "app/ipc_transport.h"
#include "core/xmalloc.h"
#include "engine/devices.h"
#include "foundation/hotkey_v3.h"
#include "foundation/morvane_pb.h"
#include "foundation/settings_v3.h"
#include "tests/support/hotkeys.h"
#include "tests/support/settings_records.h"
#include "tests/support/virtual_joysticks.h"
#include "ui/gui.h"
#include "ui/gui_keybind.h"
#include "ui/gui_rules.h"
#include "ui/view_hotkeys.h"

namespace {

// Further Windows virtual-key codes used here: right Shift, right Windows key, F3, F4 and F9.
constexpr uint32_t VK_RSHIFT = 0xA1, VK_RWIN = 0x5C, VK_F3 = 0x72, VK_F4 = 0x73, VK_F9 = 0x78;

// Stub callbacks for gui_world: an empty device list, no default device, no-op actions and no
// refused key.
std::vector<devices_list_entry>* no_devices() { return new std::vector<devices_list_entry>{}; }
char* no_default() { return nullptr; }
void nothing() {}
void no_url(const char*) {}
bool nothing_refused(uint32_t) { return false; }
// The key reader reports only left Shift as held, which is how a generic Shift press is stored as
// LSHIFT.
bool left_shift_held(uint32_t vk) { return vk == VK_LSHIFT; }

using step = std::pair<uint32_t, bool>;  // key code, down
// Shorthands for the down flag in step lists.
constexpr bool D = true, U = false;

// SetUp installs the stub world and key reader, binds main's end of the internal IPC and connects
// the window's PAIR socket to it.
class GuiKeybind : public ::testing::Test {
protected:
    void SetUp() override {
        gui_world w = {no_devices, devices_list_free, no_default, nothing, no_url, nothing_refused};
        gui_set_world(&w);
        keybind_set_key_reader(left_shift_held);
        ctx = zmq_ctx_new();
        main_end = internal_ipc_bind(ctx);
        gui.zmq_internal_ipc_socket = zmq_socket(ctx, ZMQ_PAIR);
        // An ASSERT in SetUp stops the test before any capture runs on an unconnected socket.
        ASSERT_EQ(zmq_connect(gui.zmq_internal_ipc_socket, INTERNAL_IPC_ADDR), 0);
        // A non-zero clock makes the expected end tick (now + 100) and notice expiry (now + 5000)
        // distinct from zero.
        gui.now = 1000;
    }
    void TearDown() override {
        // Capture state is torn down before the settings it may point into are freed. Both sockets
        // are closed before zmq_ctx_term, which blocks while sockets remain open.
        keybind_deinit(&gui);
        settings_v3_free(gui.settings);
        zmq_close(gui.zmq_internal_ipc_socket);
        internal_ipc_close(main_end);
        zmq_ctx_term(ctx);
        keybind_set_key_reader(nullptr);
        gui_set_world(nullptr);
    }

    // The keys of the current profile, in order: group 0's push-to-talk key, the global
    // push-to-mute, group 1's push-to-talk key, group 0's push-to-mute and secondary keys, and
    // the Tap and Push-to-Talk mode keys.
    enum { PTT_0, PTM_GLOBAL, PTT_1, PTM_0, EXTRA_0, MODE_TAP, MODE_MANUAL, KEY_COUNT };
    // Keys are appended in the enum's order, so each enum value is that Key's index.
    // morvane_key_group_new fills in each push-to-talk key's group.
    static settings_ptr profile_with_keys() {
        settings_ptr s(settings_v3_new_defaults_v11());
        morvane_profile_settings_t* ps = &s->profiles[0].settings;
        auto add = [&](pb_size_t variant) {
            morvane_key_t k{};
            if (variant == MORVANE_KEY_KEY_PUSH_TO_TALK_TAG) {
                morvane_key_group_new(&k, ps);
            } else {
                k.which_variant = variant;
            }
            morvane_keys_append(ps, &k);
        };
        add(MORVANE_KEY_KEY_PUSH_TO_TALK_TAG);
        add(MORVANE_KEY_KEY_PUSH_TO_MUTE_GLOBAL_TAG);
        add(MORVANE_KEY_KEY_PUSH_TO_TALK_TAG);
        add(MORVANE_KEY_KEY_PUSH_TO_MUTE_TAG);
        add(MORVANE_KEY_KEY_EXTRA_TRIGGER_TAG);
        add(MORVANE_KEY_KEY_SET_MODE_TO_TAP_TAG);
        add(MORVANE_KEY_KEY_SET_MODE_TO_MANUAL_TAG);
        // Ties group 0's push-to-mute and secondary keys to group 0 explicitly.
        ps->keys[PTM_0].variant.key_push_to_mute.key_group_id = 0;
        ps->keys[EXTRA_0].variant.key_extra_trigger.key_group_id = 0;
        return s;
    }
    // Writes a chord into the source settings; variants without a has_key flag (a null getter
    // result) only get the hotkey.
    static void bind(morvane_settings_t* s, int index, std::initializer_list<uint32_t> keys) {
        morvane_key_t* k = &s->profiles[0].settings.keys[index];
        *morvane_key_get_hotkey(k) = make(keys);
        if (bool* has_key = morvane_key_get_has_key(k)) *has_key = true;
    }

    // Loads a copy into the window and drains the request set_settings sends, so a later
    // sent_settings counts only what the capture sends.
    void load(const morvane_settings_t* s) {
        set_settings(&gui, s);
        sent_settings();  // the device choice
    }
    // These read the window's copy, not the source settings, which keep their own chords.
    morvane_key_t& key(int index) { return gui.settings->profiles[0].settings.keys[index]; }
    std::string text(int index) {
        char buf[256];
        hotkey_v3_to_string(buf, sizeof buf, morvane_key_get_hotkey(&key(index)));
        return buf;
    }
    bool has_key(int index) { return *morvane_key_get_has_key(&key(index)); }

    void feed(const std::vector<step>& steps) {
        // Key codes are narrowed to 16 bits, the width of the window's key events.
        for (const step& s : steps) handle_keybind_key(&gui, uint16_t(s.first), s.second);
    }
    // Binds the Key at index with a chord pressed and released key by key.
    void bind_by_keys(int index, const std::vector<uint32_t>& keys) {
        // All keys go down before any comes up, so the capture ends at the first release and the
        // remaining releases arrive after it.
        keybind_begin(&gui, uint64_t(index));
        for (uint32_t k : keys) handle_keybind_key(&gui, uint16_t(k), true);
        for (uint32_t k : keys) handle_keybind_key(&gui, uint16_t(k), false);
    }

    // The number of request_update_settings main received since the last call.
    int sent_settings() {
        // Drains every queued message and counts only external request_update_settings. Each
        // message is released whether or not it counted.
        int n = 0;
        for (;;) {
            morvane_ipc_internal_message_t m;
            // ZMQ_DONTWAIT makes the receive return at once on an empty queue, which ends the
            // loop.
            if (ipc_internal_recv(internal_ipc_socket(main_end), &m, ZMQ_DONTWAIT, false) != IPC_RECV_OK) break;
            if (m.which_message == MORVANE_IPC_INTERNAL_MESSAGE_EXTERNAL_MESSAGE_TAG &&
                m.message.external_message.which_message == MORVANE_IPC_MESSAGE_REQUEST_UPDATE_SETTINGS_TAG) {
                ++n;
            }
            ipc_internal_message_release(&m);
        }
        return n;
    }
    std::vector<std::string> notices() {
        std::vector<std::string> out;
        for (const gui_notification& n : gui.notifications) out.push_back(n.text);
        return out;
    }

    // Test joysticks differ only in their first GUID byte and their name; the rest of the id stays
    // zero.
    static morvane_joy_id_t joystick(const char* name, uint8_t first_byte) {
        morvane_joy_id_t id{};
        id.guid[0] = first_byte;
        snprintf(id.name, sizeof id.name, "%s", name);
        return id;
    }
    // Sends a hat move as main forwards it. In these tests 0 is centred, 1 is up, 3 reads RIGHTUP,
    // 4 DOWN and 8 LEFT.
    void hat(const morvane_joy_id_t& id, uint32_t value) {
        morvane_ipc_internal_message_joy_pov_event_t m{};
        m.has_pov = true;
        m.pov.has_joy_id = true;
        m.pov.joy_id = id;
        m.pov.direction = morvane_hat_direction_t(value);
        handle_keybind_joy_pov(&gui, &m);
    }
    void button(const morvane_joy_id_t& id, uint32_t index, bool down) {
        morvane_ipc_internal_message_joy_button_event_t m{};
        m.has_button = true;
        m.button.has_joy_id = true;
        m.button.joy_id = id;
        m.button.button_index = index;
        m.down = down;
        handle_keybind_joy_button(&gui, &m);
    }

    // The ZMQ context, main's bound end, and a value-initialized window state that every test
    // reuses.
    void* ctx = nullptr;
    internal_ipc* main_end = nullptr;
    gui_state gui{};
};

TEST_F(GuiKeybind, KeySequencesAndWhenTheyEnd) {
    struct row {
        const char* what;
        std::vector<step> steps;
        bool ended;
        const char* chord;  // the chord held (or stored, once ended)
    };
    // Eleven keys A to K held down. Releasing K, which the 10-key chord dropped, ends nothing;
    // releasing D, which is in it, ends the capture.
    std::vector<step> eleven;
    for (uint32_t k = VK_A; k < VK_A + 11; ++k) eleven.push_back({k, D});
    std::vector<step> eleven_up = eleven;
    eleven_up.push_back({VK_A + 10, U});  // the eleventh is not in the chord: ends nothing
    std::vector<step> eleven_then_first = eleven_up;
    eleven_then_first.push_back({VK_A + 3, U});
    // In these rows a release ends the capture only for a key in the chord (a generic modifier
    // matching its left or right key), and Windows-key releases never end it.
    const row rows[] = {
        {"LCtrl and A, A released", {{VK_LCTRL, D}, {VK_A, D}, {VK_A, U}}, true, "LCTRL-A"},
        {"auto-repeat adds nothing", {{VK_A, D}, {VK_A, D}, {VK_A, U}}, true, "A"},
        {"Shift alone (generic, the left one held)", {{VK_SHIFT, D}, {VK_SHIFT, U}}, true, "LSHIFT"},
        {"right Shift alone", {{VK_RSHIFT, D}, {VK_RSHIFT, U}}, true, "RSHIFT"},
        {"generic Control released over the right one", {{VK_RCTRL, D}, {VK_F1, D}, {VK_CTRL, U}}, true, "RCTRL-F1"},
        {"LWin released first goes on", {{VK_LWIN, D}, {VK_A, D}, {VK_LWIN, U}}, false, "LWIN-A"},
        {"... until A is released", {{VK_LWIN, D}, {VK_A, D}, {VK_LWIN, U}, {VK_A, U}}, true, "LWIN-A"},
        {"RWin alone never ends", {{VK_RWIN, D}, {VK_RWIN, U}}, false, "RWIN"},
        {"a key never pressed ends nothing", {{VK_F1, D}, {VK_F2, U}}, false, "F1"},
        {"11 keys keep the first 10", eleven_up, false, "A-B-C-D-E-F-G-H-I-J"},
        {"releasing one of the 10 ends", eleven_then_first, true, "A-B-C-D-E-F-G-H-I-J"},
        {"middle and side mouse buttons", {{VK_MBUTTON, D}, {VK_XBUTTON1, D}, {VK_MBUTTON, U}}, true,
         "MIDDLEMOUSE-MOUSEBACK"},
    };
    // One window and one settings copy serve all rows. Each row starts a fresh capture on PTT_0,
    // and later rows overwrite what earlier rows stored.
    settings_ptr s = profile_with_keys();
    load(s.get());
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        keybind_begin(&gui, PTT_0);
        feed(r.steps);
        EXPECT_EQ(gui.is_keybind_active, !r.ended);
        if (r.ended) {
            EXPECT_EQ(text(PTT_0), r.chord);
            EXPECT_TRUE(has_key(PTT_0));
            EXPECT_EQ(sent_settings(), 1);
            // A stored chord sets the end tick 100 ticks ahead.
            EXPECT_EQ(gui.keybind_end_tick, gui.now + 100);
        } else {
            char held[256];
            hotkey_v3_to_string(held, sizeof held, &gui.keybind_hotkey);
            EXPECT_STREQ(held, r.chord);
            // An unfinished capture is cancelled, so the next row starts from no capture.
            keybind_cancel(&gui);
            EXPECT_EQ(sent_settings(), 0);
        }
        EXPECT_EQ(gui.keybind_hotkey.keys_count, 0u);  // cleared for the next capture
    }
}

// Hat chords end when a kept hat is centred or moves from a diagonal to a single direction. At
// most two joysticks' hats and three buttons are kept.
TEST_F(GuiKeybind, HatChordsAndJoystickButtons) {
    settings_ptr s = profile_with_keys();
    load(s.get());
    morvane_joy_id_t stick = joystick("Stick", 1), other = joystick("Other", 2), third = joystick("Third", 3);

    // Up-right, then centred: the diagonal is stored.
    keybind_begin(&gui, PTT_0);
    hat(stick, 0);  // centred first: nothing
    hat(stick, 3);
    EXPECT_TRUE(gui.is_keybind_active);
    hat(stick, 0);
    EXPECT_FALSE(gui.is_keybind_active);
    EXPECT_EQ(text(PTT_0), "POV 1 RIGHTUP (Stick)");

    // Up-right, then up: ends with up-right; a single direction moved on replaces it.
    keybind_begin(&gui, PTT_0);
    hat(stick, 1);
    hat(stick, 2);
    hat(stick, 3);
    hat(stick, 1);
    EXPECT_FALSE(gui.is_keybind_active);
    EXPECT_EQ(text(PTT_0), "POV 1 RIGHTUP (Stick)");

    // Two joysticks' hats at most: a third one's hat is ignored, also when it lets go.
    keybind_begin(&gui, PTT_0);
    hat(stick, 4);
    hat(other, 8);
    hat(third, 1);
    hat(third, 0);
    EXPECT_TRUE(gui.is_keybind_active);
    hat(other, 0);
    // The capture ends only when one of the two kept hats is centred.
    EXPECT_EQ(text(PTT_0), "POV 1 DOWN (Stick)-POV 1 LEFT (Other)");

    // Buttons: three at most; the fourth's release ends nothing, the first's does.
    keybind_begin(&gui, PTT_0);
    for (uint32_t b = 0; b < 4; ++b) button(stick, b, true);
    button(stick, 3, false);
    EXPECT_TRUE(gui.is_keybind_active);
    button(stick, 0, false);
    // Button indices are shown from 1, so indices 0 to 2 read as Buttons 1 to 3.
    EXPECT_EQ(text(PTT_0), "Button 1 (Stick)-Button 2 (Stick)-Button 3 (Stick)");
    // Four ended captures since load: the three hat captures and this one, with no drain in
    // between.
    EXPECT_EQ(sent_settings(), 4);
}

// The source holds the bindings, and each row reloads it, so a row's clearing never carries into
// the next. One rule per row: which existing binding a new chord evicts.
TEST_F(GuiKeybind, ClashingBindingsAreClearedWithANotice) {
    settings_ptr s = profile_with_keys();
    bind(s.get(), PTT_0, {VK_LCTRL, VK_F1});
    bind(s.get(), PTM_GLOBAL, {VK_F2});
    bind(s.get(), EXTRA_0, {VK_F3});
    bind(s.get(), MODE_MANUAL, {VK_F4});

    struct row {
        const char* what;
        int target;
        std::vector<uint32_t> chord;
        int cleared;  // -1: none
        const char* notice;
    };
    const row rows[] = {
        {"push-to-talk sharing a key with another group's", PTT_1, {VK_F1}, PTT_0,
         "WARNING: \"Push-to-Talk 1\" is no longer bound."},
        {"push-to-talk equal to the global push-to-mute", PTT_1, {VK_F2}, PTM_GLOBAL,
         "WARNING: \"Push-to-Mute (Global)\" is no longer bound."},
        {"push-to-talk equal to a bound group's secondary key", PTT_1, {VK_F3}, EXTRA_0,
         "WARNING: \"Secondary PTT (Push-to-Talk 1)\" is no longer bound."},
        {"global push-to-mute equal to a push-to-talk key", PTM_GLOBAL, {VK_LCTRL, VK_F1}, PTT_0,
         "WARNING: \"Push-to-Talk 1\" is no longer bound."},
        {"global push-to-mute sharing only a key", PTM_GLOBAL, {VK_F1}, -1, nullptr},
        {"a group's push-to-mute equal to a push-to-talk key", PTM_0, {VK_LCTRL, VK_F1}, -1, nullptr},
        {"secondary key equal to its group's push-to-talk key", EXTRA_0, {VK_LCTRL, VK_F1}, PTT_0,
         "WARNING: \"Push-to-Talk 1\" is no longer bound."},
        {"mode key equal to another mode key", MODE_TAP, {VK_F4}, MODE_MANUAL,
         "WARNING: \"Mode: Push-to-Talk\" is no longer bound."},
        {"rebinding a key to its own chord", PTT_0, {VK_LCTRL, VK_F1}, -1, nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        load(s.get());
        gui.notifications.clear();
        bind_by_keys(r.target, r.chord);
        morvane_hotkey_t expected = MORVANE_HOTKEY_INIT_ZERO;
        for (uint32_t k : r.chord) hotkey_v3_add(&expected, k);
        char expected_text[256];
        hotkey_v3_to_string(expected_text, sizeof expected_text, &expected);
        EXPECT_EQ(text(r.target), expected_text);
        EXPECT_EQ(sent_settings(), 1);  // one send, with the clash already cleared
        // A Key counts as cleared when the window's copy shows it unbound while the source still
        // holds its chord; only the expected Key may show this.
        for (int k = 0; k < KEY_COUNT; ++k) {
            if (k == r.target) continue;
            bool cleared = std::string(text(k)) == "<Not Bound>" &&
                           !hotkey_v3_is_empty(morvane_key_get_hotkey(&s->profiles[0].settings.keys[k]));
            EXPECT_EQ(cleared, k == r.cleared) << "key " << k;
        }
        if (r.cleared >= 0) {
            ASSERT_EQ(notices(), std::vector<std::string>{r.notice});
            const morvane_key_t& k = key(r.cleared);
            // Variants that carry a has_key flag have it reset as well.
            if (const bool* flag = morvane_key_get_has_key(&k)) {
                EXPECT_FALSE(*flag);
            }
            // A clash notice lasts 5000 ticks from the capture's end.
            EXPECT_EQ(gui.notifications[0].until_tick, gui.now + 5000);
        } else {
            EXPECT_TRUE(notices().empty());
        }
    }
    // The notice shows for 5 s and is gone after.
    gui_notifications_expire(&gui.notifications, gui.now + 5000);
    EXPECT_EQ(gui.notifications.size(), 0u);  // the last row cleared nothing
    // Rebinding PTT_1 to F1 again evicts PTT_0 and raises a fresh notice with until_tick now +
    // 5000.
    load(s.get());
    bind_by_keys(PTT_1, {VK_F1});
    // The notice survives at exactly its until tick and is gone one tick later.
    gui_notifications_expire(&gui.notifications, gui.now + 5000);
    EXPECT_EQ(gui.notifications.size(), 1u);
    gui_notifications_expire(&gui.notifications, gui.now + 5001);
    EXPECT_EQ(gui.notifications.size(), 0u);
}

// Cancelling leaves the stored chord, sends nothing and raises no notice, and key events after it
// are dropped.
TEST_F(GuiKeybind, CancelKeepsTheBindingAndEndsTheCapture) {
    settings_ptr s = profile_with_keys();
    bind(s.get(), PTT_0, {VK_F1});
    load(s.get());
    keybind_begin(&gui, PTT_0);
    feed({{VK_A, D}});
    keybind_cancel(&gui);
    EXPECT_FALSE(gui.is_keybind_active);
    EXPECT_EQ(text(PTT_0), "F1");
    EXPECT_EQ(sent_settings(), 0);
    EXPECT_TRUE(notices().empty());
    feed({{VK_A, U}});  // after the capture: nothing
    EXPECT_EQ(sent_settings(), 0);
}

TEST_F(GuiKeybind, TheTargetIsFoundAgainInANewSettingsCopy) {
    settings_ptr s = profile_with_keys();
    load(s.get());

    // The copy is replaced during the capture: the chord goes into the new copy.
    keybind_begin(&gui, PTM_GLOBAL);
    settings_ptr renamed = profile_with_keys();
    snprintf(renamed->profiles[0].name, sizeof renamed->profiles[0].name, "Renamed");
    // Replacing the copy mid-capture sends a request of its own, which is drained before the chord
    // is fed.
    set_settings(&gui, renamed.get());
    sent_settings();
    feed({{VK_F9, D}, {VK_F9, U}});
    EXPECT_EQ(text(PTM_GLOBAL), "F9");
    EXPECT_STREQ(gui.settings->profiles[0].name, "Renamed");
    EXPECT_EQ(sent_settings(), 1);

    // The Key is gone, or its place holds another Key: nothing is stored or sent.
    struct row {
        const char* what;
        int target;
        void (*change)(morvane_settings_t*);
    };
    // Each change makes the Key at the target index no longer the one the capture began on. The
    // capture is tied to a profile by its id, so flipping one id byte loses the profile.
    const row rows[] = {
        {"list shortened", MODE_MANUAL, [](morvane_settings_t* n) { n->profiles[0].settings.keys_count = MODE_MANUAL; }},
        {"another variant", PTM_GLOBAL,
         [](morvane_settings_t* n) { n->profiles[0].settings.keys[PTM_GLOBAL].which_variant = MORVANE_KEY_KEY_SET_MODE_TO_TAP_TAG; }},
        {"another key group", PTT_1, [](morvane_settings_t* n) { n->profiles[0].settings.keys[PTT_1].variant.key_push_to_talk.id = 7; }},
        {"profile gone", PTT_0, [](morvane_settings_t* n) { n->profiles[0].id[0] ^= 0xFF; }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        load(s.get());
        keybind_begin(&gui, uint64_t(r.target));
        settings_ptr changed = profile_with_keys();
        pb_size_t count = changed->profiles[0].settings.keys_count;
        // The change is applied before set_settings copies it. Restoring the count afterwards lets
        // the source's owner release every Key it holds.
        r.change(changed.get());
        set_settings(&gui, changed.get());
        changed->profiles[0].settings.keys_count = count;  // everything is released
        sent_settings();
        feed({{VK_F9, D}, {VK_F9, U}});
        EXPECT_FALSE(gui.is_keybind_active);
        EXPECT_EQ(sent_settings(), 0);
        // Nothing was stored: every Key in the window's copy stays unbound.
        for (pb_size_t k = 0; k < gui.settings->profiles[0].settings.keys_count; ++k) EXPECT_EQ(text(int(k)), "<Not Bound>");
    }
}

TEST_F(GuiKeybind, OneCaptureAtATimeAndUnknownVariantsAreNotCaptured) {
    settings_ptr s = profile_with_keys();
    load(s.get());
    keybind_begin(&gui, PTT_0);
    // A second begin during a capture is refused, so the chord goes to PTT_0.
    keybind_begin(&gui, PTM_GLOBAL);  // refused: the first capture goes on
    feed({{VK_F9, D}, {VK_F9, U}});
    EXPECT_EQ(text(PTT_0), "F9");
    EXPECT_EQ(text(PTM_GLOBAL), "<Not Bound>");

    // A Key of a variant this program does not know: no capture, the row reads "unknown".
    key(PTM_0).which_variant = 15;
    keybind_begin(&gui, PTM_0);
    EXPECT_FALSE(gui.is_keybind_active);
    EXPECT_EQ(gui_hotkey_row_name(&gui.settings->profiles[0].settings, &key(PTM_0)), "unknown");
    EXPECT_EQ(gui_hotkey_button_text(&key(PTM_0)), "unknown");
    EXPECT_EQ(gui_hotkey_route_warning(&key(PTM_0), MORVANE_INPUT_METHOD_FAKER), 0);
    // Restores a known variant, so the window's copy holds only known variants when TearDown frees
    // it.
    key(PTM_0).which_variant = MORVANE_KEY_KEY_PUSH_TO_MUTE_TAG;
}

// Without the controller reading, xinput messages still reach the capture. The left trigger and a
// terminate message add nothing, while A down and up bind PAD_A.
TEST_F(GuiKeybind, ControllerKeystrokesOnlyWithAButtonBit) {
    settings_ptr s = profile_with_keys();
    load(s.get());
    keybind_begin(&gui, PTT_0);
    EXPECT_FALSE(gui.keybind_pads.running);  // not without "--bind-xinput"
    xinput_message trigger{XINPUT_MESSAGE_down, PAD_LTRIGGER}, a_down{XINPUT_MESSAGE_down, PAD_A},
        a_up{XINPUT_MESSAGE_up, PAD_A}, other{XINPUT_MESSAGE_terminate, PAD_A};
    handle_keybind_xinput(&gui, &trigger);
    handle_keybind_xinput(&gui, &other);
    EXPECT_EQ(gui.keybind_hotkey.keys_count, 0u);
    handle_keybind_xinput(&gui, &a_down);
    handle_keybind_xinput(&gui, &a_up);
    EXPECT_EQ(text(PTT_0), "PAD_A");
}

TEST(GuiXinput, KeystrokesOfAButtonChange) {
    std::vector<xinput_message> out;
    // Old state A+B, new state B+Y+pad up: A's release comes first, then the two presses, and the
    // unchanged B gives nothing.
    gui_xinput_keystrokes(XINPUT_GAMEPAD_A | XINPUT_GAMEPAD_B, XINPUT_GAMEPAD_B | XINPUT_GAMEPAD_DPAD_UP | XINPUT_GAMEPAD_Y,
                          &out);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].type, uint32_t(XINPUT_MESSAGE_up));
    EXPECT_EQ(out[0].vk, PAD_A);
    EXPECT_EQ(out[1].type, uint32_t(XINPUT_MESSAGE_down));
    EXPECT_EQ(out[1].vk, 0x5803u);  // Y
    // Y comes before pad up although XInput's Y bit is higher than the pad-up bit.
    EXPECT_EQ(out[2].vk, 0x5810u);  // pad up
}

// SDL's virtual game controllers: with "--bind-xinput" the A button is read as PAD_A, and the
// same button forwarded by main as a joystick button is dropped, so it goes in once.
class GuiKeybindPads : public GuiKeybind {
protected:
    void SetUp() override {
        GuiKeybind::SetUp();
        // Keeps joystick processing on the calling thread, so SDL_JoystickUpdate applies the
        // virtual button just set.
        SDL_SetHint(SDL_HINT_JOYSTICK_THREAD, "0");
        ASSERT_EQ(SDL_Init(SDL_INIT_JOYSTICK), 0) << SDL_GetError();
        // Set after SDL_Init, so a capture started in a test can read controllers.
        gui.options.bind_xinput = true;
    }
    void TearDown() override {
        // Stops controller reading before the virtual joysticks and SDL go away. The base TearDown
        // calls keybind_deinit again, so it runs twice here.
        keybind_deinit(&gui);
        joysticks.release();
        SDL_Quit();
        GuiKeybind::TearDown();
    }
    VirtualJoysticks joysticks;
};

TEST_F(GuiKeybindPads, APadButtonIsAddedOnceAsItsPadKey) {
    settings_ptr s = profile_with_keys();
    load(s.get());
    SDL_JoystickGUID guid;
    SDL_Joystick* pad = joysticks.attach_open(SDL_JOYSTICK_TYPE_GAMECONTROLLER, SDL_CONTROLLER_BUTTON_MAX, 0, &guid);
    ASSERT_NE(pad, nullptr);
    morvane_joy_id_t id{};
    // The SDL GUID and name become the joystick id, so main's forwarded button event names the
    // same pad.
    memcpy(id.guid, guid.data, 16);
    snprintf(id.name, sizeof id.name, "%s", SDL_JoystickName(pad));

    // The B button held when the capture starts gives nothing until pressed again.
    SDL_JoystickSetVirtualButton(pad, SDL_CONTROLLER_BUTTON_B, SDL_PRESSED);
    SDL_JoystickUpdate();
    keybind_begin(&gui, PTT_0);
    ASSERT_TRUE(gui.keybind_pads.running);
    SDL_JoystickSetVirtualButton(pad, SDL_CONTROLLER_BUTTON_A, SDL_PRESSED);
    SDL_JoystickUpdate();
    keybind_poll_controllers(&gui);
    // This forwarded event is the pad's A button again and is dropped, so the chord holds one
    // entry, not a joystick button too.
    button(id, SDL_CONTROLLER_BUTTON_A, true);  // main's joystick event for the same button
    keybind_poll_controllers(&gui);
    ASSERT_EQ(gui.keybind_hotkey.keys_count, 1u);
    EXPECT_EQ(gui.keybind_hotkey.keys[0], PAD_A);
    EXPECT_EQ(gui.keybind_hotkey.joy_buttons_count, 0u);
    SDL_JoystickSetVirtualButton(pad, SDL_CONTROLLER_BUTTON_B, SDL_RELEASED);
    SDL_JoystickUpdate();
    keybind_poll_controllers(&gui);
    EXPECT_TRUE(gui.is_keybind_active);  // B was not in the chord
    SDL_JoystickSetVirtualButton(pad, SDL_CONTROLLER_BUTTON_A, SDL_RELEASED);
    SDL_JoystickUpdate();
    keybind_poll_controllers(&gui);
    EXPECT_FALSE(gui.is_keybind_active);
    EXPECT_EQ(text(PTT_0), "PAD_A");
    // The end of the capture stopped the reading; a new capture reads afresh, and so on.
    EXPECT_FALSE(gui.keybind_pads.running);
    // Each begin starts controller reading again and each cancel stops it, over several rounds.
    for (int i = 0; i < 3; ++i) {
        keybind_begin(&gui, PTT_1);
        EXPECT_TRUE(gui.keybind_pads.running);
        keybind_cancel(&gui);
        EXPECT_FALSE(gui.keybind_pads.running);
    }
}

}  // namespace
