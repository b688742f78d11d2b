// The overlay program itself on the test display, fed by a stand-in of the main program's
// endpoint: what it shows (read back from the screen), what it lets through to the window
// below, dragging, and how it ends.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/shape.h>
#include <signal.h>
#include <sys/wait.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/xmalloc.h"
#include "foundation/settings.h"
#include "platform/child_process.h"
#include "tests/support/fake_ipc_server.h"
#include "tests/support/hotkeys.h"
#include "tests/support/ipc_messages.h"
#include "tests/support/settings_records.h"
#include "tests/support/x_windows.h"

namespace fs = std::filesystem;

namespace {

// Bound of every wait for the program (it starts slowly on a busy machine).
constexpr int WAIT_MS = 20000;

using rgb = std::array<int, 3>;
// Colours of the window below, the box, the not-connected box and the icons' circles.
constexpr rgb BELOW{0, 0, 255}, BOX{33, 33, 33}, ERROR_BOX{255, 33, 33};
constexpr rgb GREY{0x8a, 0x8f, 0x98}, GREEN{0x3f, 0xbf, 0x5f}, RED{0xe0, 0x44, 0x3e}, YELLOW{0xf0, 0xc0, 0x3a},
              PURPLE{0x9b, 0x59, 0xd0};
// The stored position of the overlay in these tests, and points of its box relative to it.
constexpr int X0 = 200, Y0 = 150;
constexpr int ICON_X = 15, ICON_Y = 23;  // left part of the icon's circle
constexpr int PAD_Y = 40;                // a row of the box below the icon and the text

const std::string CLIENT_HELLO = std::string("\x16\xB2\x01\x13\x10\x07\x1A\x0F", 8) + "Morvane_Overlay";
const std::string CHILD_HELLO("\x02\x22\x00", 3);

using S = morvane_key_group_state_t;
constexpr S INACTIVE = MORVANE_KEY_GROUP_STATE_INACTIVE, ACTIVE = MORVANE_KEY_GROUP_STATE_ACTIVE,
            DELAY = MORVANE_KEY_GROUP_STATE_ACTIVE_RELEASE_DELAY;

bool near(const rgb& a, const rgb& b, int tolerance = 4) {
    for (int i = 0; i < 3; ++i) {
        if (std::abs(a[i] - b[i]) > tolerance) return false;
    }
    return true;
}

std::string to_string(const rgb& c) {
    return "(" + std::to_string(c[0]) + ", " + std::to_string(c[1]) + ", " + std::to_string(c[2]) + ")";
}

class OverlayDesktop : public ::testing::Test {
protected:
    static void SetUpTestSuite() { settings_init_defaults(); }

    void SetUp() override {
        dpy = XOpenDisplay(nullptr);
        ASSERT_NE(dpy, nullptr);
        dir = fs::temp_directory_path() / ("overlay-test-" + std::to_string(getpid()) + "-" + std::to_string(++runs));
        fs::create_directories(dir);
        program = dir / "Morvane_Overlay";
        fs::copy_file(MORVANE_OVERLAY_PROGRAM, program);
        make_window_below();
        settings.reset(settings_v3_new_defaults_v11());
        ov().x = X0;
        ov().y = Y0;
    }
    void TearDown() override {
        platform_child_kill_and_reap(&child);
        if (below) XDestroyWindow(dpy, below);
        XCloseDisplay(dpy);
        fs::remove_all(dir);
    }

    // Waits (bounded) for cond while the stand-in server reads what the overlay sends.
    bool wait_until(const std::function<bool()>& cond, int limit_ms = WAIT_MS) { return server.wait_for(cond, limit_ms); }

    morvane_profile_settings_t& ps() { return settings->profiles[settings->profile].settings; }
    morvane_overlay_settings_t& ov() { return ps().overlay; }

