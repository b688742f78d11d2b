/*
 * Drives the updater end to end against a local HTTPS server: it publishes a zip and its
 * signature, runs an update into a temporary install folder, then compares the progress callbacks
 * and the resulting files. The Updater fixture owns the server, a test signing key whose public
 * key goes into the update_source, and the install folder. run() builds an updater_request, then
 * creates, runs and frees a job and returns its error text. Failures are compared with failing_at:
 * the success records up to the failing percent, followed by an "update failed" record. Later
 * tests run the same job on a worker that reports over a ZeroMQ pair socket, and check how that
 * socket's messages are received and mapped to IPC messages.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zmq.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/download.h"
#include "app/updater.h"
#include "tests/support/child_processes.h"
#include "tests/support/https_server.h"
#include "tests/support/temp_files.h"
#include "tests/support/update_fixtures.h"

namespace fs = std::filesystem;

// One progress callback as recorded. Null step or error texts are stored as empty strings, so that
// records compare with ==.
struct seen_progress {
    uint64_t percent;
    std::string step;
    std::string error;
    bool operator==(const seen_progress&) const = default;
};

// Lets GoogleTest print records readably in failure messages.
static void PrintTo(const seen_progress& p, std::ostream* os) { *os << p.percent << " " << p.step << " / " << p.error; }

// The seven records that a full successful update reports, in order. Every failure tested here
// stops after one of these percents.
static const std::vector<seen_progress> SUCCESS = {
    {40, "download zip", ""},
    {50, "download signature for zip", ""},
    {60, "verify authenticity of zip", ""},
    {70, "extract downloaded zip to temporary directory", ""},
    {80, "backup existing files", ""},
    {90, "move files from temporary directory", ""},
    {100, "update successful", ""},
};

// The progress records up to the failing step, then the failure.
static std::vector<seen_progress> failing_at(uint64_t percent, const std::string& error) {
    // For example, failing_at(60, "invalid signature") gives the records for 40, 50 and 60, then
    // {100, "update failed", "invalid signature"}.
    std::vector<seen_progress> out;
    for (const seen_progress& p : SUCCESS)
        if (p.percent <= percent) out.push_back(p);
    out.push_back({100, "update failed", error});
    return out;
}

class Updater : public ::testing::Test {
protected:
    // Members are initialised in declaration order, and base, ca, key and source each read members
    // declared above them, so this order must stay. source also keeps pointers into ca and key.
    https_server server;
    test_signing_key signer;
    temp_dir install{"updater_install_"};
    std::string base = server.base_url(), ca = server.ca_file();
    std::vector<uint8_t> key = signer.public_key();
    // No base URL is set here, because each request brings its own archive and signature URLs.
    update_source source{nullptr, ca.c_str(), key.data(), 1};
    std::vector<seen_progress> seen;
    // Called at the start of each step, before it is recorded.
    std::function<void(uint64_t)> on_step;

    fs::path dir() const { return install.path; }
    // Creates the parent folders first, so that nested paths such as lib/old.so can be written.
    void write(const std::string& rel, const std::string& content) {
        fs::create_directories((dir() / rel).parent_path());
        std::ofstream(dir() / rel, std::ios::binary) << content;
    }
    void publish(const std::string& archive, const std::string& signature) {
        server.answer("/Morvane.zip", 200, archive);
        server.answer("/Morvane.zip.sig", 200, signature);
    }
    // Publishes the archive with a valid signature made by the fixture's key.
    void publish(const std::string& archive) { publish(archive, signer.sign(archive)); }

    const char* run(std::string archive_url = "", std::string signature_url = "") {
        // Empty arguments fall back to the archive and signature published on the test server.
        if (archive_url.empty()) archive_url = base + "/Morvane.zip";
        if (signature_url.empty()) signature_url = base + "/Morvane.zip.sig";
        const std::string folder = dir().string();
        // The fixture itself is the callback's user pointer, which record casts back.
        updater_request request{archive_url.c_str(), signature_url.c_str(), folder.c_str(), record, this};
        updater_job* job = updater_create_from(&request, &source);
        EXPECT_NE(job, nullptr);
        const char* error = updater_run(job);
        updater_free(job);
        return error;
    }
    static void record(const updater_progress* p, void* user) {
        auto* self = static_cast<Updater*>(user);
        // The hook runs before the record is stored. A hook at 90 therefore acts after the backup
        // step has finished but before the move is recorded.
        if (self->on_step) self->on_step(p->percent);
        self->seen.push_back({p->percent, p->step ? p->step : "", p->error ? p->error : ""});
    }
};

TEST_F(Updater, InstallsASignedReleaseKeepingWhatItReplaces) {
    write("Morvane", "old program");
    write("Morvane.bak", "older program");    // an old backup file is replaced
    write("lib.bak/stale", "x");               // an old backup folder is removed as a folder
    write("lib/old.so", "old lib");
    write("Morvane.settings.bin", "settings"); // not in the release: untouched
    publish(make_zip({{"Morvane", "new program", 0100755}, {"lib\\", "", 0}, {"lib\\new.so", "new lib", 0},
                      {"readme.txt", "hello", 0}}));

    EXPECT_EQ(run(), nullptr);
    EXPECT_EQ(seen, SUCCESS);
    EXPECT_EQ(read_file(dir() / "Morvane"), "new program");
    EXPECT_TRUE((fs::status(dir() / "Morvane").permissions() & fs::perms::owner_exec) != fs::perms::none);
    // Each replaced entry is first renamed to its .bak name, which replaces an older backup of the
    // same name.
    EXPECT_EQ(read_file(dir() / "Morvane.bak"), "old program");
    EXPECT_EQ(read_file(dir() / "lib/new.so"), "new lib");
    EXPECT_FALSE(fs::exists(dir() / "lib/old.so"));  // a folder is replaced whole
    EXPECT_EQ(read_file(dir() / "lib.bak/old.so"), "old lib");
    EXPECT_FALSE(fs::exists(dir() / "lib.bak/stale"));
    EXPECT_EQ(read_file(dir() / "readme.txt"), "hello");
    EXPECT_FALSE(fs::exists(dir() / "readme.txt.bak"));  // new files have no backup
    EXPECT_EQ(read_file(dir() / "Morvane.settings.bin"), "settings");
    // A successful run leaves the temporary extraction folder in place, but empty.
    EXPECT_TRUE(fs::is_empty(dir() / "updater-tmp"));
}

TEST_F(Updater, RefusesArchivesWhoseSignatureDoesNotMatch) {
    const std::string archive = make_zip({{"Morvane", "new program", 0}});
    const std::string other = make_zip({{"Morvane", "other program", 0}});
    test_signing_key stranger;
    struct row {
        std::string signature;
        uint64_t percent;
        const char* error;
    } rows[] = {
        {signer.sign(archive).substr(0, 63), 60, "invalid signature length"},
        {signer.sign(archive) + "x", 60, "invalid signature length"},
        {"", 60, "invalid signature length"},
        {signer.sign(other), 60, "invalid signature"},
        {stranger.sign(archive), 60, "invalid signature"},
    };
    write("Morvane", "old program");
    // The first three signatures fail the length check before any verification. The last two have
    // the right length but were made over other bytes or with another key.
    for (const row& r : rows) {
        seen.clear();
        publish(archive, r.signature);
        EXPECT_STREQ(run(), r.error);
        EXPECT_EQ(seen, failing_at(r.percent, r.error));
        EXPECT_EQ(read_file(dir() / "Morvane"), "old program");
        EXPECT_FALSE(fs::exists(dir() / "updater-tmp"));  // nothing extracted
    }
}

TEST_F(Updater, FailsOnDownloadsThatDoNotArrive) {
    const std::string archive = make_zip({{"Morvane", "new program", 0}});
    publish(archive);
    https_server untrusted;  // a certificate nobody here trusts
    untrusted.answer("/Morvane.zip", 200, archive);
    struct row {
        std::string archive_url, signature_url;
        uint64_t percent;
        const char* error;
    } rows[] = {
        {base + "/missing.zip", "", 40, "failed to download zip"},  // 404
        {"ftp://127.0.0.1/Morvane.zip", "", 40, "failed to download zip"},
        {"not a url", "", 40, "failed to download zip"},
        {untrusted.base_url() + "/Morvane.zip", "", 40, "failed to download zip"},
        {"", base + "/missing.sig", 50, "failed to download signature for zip"},
    };
    // Each row fails at 40 except the last one: its archive downloads, but its signature URL gives
    // 404, so it fails at 50.
    for (const row& r : rows) {
        seen.clear();
        EXPECT_STREQ(run(r.archive_url, r.signature_url), r.error) << r.archive_url << r.signature_url;
        EXPECT_EQ(seen, failing_at(r.percent, r.error));
    }
    // No row reaches installation, so the folder never gains the program file.
    EXPECT_FALSE(fs::exists(dir() / "Morvane"));

    updater_request no_archive{nullptr, "s", dir().c_str(), nullptr, nullptr};
    updater_request no_folder{"a", "s", nullptr, nullptr, nullptr};
    // updater_create, which takes no source, refuses a request that lacks either the archive URL
    // or the target folder.
    EXPECT_EQ(updater_create(&no_archive), nullptr);
    EXPECT_EQ(updater_create(&no_folder), nullptr);
}

TEST_F(Updater, AStalledServerEndsTheUpdateAsFailed) {
    server.stall("/Morvane.zip");
    auto start = std::chrono::steady_clock::now();
    EXPECT_STREQ(run(), "failed to download zip");
    // The bound shows that the download is ended by a time-out rather than waiting on the server
    // for ever.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// The highest resident set size of this process so far, in bytes.
static uint64_t peak_rss_bytes() {
    // VmHWM is the peak resident set size in kB. stoull skips the spaces after the colon and stops
    // at " kB", so "VmHWM:   5120 kB" gives 5242880 bytes.
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    // Returns 0 when the line is absent.
    return 0;
}

TEST_F(Updater, DownloadsAreBoundedAndTheArchiveIsNotHeldInMemory) {
    const std::string archive = make_zip({{"Morvane", "new program", 0}});
    // The limit is 48 MiB. A download held in memory would raise the peak by about this much, so
    // the check below allows only half of it.
    const uint64_t limit = 48u << 20;
    source.max_archive_size = limit;
    write("Morvane", "old program");
    struct row {
        const char* what;
        std::function<void()> serve;
        uint64_t percent;
        const char* error;
    } rows[] = {
        {"endless archive", [&] { server.endless("/Morvane.zip"); server.answer("/Morvane.zip.sig", 200, signer.sign(archive)); },
         40, "failed to download zip"},
        {"endless signature", [&] { server.answer("/Morvane.zip", 200, archive); server.endless("/Morvane.zip.sig"); },
         50, "failed to download signature for zip"},
    };
    // An endless body on either URL must be cut at the size limit: at 40 for the archive and at 50
    // for the signature.
    for (const row& r : rows) {
        seen.clear();
        r.serve();
        const uint64_t peak_before = peak_rss_bytes();
        testing::internal::CaptureStdout();
        EXPECT_STREQ(run(), r.error) << r.what;
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(seen, failing_at(r.percent, r.error)) << r.what;
        EXPECT_NE(log.find("error: response larger than"), std::string::npos) << r.what << log;
#ifndef __SANITIZE_ADDRESS__  // the sanitizer holds freed memory back: its peak says nothing here
        EXPECT_LT(peak_rss_bytes(), peak_before + limit / 2) << r.what;  // streamed to a file, not kept
#endif
        EXPECT_EQ(read_file(dir() / "Morvane"), "old program");
        std::vector<std::string> left;  // no download left behind
        // Only the original program may remain: no partial download, temporary folder or backup is
        // left behind.
        for (const auto& e : fs::directory_iterator(dir())) left.push_back(e.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{"Morvane"}) << r.what;
    }
    // In all, the server sent at least limit bytes, so the streams really ran up to the cap.
    EXPECT_GE(server.streamed_bytes(), limit);

    // An archive announced above the built-in limit is refused before its body is read.
    source.max_archive_size = 0;
    seen.clear();
    // The server announces UPDATER_MAX_ARCHIVE_SIZE + 1 bytes but sends only "PK". With
    // max_archive_size at 0, the built-in limit decides.
    server.partial("/Morvane.zip", 200, UPDATER_MAX_ARCHIVE_SIZE + 1, "PK");
    EXPECT_STREQ(run(), "failed to download zip");
}

TEST_F(Updater, AServerBelowTheMinimumRateFailsWithinTheStatedTime) {
    // A stall time-out of 2 s must show up as "the last 2 seconds" in curl's slow-transfer log
    // line.
    source.stall_timeout_s = 2;
    const std::string archive = make_zip({{"Morvane", std::string(200, 'n'), 0}});
    publish(archive);
    server.trickle("/Morvane.zip", archive, 100);  // 10 bytes a second, all of it in ~30 s
    const auto start = std::chrono::steady_clock::now();
    testing::internal::CaptureStdout();
    EXPECT_STREQ(run(), "failed to download zip");
    const std::string log = testing::internal::GetCapturedStdout();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The run must end between 1.5 s and 12 s, well short of the ~30 s that the full trickle would
    // take.
    EXPECT_GE(s, 1.5);
    EXPECT_LT(s, 12.0);
    EXPECT_NE(log.find("Operation too slow. Less than " + std::to_string(DOWNLOAD_MIN_RATE_BYTES_PER_S) +
                       " bytes/sec transferred the last 2 seconds"),
              std::string::npos)
        << log;
}

TEST_F(Updater, InstallsRegularFilesWithSafeModesAndRefusesArchivesWithLinks) {
    write("Morvane", "old program");
    publish(make_zip({{"Morvane", "new program", 0100777}, {"data.txt", "d", 0100666}, {"suid", "s", 0104755},
                      {"private", "p", 0100600}, {"plain", "x", 0}}));
    ASSERT_EQ(run(), nullptr);
    // An owner-executable entry becomes 0755 and every other entry 0644, so set-id bits and group
    // or other write bits are dropped: 0104755 becomes 0755 and 0100666 becomes 0644.
    for (auto [name, mode] : std::vector<std::pair<const char*, unsigned>>{
             {"Morvane", 0755}, {"data.txt", 0644}, {"suid", 0755}, {"private", 0644}, {"plain", 0644}}) {
        struct stat st;
        // lstat is used rather than stat, so that a link in place of the file would fail S_ISREG.
        ASSERT_EQ(lstat((dir() / name).c_str(), &st), 0) << name;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
        EXPECT_EQ(st.st_mode & 07777, mode) << name;
    }

    // A link or a special file anywhere in the archive refuses all of it: nothing is written.
    for (uint32_t type : {0120777u, 0010644u, 0020644u, 0060644u, 0140644u}) {
        seen.clear();
        // Each type value sets a non-regular file type in the bits above 07777, and the bad entry
        // sits between two ordinary ones.
        publish(make_zip({{"a.txt", "a", 0100644}, {"link", "/etc/passwd", type}, {"Morvane", "newer", 0100755}}));
        EXPECT_STREQ(run(), "failed to unzip") << std::oct << type;
        EXPECT_EQ(seen, failing_at(70, "failed to unzip"));
        // The program from the first archive stays, so a refused archive replaces nothing.
        EXPECT_EQ(read_file(dir() / "Morvane"), "new program");
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir() / "link")));
        EXPECT_TRUE(fs::is_empty(dir() / "updater-tmp")) << std::oct << type;
    }
}

TEST_F(Updater, InstallsOnlyWhatTheSignedArchiveHolds) {
    // Files already in updater-tmp must not be installed; only the entries of the downloaded,
    // verified archive reach the folder.
    write("updater-tmp/planted", "left by an earlier run or someone else");
    write("updater-tmp/Morvane", "planted program");
    publish(make_zip({{"readme.txt", "hello", 0}}));
    EXPECT_EQ(run(), nullptr);
    EXPECT_FALSE(fs::exists(dir() / "planted"));
    EXPECT_FALSE(fs::exists(dir() / "Morvane"));
    EXPECT_EQ(read_file(dir() / "readme.txt"), "hello");
}

TEST_F(Updater, ZeroEntriesOrAnEntryOutsideTheFolderFailTheExtraction) {
    // An empty archive and an archive with a ../ entry are both refused at 70. This happens before
    // any entry, including the valid ok.txt, is moved into the folder.
    for (const std::string& archive : {make_zip({}), make_zip({{"ok.txt", "ok", 0}, {"../escape.txt", "x", 0}})}) {
        seen.clear();
        publish(archive);
        EXPECT_STREQ(run(), "failed to unzip");
        EXPECT_EQ(seen, failing_at(70, "failed to unzip"));
        EXPECT_FALSE(fs::exists(dir() / "ok.txt"));
        EXPECT_FALSE(fs::exists(dir() / "escape.txt"));
        EXPECT_FALSE(fs::exists(dir().parent_path() / "escape.txt"));
    }
}

TEST_F(Updater, AFailedMovePutsTheOldReleaseBack) {
    write("Morvane", "old program");
    write("lib/a.so", "old lib");
    publish(make_zip({{"Morvane", "new program", 0}, {"lib/a.so", "new lib", 0}, {"zz-new.txt", "new", 0}}));
    // Something takes the name of a new file between the backup and the move.
    on_step = [&](uint64_t percent) {
        // Writing zz-new.txt at 90 blocks the move of a new file, so the updater must restore
        // every entry it had backed up.
        if (percent == 90) write("zz-new.txt", "in the way");
    };
    EXPECT_STREQ(run(), "failed to move files from temporary directory");
    EXPECT_EQ(seen, failing_at(90, "failed to move files from temporary directory"));
    EXPECT_EQ(read_file(dir() / "Morvane"), "old program");
    EXPECT_EQ(read_file(dir() / "lib/a.so"), "old lib");
    // Restoring renames the backups back into place, so no .bak names remain.
    EXPECT_FALSE(fs::exists(dir() / "Morvane.bak"));
    EXPECT_FALSE(fs::exists(dir() / "lib.bak"));
    // The blocking file is not a backup, and it is left as it was.
    EXPECT_EQ(read_file(dir() / "zz-new.txt"), "in the way");
}

TEST_F(Updater, TheWorkerReportsOnTheUpdaterPair) {
    publish(make_zip({{"Morvane", "new program", 0}}));
    void* ctx = zmq_ctx_new();
    void* pair = zmq_socket(ctx, ZMQ_PAIR);
    // The test binds the endpoint, and the worker started below sends its messages to
    // UPDATER_PAIR_ENDPOINT.
    ASSERT_EQ(zmq_bind(pair, UPDATER_PAIR_ENDPOINT), 0);
    const std::string archive_url = base + "/Morvane.zip", signature_url = base + "/Morvane.zip.sig";
    const std::string folder = dir().string();
    updater_request request{archive_url.c_str(), signature_url.c_str(), folder.c_str(), nullptr, nullptr};
    updater_worker* worker = updater_worker_start(ctx, &request, &source);
    ASSERT_NE(worker, nullptr);

    std::vector<seen_progress> progress;
    std::vector<morvane_ipc_message_updater_state_changed_t> ipc;
    bool finished = false;
    const char* error = "not finished";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls in 100 ms steps and drains every waiting message each time, until the finished message
    // arrives or 20 s have passed.
    while (!finished && std::chrono::steady_clock::now() < deadline) {
        zmq_pollitem_t item{pair, 0, ZMQ_POLLIN, 0};
        zmq_poll(&item, 1, 100);
        updater_pair_message msg;
        while (updater_pair_receive(pair, &msg) == 1) {
            ipc.push_back(updater_pair_message_to_ipc(&msg));
            if (msg.kind == UPDATER_PAIR_PROGRESS) {
                // Progress messages carry a null error on success, which is stored as empty so the
                // records compare with SUCCESS.
                progress.push_back({msg.progress.percent, msg.progress.step, msg.progress.error ? msg.progress.error : ""});
            } else {
                EXPECT_EQ(msg.kind, UPDATER_PAIR_FINISHED);
                finished = true;
                error = msg.error;
            }
        }
    }
    ASSERT_TRUE(finished);
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(progress, SUCCESS);
    updater_worker_free(worker);
    EXPECT_EQ(read_file(dir() / "Morvane"), "new program");

    // One IPC message for each progress record, plus one for the finished message.
    ASSERT_EQ(ipc.size(), SUCCESS.size() + 1);
    EXPECT_EQ(ipc[0].state, MORVANE_UPDATER_STATE_UPDATING);
    EXPECT_EQ(ipc[0].percent, 40u);
    EXPECT_STREQ(ipc[0].text, "download zip");
    EXPECT_EQ(ipc.back().state, MORVANE_UPDATER_STATE_UPDATE_SUCCESS);
    EXPECT_EQ(ipc.back().percent, 100u);
    EXPECT_EQ(ipc.back().text, nullptr);
    // A hand-built finished message with an error maps to the failed state and keeps the error as
    // its text.
    updater_pair_message failed{UPDATER_PAIR_FINISHED, {}, "invalid signature"};
    auto failed_ipc = updater_pair_message_to_ipc(&failed);
    EXPECT_EQ(failed_ipc.state, MORVANE_UPDATER_STATE_UPDATE_FAILED);
    EXPECT_STREQ(failed_ipc.text, "invalid signature");

    zmq_close(pair);
    zmq_ctx_term(ctx);
}

TEST_F(Updater, AStoppedWorkerEndsItsTransferAndInstallsNothing) {
    write("Morvane", "old program");
    source.stall_timeout_s = 60;  // only the stop can end the transfer in time
    const std::string archive_url = base + "/Morvane.zip", signature_url = base + "/Morvane.zip.sig";
    const std::string folder = dir().string();
    updater_request request{archive_url.c_str(), signature_url.c_str(), folder.c_str(), nullptr, nullptr};
    for (bool endless : {false, true}) {
        // A pair of its own for each worker: a pair takes one peer at a time.
        void* ctx = zmq_ctx_new();
        void* pair = zmq_socket(ctx, ZMQ_PAIR);
        ASSERT_EQ(zmq_bind(pair, UPDATER_PAIR_ENDPOINT), 0);
        if (endless) server.endless("/Morvane.zip");  // bytes keep coming, below the limit for minutes
        else server.stall("/Morvane.zip");
        source.max_archive_size = UPDATER_MAX_ARCHIVE_SIZE;
        const size_t requests_before = server.requests().size();
        updater_worker* worker = updater_worker_start(ctx, &request, &source);
        ASSERT_NE(worker, nullptr);
        // Stopping only after the server has seen the download request makes sure the stop
        // interrupts a running transfer.
        ASSERT_TRUE(wait_until([&] { return server.requests().size() > requests_before; }));
        const auto start = std::chrono::steady_clock::now();
        // The stop is given 10 s but must finish within 5 s; the 60 s stall time-out cannot be
        // what ends it.
        EXPECT_TRUE(updater_worker_stop(worker, 10000)) << endless;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << endless;
        EXPECT_TRUE(updater_worker_finished(worker));
        updater_worker_free(worker);
        const char* error = "none";
        bool finished = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!finished && std::chrono::steady_clock::now() < deadline) {
            zmq_pollitem_t item{pair, 0, ZMQ_POLLIN, 0};
            zmq_poll(&item, 1, 100);
            updater_pair_message msg;
            while (updater_pair_receive(pair, &msg) == 1)
                if (msg.kind == UPDATER_PAIR_FINISHED) finished = true, error = msg.error;
        }
        // A stopped run still sends its finished message, which reports the download as failed.
        EXPECT_STREQ(error, "failed to download zip") << endless;
        EXPECT_EQ(read_file(dir() / "Morvane"), "old program");
        // The stop came before extraction, so no temporary folder was created.
        EXPECT_FALSE(fs::exists(dir() / "updater-tmp"));
        zmq_close(pair);
        zmq_ctx_term(ctx);
    }
    // Stopping a null worker is accepted and reports success.
    EXPECT_TRUE(updater_worker_stop(nullptr, 0));
}

TEST(UpdaterPair, HandsOverKnownShapesAndDrainsOthers) {
    void* ctx = zmq_ctx_new();
    void* pair = zmq_socket(ctx, ZMQ_PAIR);
    ASSERT_EQ(zmq_bind(pair, UPDATER_PAIR_ENDPOINT), 0);
    updater_pair_message msg;
    // Nothing waiting: no message. A message of another shape is drained and reported; one of
    // an unknown kind is handed over with its kind.
    EXPECT_EQ(updater_pair_receive(pair, &msg), 0);
    void* sender = zmq_socket(ctx, ZMQ_PAIR);
    ASSERT_EQ(zmq_connect(sender, UPDATER_PAIR_ENDPOINT), 0);
    // Each message sent here is a 4-byte kind frame, followed in the first two cases by a body
    // frame.
    uint32_t kinds[3] = {UPDATER_PAIR_PROGRESS, 7, UPDATER_PAIR_FINISHED};
    zmq_send(sender, &kinds[0], 4, ZMQ_SNDMORE);
    zmq_send(sender, "short", 5, 0);
    zmq_send(sender, &kinds[1], 4, ZMQ_SNDMORE);
    zmq_send(sender, "12345678", 8, 0);
    zmq_send(sender, &kinds[2], 4, 0);  // no second frame
    std::vector<std::pair<int, uint32_t>> got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.size() < 3 && std::chrono::steady_clock::now() < deadline) {
        zmq_pollitem_t item{pair, 0, ZMQ_POLLIN, 0};
        zmq_poll(&item, 1, 100);
        int rc;
        while (got.size() < 3 && (rc = updater_pair_receive(pair, &msg)) != 0) got.push_back({rc, msg.kind});
    }
    // Both malformed messages return -1 yet still report the kind read from their first frame,
    // while kind 7 with an 8-byte body is handed over with 1. The expected pairs imply that
    // UPDATER_PAIR_PROGRESS is 0 and UPDATER_PAIR_FINISHED is 1.
    EXPECT_EQ(got, (std::vector<std::pair<int, uint32_t>>{{-1, 0}, {1, 7}, {-1, 1}}));
    // Every frame was consumed, so nothing is left to receive.
    EXPECT_EQ(updater_pair_receive(pair, &msg), 0);
    zmq_close(sender);
    zmq_close(pair);
    zmq_ctx_term(ctx);
}
