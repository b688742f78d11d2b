// The running program, pointed at a local update server through the test variant of the
// program: it offers the newer version to its clients, installs it when the settings window's
// update button is clicked, and reports every step to its clients.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/https_server.h"
#include "tests/support/program.h"
#include "tests/support/update_fixtures.h"
// Xlib after the project's headers.
#include "tests/support/x_windows.h"

using namespace program;
namespace fs = std::filesystem;

namespace {

std::string hex(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) out += {digits[b >> 4], digits[b & 15]};
    return out;
}

// The program pointed at the test's update server and signing key, not on its first start.
struct update_program {
    installed p{MORVANE_UPDATE_SEAM_PROGRAM};
    update_program(https_server& server, const test_signing_key& signer, uint64_t max_archive_size = 0) {
        setenv("MORVANE_TEST_UPDATE_BASE_URL", server.base_url().c_str(), 1);
        setenv("MORVANE_TEST_UPDATE_CA_FILE", server.ca_file().c_str(), 1);
        setenv("MORVANE_TEST_UPDATE_PUBLIC_KEY", hex(signer.public_key()).c_str(), 1);
        if (max_archive_size) setenv("MORVANE_TEST_UPDATE_MAX_ARCHIVE_SIZE", std::to_string(max_archive_size).c_str(), 1);
        else unsetenv("MORVANE_TEST_UPDATE_MAX_ARCHIVE_SIZE");
        settings_ptr s = read_settings(p.settings_path());
        s->has_stats = true;
        s->stats.launch_count = 1;  // not a first start: no first-time setup
        settings_v3_save(s.get(), p.settings_path().c_str());
    }
};

// Connects, lets the held version file go and takes the check's result.
void connect_and_check(installed& p, https_server& server, ipc_peer& peer, morvane_ipc_message_t* msg) {
    ASSERT_TRUE(peer.connect(p.ipc_addr));
    ASSERT_TRUE(next_of(peer, MORVANE_IPC_MESSAGE_SERVER_HELLO_TAG, msg)) << p.log();
    ipc_message_release(msg);
    server.release("/Morvane.version.txt");
    ASSERT_TRUE(next_of(peer, MORVANE_IPC_MESSAGE_UPDATE_CHECK_FINISHED_TAG, msg)) << p.log();
}

// Clicks the settings window's update offer until the update starts, then takes its reports
// until it ended (or stops at the first report when `first_only`).
// `before_click` runs once the window is on the screen and shows the offer.
std::vector<update_progress> click_update(installed& p, ipc_peer& peer, bool first_only = false,
                                          const std::function<void()>& before_click = nullptr) {
    std::vector<update_progress> seen;
    x_windows::ignore_errors();
    Display* dpy = XOpenDisplay(nullptr);
    EXPECT_NE(dpy, nullptr);
    if (!dpy) return seen;
    auto window = [&] { return x_windows::find_named(dpy, DefaultRootWindow(dpy), "Morvane"); };
    EXPECT_TRUE(wait_for([&] { return x_windows::viewable(dpy, window()); }));
    EXPECT_TRUE(p.wait_log("update available: 6.0.2")) << p.log();
    auto pause = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    morvane_ipc_message_t msg;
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
        if (attempt == 0 && before_click) before_click();
        x_windows::click(dpy, window(), x_windows::k_update_offer_button, pause);
        take(3000);
    }
    XCloseDisplay(dpy);
    while (!first_only && !seen.empty() && std::get<0>(seen.back()) == MORVANE_UPDATER_STATE_UPDATING) {
        if (!take(WAIT_MS)) break;
    }
    return seen;
}