    // A blue window under the overlay's place, as wide as the screen, that counts the clicks it
    // gets.
    void make_window_below() {
        int screen = DefaultScreen(dpy);
        int width = DisplayWidth(dpy, screen);
        below = XCreateSimpleWindow(dpy, RootWindow(dpy, screen), 0, 0, width, 600, 0, 0, 0x0000FF);
        XSizeHints hints{};
        hints.flags = USPosition | USSize;
        hints.width = width;
        hints.height = 600;
        XSetWMNormalHints(dpy, below, &hints);
        XSelectInput(dpy, below, ButtonPressMask | ExposureMask);
        XMapWindow(dpy, below);
        XFlush(dpy);
        ASSERT_TRUE(wait_until([&] { return near(pixel(X0 + 300, Y0 + 30), BELOW); }));
    }
    int clicks_below() {
        int n = 0;
        XEvent e;
        while (XCheckWindowEvent(dpy, below, ButtonPressMask, &e)) ++n;
        return n;
    }

    // Starts the program with these arguments after its path.
    void start(std::vector<std::string> args) {
        std::vector<const char*> argv{program.c_str()};
        for (const std::string& a : args) argv.push_back(a.c_str());
        argv.push_back(nullptr);
        platform_child_spec spec{};
        spec.program = program.c_str();
        spec.argv = argv.data();
        spec.working_dir = dir.c_str();
        spec.die_with_parent = true;
        ASSERT_EQ(platform_child_spawn(&spec, &child), 0);
    }
    // Started as the main program starts it, connected, with the settings and a state pushed.
    void start_connected(bool child_flag = true) {
        if (child_flag) {
            start({"--exit-if-disconnected", "--child", server.address()});
        } else {
            start({server.address()});
        }
        ASSERT_TRUE(server.accept_connection(WAIT_MS));
        push_settings();
        push_states(INACTIVE, {});
        ASSERT_TRUE(wait_box_at(X0, Y0));
    }
    // Waits for the end of the program; its exit code, -1 when it did not end in time.
    int wait_exit(int limit_ms = WAIT_MS) {
        int code = -1;
        wait_until([&] { return platform_child_try_reap(&child, &code); }, limit_ms);
        return code;
    }
    std::string log() {
        std::ifstream f(dir / "Morvane_Overlay.log");
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

    void push_settings() { server.send(ipc_settings_changed(*settings)); }
    void push_states(S aggregate, std::vector<S> groups) { server.send(ipc_activity_states(aggregate, groups)); }
    void add_group(const char* name, uint32_t vk) { add_key_group(&ps(), name, vk); }

    rgb pixel(int x, int y) {
        XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), x, y, 1, 1, AllPlanes, ZPixmap);
        if (!img) return {-1, -1, -1};
        unsigned long p = XGetPixel(img, 0, 0);
        XDestroyImage(img);
        return {int((p >> 16) & 0xFF), int((p >> 8) & 0xFF), int(p & 0xFF)};
    }
    bool wait_pixel(int x, int y, const rgb& want, int limit_ms = WAIT_MS) {
        bool ok = wait_until([&] { return near(pixel(x, y), want); }, limit_ms);
        if (!ok) ADD_FAILURE() << "pixel (" << x << ", " << y << ") is " << to_string(pixel(x, y)) << ", not " << to_string(want);
        return ok;
    }
    bool wait_box_at(int x, int y) { return wait_until([&] { return near(pixel(x + 10, y + PAD_Y), BOX); }); }
    // The box's width: the pixels of its row that are not the window below.
    int box_width(int x = X0, int y = Y0) {
        XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), x, y + PAD_Y, 400, 1, AllPlanes, ZPixmap);
        int w = 0;
        for (int i = 0; img && i < 400; ++i) {
            unsigned long p = XGetPixel(img, i, 0);
            w += !near({int((p >> 16) & 0xFF), int((p >> 8) & 0xFF), int(p & 0xFF)}, BELOW);
        }
        if (img) XDestroyImage(img);
        return w;
    }
    // Pixels of the text colour in the box's text column.
    int text_pixels(int x, int y, int w, const rgb& colour, int tolerance) {
        XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), x, y, w, 20, AllPlanes, ZPixmap);
        int n = 0;
        for (int j = 0; img && j < 20; ++j) {
            for (int i = 0; i < w; ++i) {
                unsigned long p = XGetPixel(img, i, j);
                if (near({int((p >> 16) & 0xFF), int((p >> 8) & 0xFF), int(p & 0xFF)}, colour, tolerance)) ++n;
            }
        }
        if (img) XDestroyImage(img);
        return n;
    }

    // The overlay's X window (by its title) and its shapes.
    Window overlay_window() {
        Window found = 0;
        wait_until([&] { return (found = find_named(DefaultRootWindow(dpy), "Morvane Overlay")) != 0; });
        return found;
    }
    Window find_named(Window w, const char* name) {
        char* n = nullptr;
        if (XFetchName(dpy, w, &n) && n) {
            bool match = strcmp(n, name) == 0;
            XFree(n);
            if (match) return w;
        }
        Window root, parent, *kids = nullptr;
        unsigned count = 0;
        Window result = 0;
        if (XQueryTree(dpy, w, &root, &parent, &kids, &count)) {
            for (unsigned i = 0; i < count && !result; ++i) result = find_named(kids[i], name);
            if (kids) XFree(kids);
        }
        return result;
    }
    int shape_rects(Window w, int kind) {
        int count = 0, ordering = 0;
        XRectangle* r = XShapeGetRectangles(dpy, w, kind, &count, &ordering);
        if (r) XFree(r);
        return count;
    }

    Display* dpy = nullptr;
    Window below = 0;
    fs::path dir, program;
    fake_ipc_server server;
    platform_child child{0, -1};
    settings_ptr settings;
    static inline int runs = 0;
};

}  // namespace

