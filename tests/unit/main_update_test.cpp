// The main program's side of updates, on the loop's rig against a local HTTPS server: the hourly
// check offers a newer version to clients, the settings window's request_start_update installs
// it, and every client hears the updater's progress and result.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "app/updater.h"
#include "tests/support/https_server.h"
#include "tests/support/main_rig.h"
#include "tests/support/update_fixtures.h"

using namespace main_test;

namespace {

// Turns until the peer got a message of `tag` (others are dropped); false after 10 s.
bool turn_until_message(rig& r, program::ipc_peer& peer, pb_size_t tag, morvane_ipc_message_t* out) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        r.turn();
        while (peer.next(out, 5)) {
            if (out->which_message == tag) return true;
            ipc_message_release(out);
        }
    }
    return false;
}

}  // namespace

TEST(main_update, a_newer_version_is_offered_and_installed_on_the_windows_request) {
    ASSERT_EQ(SDL_Init(SDL_INIT_EVENTS), 0);
    https_server server;
    test_signing_key signer;
    const std::string base = server.base_url(), ca = server.ca_file();
    const std::vector<uint8_t> key = signer.public_key();
    const update_source source{base.c_str(), ca.c_str(), key.data(), 2};
    server.answer("/Morvane.version.txt", 200, "6.0.2\r\n");
    const std::string archive = make_zip({{"Morvane", "new program", 0100755}});
    server.answer("/Morvane.zip", 200, archive);
    server.answer("/Morvane.zip.sig", 200, signer.sign(archive));
    {
        rig r;
        std::ofstream(r.dir.path / "Morvane") << "old program";
        g_main.sdl_event_base = SDL_RegisterEvents(2);
        g_main.update_from = &source;
        auto c = r.client();

        // The hour is up: the check runs and its result reaches every client.
        g_main.last_update_check_ms = r.now - MAIN_UPDATE_CHECK_INTERVAL_MS;
        morvane_ipc_message_t msg;
        ASSERT_TRUE(turn_until_message(r, *c, MORVANE_IPC_MESSAGE_UPDATE_CHECK_FINISHED_TAG, &msg));
        EXPECT_TRUE(msg.message.update_check_finished.is_newer);
        EXPECT_STREQ(msg.message.update_check_finished.version, "6.0.2");
        ipc_message_release(&msg);
        ASSERT_NE(g_main.update_check_result, nullptr);
        EXPECT_EQ(g_main.update_check_thread, nullptr);

        // A TCP client may not start it; the settings window may.
        r.send(*c, member(MORVANE_IPC_MESSAGE_REQUEST_START_UPDATE_TAG));
        EXPECT_EQ(g_main.updater, nullptr);
        void* window = zmq_socket(r.ctx, ZMQ_PAIR);
        ASSERT_EQ(zmq_connect(window, "inproc://internal-ipc"), 0);
        morvane_ipc_internal_message_t request = ipc_external(member(MORVANE_IPC_MESSAGE_REQUEST_START_UPDATE_TAG));
        ipc_buffer bytes = {};
        ASSERT_TRUE(ipc_internal_message_encode(&request, &bytes, nullptr));
        ASSERT_EQ(zmq_send(window, bytes.data, bytes.size, 0), (int)bytes.size);
        ipc_buffer_free(&bytes);

        std::vector<update_progress> seen;
        while (turn_until_message(r, *c, MORVANE_IPC_MESSAGE_UPDATER_STATE_CHANGED_TAG, &msg)) {
            seen.push_back(update_progress_of(msg));
            ipc_message_release(&msg);
            if (std::get<0>(seen.back()) != MORVANE_UPDATER_STATE_UPDATING) break;
        }
        EXPECT_EQ(seen, successful_update_progress());
        EXPECT_EQ(g_main.updater, nullptr);  // its thread's last word freed it
        EXPECT_EQ(read_file(r.dir.path / "Morvane"), "new program");
        EXPECT_EQ(read_file(r.dir.path / "Morvane.bak"), "old program");
        zmq_close(window);
    }
    SDL_Quit();
}
