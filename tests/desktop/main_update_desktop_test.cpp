// The running program, pointed at a local update server through the test variant of the
// program: it offers the newer version to its clients, installs it when the settings window's
// update button is clicked, and reports every step to its clients.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/https_server.h"
#include "tests/support/program.h"
#include "tests/support/update_fixtures.h"
// Xlib after the project's headers.
#include "tests/support/x_windows.h"

using namespace program;

namespace {

std::string hex(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) out += {digits[b >> 4], digits[b & 15]};
    return out;
}

TEST(MainUpdate, TheWindowsUpdateButtonInstallsTheOfferedVersionAndClientsHearEveryStep) {
    https_server server;
    test_signing_key signer;
    const std::string archive = make_zip({{"readme.txt", "new readme", 0100644}, {"data/added.txt", "added", 0100644}});
    // The version file waits until the TCP client is there to hear the check's result.
    server.hold("/Morvane.version.txt", 200, "6.0.2\r\n");
    server.answer("/Morvane.zip", 200, archive);
    server.answer("/Morvane.zip.sig", 200, signer.sign(archive));
    setenv("MORVANE_TEST_UPDATE_BASE_URL", server.base_url().c_str(), 1);
    setenv("MORVANE_TEST_UPDATE_CA_FILE", server.ca_file().c_str(), 1);
    setenv("MORVANE_TEST_UPDATE_PUBLIC_KEY", hex(signer.public_key()).c_str(), 1);

    installed p(MORVANE_UPDATE_SEAM_PROGRAM);
    settings_ptr s = read_settings(p.settings_path());
    s->has_stats = true;
    s->stats.launch_count = 1;  // not a first start: no first-time setup
    settings_v3_save(s.get(), p.settings_path().c_str());
    std::ofstream(p.dir.path / "readme.txt") << "old readme";
    run r(p, {"--no-tray"});

    ipc_peer peer;
    ASSERT_TRUE(peer.connect(p.ipc_addr));
    morvane_ipc_message_t msg;
    ASSERT_TRUE(next_of(peer, MORVANE_IPC_MESSAGE_SERVER_HELLO_TAG, &msg)) << p.log();
    ipc_message_release(&msg);
    server.release("/Morvane.version.txt");
    ASSERT_TRUE(next_of(peer, MORVANE_IPC_MESSAGE_UPDATE_CHECK_FINISHED_TAG, &msg)) << p.log();
    EXPECT_TRUE(msg.message.update_check_finished.is_newer);
    EXPECT_STREQ(msg.message.update_check_finished.version, "6.0.2");
    EXPECT_EQ(std::string(msg.message.update_check_finished.archive_url), server.base_url() + "/Morvane.zip");
    ipc_message_release(&msg);

    // The settings window asks for the update.
    x_windows::ignore_errors();
    Display* dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr);
    auto window = [&] { return x_windows::find_named(dpy, DefaultRootWindow(dpy), "Morvane"); };
    ASSERT_TRUE(wait_for([&] { return x_windows::viewable(dpy, window()); }));
    ASSERT_TRUE(p.wait_log("update available: 6.0.2")) << p.log();
    auto pause = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    std::vector<update_progress> seen;
    auto take = [&](int wait_ms) {
        if (!next_of(peer, MORVANE_IPC_MESSAGE_UPDATER_STATE_CHANGED_TAG, &msg, wait_ms)) return false;
        seen.push_back(update_progress_of(msg));
        ipc_message_release(&msg);
        return true;
    };
    // The window draws the offer a frame or more after main logged it; on a loaded machine a
    // click may come before, so it is given again while nothing started (the update window
    // has no button at that point).
    for (int attempt = 0; attempt < 3 && seen.empty(); ++attempt) {
        pause(300);
        x_windows::click(dpy, window(), x_windows::k_update_offer_button, pause);
        take(3000);
    }
    XCloseDisplay(dpy);
    while (!seen.empty() && std::get<0>(seen.back()) == MORVANE_UPDATER_STATE_UPDATING) {
        if (!take(WAIT_MS)) break;
    }
    EXPECT_EQ(seen, successful_update_progress())
        << p.log();
    EXPECT_EQ(read_file(p.dir.path / "readme.txt"), "new readme");
    EXPECT_EQ(read_file(p.dir.path / "data" / "added.txt"), "added");
    EXPECT_EQ(read_file(p.dir.path / "readme.txt.bak"), "old readme");

    // Ended before the window's restart countdown runs out.
    peer.send_member(MORVANE_IPC_MESSAGE_REQUEST_QUIT_TAG);
    ASSERT_TRUE(r.wait_end());
    EXPECT_EQ(r.exit_code, 0) << r.out();
}

}  // namespace