TEST_F(OverlayDesktop, NotConnectedShowsTheErrorBoxAndNothingElse) {
    // A port nobody listens on: bound, never listening.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    start({"tcp://127.0.0.1:" + std::to_string(ntohs(a.sin_port))});

    // The default position (10, 10): a red box of 201 pixels, black text, the grey icon.
    EXPECT_TRUE(wait_pixel(10 + 100, 10 + PAD_Y, ERROR_BOX));
    EXPECT_TRUE(wait_pixel(10 + ICON_X, 10 + ICON_Y, GREY));
    EXPECT_GT(text_pixels(10 + 45, 10 + 14, 150, {0, 0, 0}, 40), 60);
    EXPECT_TRUE(near(pixel(10 + 190, 10 + PAD_Y), ERROR_BOX));
    EXPECT_TRUE(near(pixel(10 + 215, 10 + PAD_Y), BELOW));  // the rest of the window is not there
    EXPECT_TRUE(near(pixel(10 + 100, 10 + 55), BELOW));
    close(fd);
}

TEST_F(OverlayDesktop, AChildSaysHelloAndShowsTheDefaultView) {
    start_connected();
    ASSERT_TRUE(server.wait_for_bytes(CHILD_HELLO.size() + CLIENT_HELLO.size(), WAIT_MS));
    EXPECT_EQ(server.received(), CHILD_HELLO + CLIENT_HELLO);
    // Idle, with the activation mode's name: grey icon, light text, box colour.
    EXPECT_TRUE(wait_pixel(X0 + ICON_X, Y0 + ICON_Y, GREY));
    EXPECT_GT(text_pixels(X0 + 45, Y0 + 14, 100, {175, 175, 175}, 30), 30);
    EXPECT_GT(box_width(), 39 + 60);
    EXPECT_TRUE(near(pixel(X0 + 350, Y0 + 30), BELOW));
    // The box's bottom border is its last row: below it the window below shows, no dark line.
    EXPECT_TRUE(near(pixel(X0 + 60, Y0 + 42), {0, 0, 0}));
    EXPECT_TRUE(near(pixel(X0 + 60, Y0 + 43), BELOW)) << to_string(pixel(X0 + 60, Y0 + 43));

    // A window opened later does not cover it.
    Window later = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), X0 - 50, Y0 - 50, 300, 200, 0, 0, 0x00FF00);
    XSizeHints hints{};
    hints.flags = USPosition | USSize;
    XSetWMNormalHints(dpy, later, &hints);
    XMapRaised(dpy, later);
    XFlush(dpy);
    EXPECT_TRUE(wait_pixel(X0 + 150, Y0 + 100, {0, 255, 0}));
    EXPECT_TRUE(near(pixel(X0 + ICON_X, Y0 + ICON_Y), GREY));
    XDestroyWindow(dpy, later);
}

