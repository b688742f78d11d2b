// The real main program with the real overlay beside it: the overlay setting on starts the
// overlay once; an overlay that is killed is started again; it ends with the main program.
#include <gtest/gtest.h>

#include <signal.h>

#include "tests/support/program.h"

using namespace program;

namespace {

// The overlay processes started from the program's folder.
std::vector<pid_t> overlays_in(const fs::path& dir) {
    std::vector<pid_t> out;
    for (pid_t pid : processes_in(dir)) {
        std::error_code ec;
        if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename() == "Morvane_Overlay") {
            out.push_back(pid);
        }
    }
    return out;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

TEST(main_overlay, started_once_started_again_when_killed_and_ended_with_the_program) {
    installed p(MORVANE_PROGRAM);
    fs::copy_file(MORVANE_OVERLAY_PROGRAM, p.dir.path / "Morvane_Overlay");
    settings_ptr s = read_settings(p.settings_path());
    ASSERT_TRUE(s);
    s->profiles[s->profile].settings.overlay_enabled = true;
    settings_v3_save(s.get(), p.settings_path().c_str());

    run r(p);
    ASSERT_TRUE(p.wait_log("overlay running")) << r.out();
    std::vector<pid_t> first = overlays_in(p.dir.path);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(count(p.log(), "binary: "), 1u);
    std::string overlay_log = read_file(p.dir.path / "Morvane_Overlay.log");
    EXPECT_NE(overlay_log.find("CONNECTED"), std::string::npos) << overlay_log;

    kill(first[0], SIGKILL);
    ASSERT_TRUE(p.wait_log("overlay disconnected, starting it again"));
    ASSERT_TRUE(wait_for([&] { return count(p.log(), "overlay running") == 2; })) << p.log();
    std::vector<pid_t> second = overlays_in(p.dir.path);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(second[0], first[0]);
    EXPECT_EQ(count(p.log(), "binary: "), 2u);

    ipc_peer peer;
    ASSERT_TRUE(peer.connect(p.ipc_addr));
    peer.send_member(MORVANE_IPC_MESSAGE_REQUEST_QUIT_TAG);
    ASSERT_TRUE(r.wait_end());
    EXPECT_EQ(r.exit_code, 0) << r.out();
    EXPECT_TRUE(wait_for([&] { return overlays_in(p.dir.path).empty(); }, 5000));
}