// The highest resident set size of a process so far, in bytes.
uint64_t peak_rss_bytes(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

TEST(MainUpdate, TheWindowsUpdateButtonInstallsTheOfferedVersionAndClientsHearEveryStep) {
    https_server server;
    test_signing_key signer;
    const std::string archive = make_zip({{"readme.txt", "new readme", 0100644}, {"data/added.txt", "added", 0100644}});
    // The version file waits until the TCP client is there to hear the check's result.
    server.hold("/Morvane.version.txt", 200, "6.0.2\r\n");
    server.answer("/Morvane.zip", 200, archive);
    server.answer("/Morvane.zip.sig", 200, signer.sign(archive));
    update_program u(server, signer);
    installed& p = u.p;
    std::ofstream(p.dir.path / "readme.txt") << "old readme";
    run r(p, {"--no-tray"});

    ipc_peer peer;
    morvane_ipc_message_t msg;
    connect_and_check(p, server, peer, &msg);
    EXPECT_TRUE(msg.message.update_check_finished.is_newer);
    EXPECT_STREQ(msg.message.update_check_finished.version, "6.0.2");
    EXPECT_EQ(std::string(msg.message.update_check_finished.archive_url), server.base_url() + "/Morvane.zip");
    ipc_message_release(&msg);

    // The settings window asks for the update.
    EXPECT_EQ(click_update(p, peer), successful_update_progress()) << p.log();
    EXPECT_EQ(read_file(p.dir.path / "readme.txt"), "new readme");
    EXPECT_EQ(read_file(p.dir.path / "data" / "added.txt"), "added");
    EXPECT_EQ(read_file(p.dir.path / "readme.txt.bak"), "old readme");

    // Ended before the window's restart countdown runs out.
    peer.send_member(MORVANE_IPC_MESSAGE_REQUEST_QUIT_TAG);
    ASSERT_TRUE(r.wait_end());
    EXPECT_EQ(r.exit_code, 0) << r.out();
}

TEST(MainUpdate, AHostileUpdateServerNeitherEndsNorSwellsTheProgram) {
    // A version text of 5 MiB: the check fails, the program goes on and answers.
    {
        https_server server;
        test_signing_key signer;
        server.hold("/Morvane.version.txt", 200, "6.0.2+" + std::string(5 << 20, 'a'));
        update_program u(server, signer);
        run r(u.p, {"--no-tray"});
        ipc_peer peer;
        ASSERT_TRUE(peer.connect(u.p.ipc_addr));
        morvane_ipc_message_t msg;
        ASSERT_TRUE(next_of(peer, MORVANE_IPC_MESSAGE_SERVER_HELLO_TAG, &msg)) << u.p.log();
        ipc_message_release(&msg);
        server.release("/Morvane.version.txt");
        EXPECT_TRUE(u.p.wait_log("curl_easy_perform() failed: response larger than 1024 bytes")) << u.p.log();
        ipc_peer second;  // still serving
        ASSERT_TRUE(second.connect(u.p.ipc_addr));
        ASSERT_TRUE(next_of(second, MORVANE_IPC_MESSAGE_SERVER_HELLO_TAG, &msg)) << u.p.log();
        ipc_message_release(&msg);
        peer.send_member(MORVANE_IPC_MESSAGE_REQUEST_QUIT_TAG);
        ASSERT_TRUE(r.wait_end());
        EXPECT_EQ(r.exit_code, 0) << r.out();
    }
    // An archive without end: the update fails at the archive limit with the download's text,
    // and the program's memory does not grow with what was sent.
    {
        const uint64_t limit = 64u << 20;
        https_server server;
        test_signing_key signer;
        server.hold("/Morvane.version.txt", 200, "6.0.2\r\n");
        server.endless("/Morvane.zip");
        server.answer("/Morvane.zip.sig", 200, std::string(64, 's'));
        update_program u(server, signer, limit);
        std::ofstream(u.p.dir.path / "readme.txt") << "old readme";
        run r(u.p, {"--no-tray"});
        ipc_peer peer;
        morvane_ipc_message_t msg;
        connect_and_check(u.p, server, peer, &msg);
        ipc_message_release(&msg);
        uint64_t peak_before = 0;
        const std::vector<update_progress> seen = click_update(u.p, peer, false, [&] {
            std::this_thread::sleep_for(std::chrono::seconds(1));  // the window's first frames
            peak_before = peak_rss_bytes(r.pid);
        });
        ASSERT_FALSE(seen.empty()) << u.p.log();
        EXPECT_EQ(seen.back(), update_progress(MORVANE_UPDATER_STATE_UPDATE_FAILED, 100, "failed to download zip"))
            << u.p.log();
        EXPECT_TRUE(u.p.wait_log("error: response larger than " + std::to_string(limit) + " bytes")) << u.p.log();
        EXPECT_GE(server.streamed_bytes(), limit);
        const uint64_t peak_after = peak_rss_bytes(r.pid);
        printf("endless archive: %zu bytes sent, peak RSS %llu -> %llu bytes\n", server.streamed_bytes(),
               (unsigned long long)peak_before, (unsigned long long)peak_after);
#ifndef __SANITIZE_ADDRESS__  // the sanitizer holds freed memory back: its peak says nothing here
        EXPECT_LT(peak_after, peak_before + limit / 2) << peak_before << " -> " << peak_after;
#endif
        EXPECT_EQ(read_file(u.p.dir.path / "readme.txt"), "old readme");
        peer.send_member(MORVANE_IPC_MESSAGE_REQUEST_QUIT_TAG);
        ASSERT_TRUE(r.wait_end());
        EXPECT_EQ(r.exit_code, 0) << r.out();
    }
}

TEST(MainUpdate, QuittingDuringAnUpdateStopsItsTransferFirst) {
    https_server server;
    test_signing_key signer;
    server.hold("/Morvane.version.txt", 200, "6.0.2\r\n");
    server.stall("/Morvane.zip");  // answers nothing for as long as the client waits
    update_program u(server, signer);
    std::ofstream(u.p.dir.path / "readme.txt") << "old readme";
    run r(u.p, {"--no-tray"});
    ipc_peer peer;
    morvane_ipc_message_t msg;
    connect_and_check(u.p, server, peer, &msg);
    ipc_message_release(&msg);
    const std::vector<update_progress> seen = click_update(u.p, peer, true);
    ASSERT_FALSE(seen.empty()) << u.p.log();
    ASSERT_TRUE(wait_for([&] { return !server.requests().empty() && server.requests().back().path == "/Morvane.zip"; }));

    const auto start = std::chrono::steady_clock::now();
    peer.send_member(MORVANE_IPC_MESSAGE_REQUEST_QUIT_TAG);
    ASSERT_TRUE(r.wait_end());
    EXPECT_EQ(r.exit_code, 0) << r.out();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    const std::string log = u.p.log();
    // The transfer was ended by the shutdown (before libcurl's clean-up), not left running.
    EXPECT_NE(log.find("error: transfer stopped"), std::string::npos) << log;
    EXPECT_EQ(read_file(u.p.dir.path / "readme.txt"), "old readme");
    EXPECT_FALSE(fs::exists(u.p.dir.path / "updater-tmp"));
}

}  // namespace