// The box's rounded corners: outside their curve the window below shows, not the overlay
// window's own background (RGB 1, 2, 3: four dark dots on a light desktop).
TEST_F(OverlayDesktop, TheBoxCornersShowTheWindowBelow) {
    start_connected();
    ASSERT_TRUE(wait_pixel(X0 + ICON_X, Y0 + ICON_Y, GREY));
    int w = box_width();
    ASSERT_GT(w, 39);
    const int left = X0 + 3, top = Y0 + 3, right = left + w - 1, bottom = Y0 + 3 + 40 - 1;
    for (auto [x, y] : {std::pair{left, top}, {right, top}, {left, bottom}, {right, bottom}}) {
        EXPECT_TRUE(near(pixel(x, y), BELOW)) << "corner (" << x - X0 << ", " << y - Y0 << ") is " << to_string(pixel(x, y));
    }
    // Beside the corners, the border.
    EXPECT_TRUE(near(pixel(left + 3, top), {0, 0, 0})) << to_string(pixel(left + 3, top));
    EXPECT_TRUE(near(pixel(left, top + 3), {0, 0, 0})) << to_string(pixel(left, top + 3));
}

// Idle, the overlay draws nothing (a frame costs some milliseconds on a software renderer); a
// state that changes is drawn.
TEST_F(OverlayDesktop, IdleItDrawsNoFramesAndAChangeIsDrawn) {
    int damage_event = 0, damage_error = 0;
    ASSERT_TRUE(XDamageQueryExtension(dpy, &damage_event, &damage_error));
    start_connected();
    ASSERT_TRUE(wait_pixel(X0 + ICON_X, Y0 + ICON_Y, GREY));
    Window w = overlay_window();
    ASSERT_NE(w, 0u);
    Damage damage = XDamageCreate(dpy, w, XDamageReportNonEmpty);
    auto frames_in = [&](int ms) {
        int frames = 0;
        server.wait_for(
            [&] {
                frames += x_windows::take_damage_reports(dpy, damage_event, damage);
                return false;
            },
            ms);
        return frames;
    };
    frames_in(300);  // what came before
    EXPECT_EQ(frames_in(1000), 0);
    for (S state : {ACTIVE, DELAY, INACTIVE}) {
        push_states(state, {state});
        EXPECT_TRUE(wait_pixel(X0 + ICON_X, Y0 + ICON_Y, state == ACTIVE ? GREEN : state == DELAY ? YELLOW : GREY));
    }
    server.send(ipc_global_mute(true));
    EXPECT_TRUE(wait_pixel(X0 + ICON_X, Y0 + ICON_Y, RED));
    frames_in(300);
    EXPECT_EQ(frames_in(1000), 0);
    XDamageDestroy(dpy, damage);
    XSync(dpy, False);
}

TEST_F(OverlayDesktop, StartedByHandItOnlySaysHello) {
    start_connected(false);
    ASSERT_TRUE(server.wait_for_bytes(CLIENT_HELLO.size(), WAIT_MS));
    server.wait_for([] { return false; }, 100);
    EXPECT_EQ(server.received(), CLIENT_HELLO);
}

TEST_F(OverlayDesktop, IconPrecedence) {
    add_group("Alpha", VK_F1);
    add_group("Bravo", VK_F2);
    start_connected();
    struct row {
        bool muted;
        S state;
        int toggle_muted;  // key group with its toggle mute on, -1 none
        rgb icon;
    } rows[] = {
        {false, INACTIVE, -1, GREY}, {false, ACTIVE, -1, GREEN}, {false, DELAY, -1, YELLOW},
        {true, ACTIVE, -1, RED},     {true, INACTIVE, 1, RED},   {false, INACTIVE, 1, PURPLE},
        {false, INACTIVE, 5, GREY},  // a toggle mute outside this profile's key groups
    };
    for (const row& r : rows) {
        for (uint32_t g = 0; g < 6; ++g) server.send(ipc_toggle_mute(g, int(g) == r.toggle_muted));
        server.send(ipc_global_mute(r.muted));
        push_states(r.state, {r.state, INACTIVE});
        EXPECT_TRUE(wait_pixel(X0 + ICON_X, Y0 + ICON_Y, r.icon))
            << "muted " << r.muted << " state " << r.state << " toggle " << r.toggle_muted;
    }
}

TEST_F(OverlayDesktop, HiddenWhileInactiveWhenTheSettingsSaySo) {
    ov().show_when_inactive = false;
    start({"--child", server.address()});
    ASSERT_TRUE(server.accept_connection(WAIT_MS));
    push_settings();
    push_states(ACTIVE, {ACTIVE});
    ASSERT_TRUE(wait_pixel(X0 + ICON_X, Y0 + ICON_Y, GREEN));
    push_states(INACTIVE, {INACTIVE});
    EXPECT_TRUE(wait_pixel(X0 + ICON_X, Y0 + ICON_Y, BELOW));
    EXPECT_TRUE(near(pixel(X0 + 10, Y0 + PAD_Y), BELOW));
    EXPECT_EQ(shape_rects(overlay_window(), ShapeBounding), 0);
    push_states(ACTIVE, {ACTIVE});
    EXPECT_TRUE(wait_pixel(X0 + ICON_X, Y0 + ICON_Y, GREEN));
}

TEST_F(OverlayDesktop, TheBoxFitsItsText) {
    add_group("Alpha", VK_F1);
    add_group("Bravo", VK_F2);
    ov().show_activation_mode = false;
    start_connected();
    push_states(ACTIVE, {ACTIVE, ACTIVE});
    ASSERT_TRUE(wait_pixel(X0 + ICON_X, Y0 + ICON_Y, GREEN));
    EXPECT_NEAR(box_width(), 39, 1);  // the icon alone

    ov().show_activation_mode = true;
    push_settings();
    ASSERT_TRUE(wait_until([&] { return box_width() > 60; }));
    int mode_only = box_width();

    ov().show_ptt_key_display_name = true;  // "Voice Activity: Alpha, Bravo"
    push_settings();
    ASSERT_TRUE(wait_until([&] { return box_width() > mode_only + 40; }));
    int with_names = box_width();

    push_states(ACTIVE, {ACTIVE, INACTIVE});  // "Voice Activity: Alpha"
    EXPECT_TRUE(wait_until([&] { int w = box_width(); return w > mode_only && w < with_names; }));
}

// The held groups' names stand in the order chosen in the Overlay view, not in the order of the
// profile's Keys: Alpha and Bravo with Bravo first by order show the very pixels of a profile
// that lists Bravo first.
TEST_F(OverlayDesktop, HeldNamesStandInTheChosenOrder) {
    ov().show_ptt_key_display_name = true;
    ov().show_activation_mode = false;
    auto text_image = [&] {
        XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), X0 + 40, Y0 + 8, 200, 28, AllPlanes, ZPixmap);
        std::vector<unsigned long> px;
        for (int j = 0; img && j < 28; ++j) {
            for (int i = 0; i < 200; ++i) px.push_back(XGetPixel(img, i, j));
        }
        if (img) XDestroyImage(img);
        return px;
    };
    auto set_orders = [&](int64_t first, int64_t second) {
        ps().keys[0].variant.key_push_to_talk.order = first;
        ps().keys[1].variant.key_push_to_talk.order = second;
    };
    add_group("Bravo", VK_F2);
    add_group("Alpha", VK_F1);
    start_connected();
    push_states(ACTIVE, {ACTIVE, ACTIVE});
    ASSERT_TRUE(wait_until([&] { return box_width() > 100; }));
    server.wait_for([] { return false; }, 300);
    std::vector<unsigned long> bravo_first = text_image();

    set_orders(1, 0);  // Alpha first
    push_settings();
    ASSERT_TRUE(wait_until([&] { return text_image() != bravo_first; }));

    // The same two groups listed the other way round, Bravo first by order.
    settings.reset(settings_v3_new_defaults_v11());
    ov().x = X0;
    ov().y = Y0;
    ov().show_ptt_key_display_name = true;
    ov().show_activation_mode = false;
    add_group("Alpha", VK_F1);
    add_group("Bravo", VK_F2);
    set_orders(1, 0);
    push_settings();
    EXPECT_TRUE(wait_until([&] { return text_image() == bravo_first; }));
}

// A text that gets shorter or longer: where the box was or will be, the screen goes straight
// from the box to the window below and back, never through the window's unseen background.
TEST_F(OverlayDesktop, TheBoxChangesWidthWithoutADarkFrame) {
    add_group("Alpha", VK_F1);
    add_group("Bravo", VK_F2);
    ov().show_ptt_key_display_name = true;
    start_connected();
    push_states(ACTIVE, {ACTIVE, ACTIVE});
    ASSERT_TRUE(wait_until([&] { return box_width() > 150; }));
    int wide = box_width();
    push_states(ACTIVE, {INACTIVE, INACTIVE});
    ASSERT_TRUE(wait_until([&] { return box_width() < wide - 40; }));
    int x = X0 + (wide + box_width()) / 2;
    const rgb BACKGROUND{1, 2, 3};
    int dark = 0;
    for (int i = 0; i < 12; ++i) {
        bool grow = i % 2 == 0;
        push_states(ACTIVE, grow ? std::vector<S>{ACTIVE, ACTIVE} : std::vector<S>{INACTIVE, INACTIVE});
        const rgb& want = grow ? BOX : BELOW;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
        for (;;) {
            rgb c = pixel(x, Y0 + PAD_Y);
            dark += near(c, BACKGROUND, 2);
            if (near(c, want) || std::chrono::steady_clock::now() > end) break;
        }
        EXPECT_TRUE(near(pixel(x, Y0 + PAD_Y), want)) << i;
    }
    EXPECT_EQ(dark, 0);
}

// A text wider than the window: the box grows with it, border and all, as far as the screen
// goes; there the text is cut inside the box.
TEST_F(OverlayDesktop, ALongTextWidensTheBoxWithinTheScreen) {
    add_group(std::string(60, 'W').c_str(), VK_F1);
    ov().show_ptt_key_display_name = true;
    ov().show_activation_mode = false;
    const int screen_w = DisplayWidth(dpy, DefaultScreen(dpy));
    // The box's right border: the last pixel of a row below the text (above the rounded corners),
    // from x on, that is not the window below.
    constexpr int ROW = 36;
    auto right_border = [&](int x, int y) {
        for (int i = screen_w - 1; i >= x; --i) {
            if (!near(pixel(i, y + ROW), BELOW)) return i;
        }
        return -1;
    };
    start_connected();
    push_states(ACTIVE, {ACTIVE});
    EXPECT_TRUE(wait_until([&] { return right_border(X0, Y0) > X0 + 450; })) << right_border(X0, Y0);
    int border = right_border(X0, Y0);
    ASSERT_GT(border, X0 + 450);
    EXPECT_TRUE(near(pixel(border, Y0 + ROW), {0, 0, 0})) << to_string(pixel(border, Y0 + ROW));
    EXPECT_TRUE(near(pixel(border - 3, Y0 + ROW), BOX));

    // Near the screen's right edge the box ends at the edge, its border in sight.
    ov().x = screen_w - 500;
    push_settings();
    // Moved and drawn again: the border's black comes with the frame drawn at the new place.
    EXPECT_TRUE(wait_until([&] {
        int b = right_border(screen_w - 500, Y0);
        return b >= screen_w - 4 && near(pixel(b, Y0 + ROW), {0, 0, 0});
    })) << right_border(screen_w - 500, Y0);
    EXPECT_TRUE(near(pixel(right_border(screen_w - 500, Y0), Y0 + ROW), {0, 0, 0}));
    EXPECT_TRUE(near(pixel(screen_w - 100, Y0 + ROW), BOX));
}

TEST_F(OverlayDesktop, ClicksGoThroughUnlessUnlockedThenADragStoresThePositionOnce) {
    start_connected();
    Window w = overlay_window();
    ASSERT_NE(w, 0u);
    EXPECT_EQ(shape_rects(w, ShapeInput), 0);
    clicks_below();
    XTestFakeMotionEvent(dpy, -1, X0 + 20, Y0 + 20, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
    XFlush(dpy);
    EXPECT_TRUE(wait_until([&] { return clicks_below() == 1; }));

    ov().unlock_for_moving = true;
    push_settings();
    ASSERT_TRUE(wait_until([&] { return shape_rects(w, ShapeInput) > 0; }));
    size_t before = server.received().size();
    auto update_count = [&] {
        int n = 0;
        server.for_each_message([&](const morvane_ipc_message_t& m) {
            n += m.which_message == MORVANE_IPC_MESSAGE_REQUEST_UPDATE_SETTINGS_TAG;
        });
        return n;
    };

    // A click that does not move: nothing is sent, nothing reaches the window below.
    XTestFakeMotionEvent(dpy, -1, X0 + 20, Y0 + 20, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
    XFlush(dpy);
    server.wait_for([] { return false; }, 300);
    EXPECT_EQ(server.received().size(), before);
    EXPECT_EQ(clicks_below(), 0);

    // A drag in steps: the box follows, the position goes to the main program once, on release.
    XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
    for (int i = 1; i <= 10; ++i) {
        XTestFakeMotionEvent(dpy, -1, X0 + 20 + 12 * i, Y0 + 20 + 5 * i, CurrentTime);
        XFlush(dpy);
        usleep(20000);
    }
    EXPECT_TRUE(wait_box_at(X0 + 120, Y0 + 50));
    server.wait_for([] { return false; }, 100);
    EXPECT_EQ(update_count(), 0);
    XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
    XFlush(dpy);
    ASSERT_TRUE(server.wait_for([&] { return update_count() == 1; }, WAIT_MS));
    server.for_each_message([&](const morvane_ipc_message_t& m) {
        if (m.which_message != MORVANE_IPC_MESSAGE_REQUEST_UPDATE_SETTINGS_TAG) return;
        const morvane_settings_t& s = m.message.request_update_settings.settings;
        EXPECT_EQ(s.profiles[s.profile].settings.overlay.x, X0 + 120);
        EXPECT_EQ(s.profiles[s.profile].settings.overlay.y, Y0 + 50);
    });
    server.wait_for([] { return false; }, 200);
    EXPECT_EQ(update_count(), 1);
    EXPECT_TRUE(near(pixel(X0 + 10, Y0 + PAD_Y), BELOW));
}

// A quick drag (24 px steps every 4 ms, as a hand moves): the pointer leaves the box long
// before a frame moves the window, yet the window ends under it and the position is stored;
// a position set afterwards ("Reset Position") moves it.
TEST_F(OverlayDesktop, AQuickDragEndsUnderThePointerAndIsStored) {
    ov().unlock_for_moving = true;
    start_connected();
    Window w = overlay_window();
    ASSERT_NE(w, 0u);
    ASSERT_TRUE(wait_until([&] { return shape_rects(w, ShapeInput) > 0; }));
    constexpr int STEPS = 15, STEP = 24;
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        int x0 = X0 + (run % 2) * STEPS * STEP, dir = run % 2 ? -1 : 1;
        int end_x = x0 + dir * STEPS * STEP;
        XTestFakeMotionEvent(dpy, -1, x0 + 20, Y0 + 20, CurrentTime);
        XFlush(dpy);
        usleep(100000);
        XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
        XFlush(dpy);
        for (int i = 1; i <= STEPS; ++i) {
            usleep(4000);
            XTestFakeMotionEvent(dpy, -1, x0 + 20 + dir * STEP * i, Y0 + 20, CurrentTime);
            XFlush(dpy);
        }
        XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
        XFlush(dpy);
        EXPECT_TRUE(wait_box_at(end_x, Y0));
        bool stored = server.wait_for(
            [&] {
                bool found = false;
                server.for_each_message([&](const morvane_ipc_message_t& m) {
                    if (m.which_message != MORVANE_IPC_MESSAGE_REQUEST_UPDATE_SETTINGS_TAG) return;
                    const morvane_settings_t& s = m.message.request_update_settings.settings;
                    const morvane_overlay_settings_t& o = s.profiles[s.profile].settings.overlay;
                    found = o.x == end_x && o.y == Y0;  // the last one sent
                });
                return found;
            },
            WAIT_MS);
        EXPECT_TRUE(stored);
        // The main program stores it and sends it back, as it does.
        ov().x = end_x;
        push_settings();
        server.wait_for([] { return false; }, 200);
    }
    // "Reset Position" in the settings window: the window goes there at once.
    ov().x = X0;
    ov().y = Y0 + 100;
    push_settings();
    EXPECT_TRUE(wait_box_at(X0, Y0 + 100));
}

TEST_F(OverlayDesktop, AChildEndsWithCode0WhenItsConnectionCloses) {
    start_connected();
    server.close_connection();
    EXPECT_EQ(wait_exit(), 0);
    std::string text = log();
    EXPECT_NE(text.find("CONNECTED"), std::string::npos);
    EXPECT_NE(text.find("DISCONNECTED"), std::string::npos) << text;
}

TEST_F(OverlayDesktop, StartedByHandItStaysAndComesBack) {
    start_connected(false);
    server.close_connection();
    server.clear_received();
    ASSERT_TRUE(server.accept_connection(WAIT_MS));
    ASSERT_TRUE(server.wait_for_bytes(CLIENT_HELLO.size(), WAIT_MS));
    EXPECT_EQ(server.received(), CLIENT_HELLO);
    EXPECT_TRUE(wait_box_at(X0, Y0));
}

TEST_F(OverlayDesktop, WithoutAnAddressItEndsWithCode1) {
    start({"--child"});
    EXPECT_EQ(wait_exit(), 1);
    EXPECT_NE(log().find("zmq_connect failed"), std::string::npos) << log();
}

TEST_F(OverlayDesktop, WithoutAWindowItEndsWithCode1) {
    std::string display = getenv("DISPLAY");
    setenv("DISPLAY", ":9999", 1);  // no such X server
    start({"--child", server.address()});
    setenv("DISPLAY", display.c_str(), 1);
    EXPECT_EQ(wait_exit(), 1);
    EXPECT_NE(log().find("SDL_InitSubSystem(SDL_INIT_VIDEO) failed"), std::string::npos) << log();
}
