// FakerInput and Dorvik discovery in fake sysfs trees, and Dorvik frames over a socat pty pair.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "core/xmalloc.h"
#include "tests/unit/fake_sysfs.h"
#include "engine/com_device_iterator.h"
#include "engine/dorvik.h"
#include "engine/faker.h"
#include "engine/keys.h"
#include "platform/device_file.h"
#include "platform/sysfs_devices.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

using namespace fake_sysfs;

TEST(HidDescriptor, ApplicationCollections) {
    auto c = hid_report_descriptor_collections(k_faker_descriptor.data(), k_faker_descriptor.size());
    ASSERT_EQ(c.size(), 3u);  // the mouse's physical collection is nested, not counted
    EXPECT_EQ(c[0].usage_page, 0x01);
    EXPECT_EQ(c[0].usage, 0x06);
    EXPECT_EQ(c[1].usage, 0x02);
    EXPECT_EQ(c[2].usage_page, 0xFF00);
    EXPECT_EQ(c[2].usage, 0x01);

    // A usage with its page in the high half, a long item, a push/pop of the page, a cut end.
    const uint8_t other[] = {0x05, 0x0C, 0xA4, 0x05, 0x01, 0xB4, 0x0B, 0x01, 0x00, 0x00, 0xFF, 0xA1, 0x01, 0xC0,
                             0xFE, 0x02, 0x10, 0xAA, 0xBB, 0x09, 0x01, 0xA1, 0x01, 0xC0, 0x09};
    c = hid_report_descriptor_collections(other, sizeof other);
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].usage_page, 0xFF00);
    EXPECT_EQ(c[0].usage, 0x01);
    EXPECT_EQ(c[1].usage_page, 0x0C);
    EXPECT_EQ(c[1].usage, 0x01);
    EXPECT_TRUE(hid_report_descriptor_collections(nullptr, 0).empty());
}

TEST(FakerDiscovery, FindsTheDeviceWithItsKeyboardAndMouse) {
    TempTree t;
    t.add_hid("0003:046D:C31C.0001", "hidraw0", "0003:0000046D:0000C31C", k_keyboard_descriptor, {"kbd"}, 0);
    t.add_hid("0003:FE0F:00FF.0002", "hidraw1", k_faker_id, k_faker_descriptor, {"kbd", "mouse", "kbd"}, 1,
              k_faker_name);
    testing::internal::CaptureStdout();
    faker_init_at(t.root.c_str(), t.dev.c_str());
    std::string log = testing::internal::GetCapturedStdout();
    ASSERT_NE(faker_get_path(), nullptr) << log;
    EXPECT_EQ(std::string(faker_get_path()), (t.dev / "hidraw1").string());
    ASSERT_EQ(faker_get_keyboard_handles()->count, 2u);
    EXPECT_EQ(std::string(faker_get_keyboard_handles()->nodes[0]), (t.dev / "input" / "event1").string());
    EXPECT_EQ(std::string(faker_get_keyboard_handles()->nodes[1]), (t.dev / "input" / "event3").string());
    ASSERT_EQ(faker_get_mouse_handles()->count, 1u);
    EXPECT_EQ(std::string(faker_get_mouse_handles()->nodes[0]), (t.dev / "input" / "event2").string());
    EXPECT_NE(log.find("[dump_devices] device 0\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[dump_devices]   type: mouse\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[dump] FakerInput path: " + (t.dev / "hidraw1").string() + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[dump] FakerInput mouse[0]: "), std::string::npos) << log;

    int fd = faker_open();
    ASSERT_GE(fd, 0);
    const uint8_t keys[6] = {0x04, 0, 0, 0, 0, 0};
    faker_write(fd, 0x02, keys);
    faker_close(fd);
    std::vector<uint8_t> bytes = read_file_bytes(t.dev / "hidraw1");
    std::vector<uint8_t> want(65, 0);
    want[0] = 0x40, want[1] = 0x09, want[2] = 0x01, want[3] = 0x02, want[5] = 0x04;
    EXPECT_EQ(bytes, want);
    faker_init_at("/nonexistent", "/nonexistent");
}

TEST(FakerDiscovery, RejectsOtherDevices) {
    struct Case {
        const char* what;
        const char* hid_id;
        const char* name;
        std::vector<uint8_t> descriptor;
        std::vector<std::string> inputs;
        bool warns;
    } cases[] = {
        {"other product", "0003:0000FE0F:00000100", k_faker_name, k_faker_descriptor, {"kbd", "mouse"}, false},
        {"other vendor", "0003:0000FE0E:000000FF", k_faker_name, k_faker_descriptor, {"kbd", "mouse"}, false},
        {"no vendor collection", k_faker_id, k_faker_name, k_keyboard_descriptor, {"kbd", "mouse"}, false},
        {"another name", k_faker_id, "Virtual HID", k_faker_descriptor, {"kbd", "mouse"}, false},
        {"the name in other case", k_faker_id, "fakerinput", k_faker_descriptor, {"kbd", "mouse"}, false},
        {"no mouse", k_faker_id, k_faker_name, k_faker_descriptor, {"kbd"}, true},
        {"no keyboard", k_faker_id, k_faker_name, k_faker_descriptor, {"mouse"}, true},
    };
    for (const Case& c : cases) {
        TempTree t;
        t.add_hid("0003:FE0F:00FF.0001", "hidraw0", c.hid_id, c.descriptor, c.inputs, 0, c.name);
        testing::internal::CaptureStderr();
        faker_init_at(t.root.c_str(), t.dev.c_str());
        std::string warn = testing::internal::GetCapturedStderr();
        EXPECT_EQ(faker_get_path(), nullptr) << c.what;
        EXPECT_EQ(warn.find("FakerInput keyboard and/or mouse handle(s) not found --> FakerInput disabled") !=
                      std::string::npos,
                  c.warns)
            << c.what << ": " << warn;
    }

    // Input devices of another HID device do not count; a missing class folder is logged.
    TempTree t;
    t.add_hid("0003:FE0F:00FF.0001", "hidraw0", k_faker_id, k_faker_descriptor, {"kbd"}, 0, k_faker_name);
    t.add_hid("0003:046D:C077.0002", "hidraw1", "0003:0000046D:0000C077", k_keyboard_descriptor, {"mouse"}, 5);
    testing::internal::CaptureStderr();
    faker_init_at(t.root.c_str(), t.dev.c_str());
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(faker_get_path(), nullptr);
    EXPECT_EQ(faker_get_mouse_handles()->count, 0u);

    testing::internal::CaptureStdout();
    faker_init_at((t.dir / "nothing").c_str(), t.dev.c_str());
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("opendir failed, code 2\n"), std::string::npos) << log;
    EXPECT_EQ(faker_get_path(), nullptr);
    testing::internal::CaptureStdout();
    EXPECT_EQ(faker_open(), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("[faker_open] CreateFileA failed, code 2\n"),
              std::string::npos);
}

// Runs discovery in a child process that may not open nodes without permission for their owner
// (as root it becomes nobody, to whom root's files are closed) and returns what it logged.
std::string discover_as_unprivileged(const TempTree& t) {
    fs::permissions(t.dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    int out[2];
    if (pipe(out) != 0) return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
        faker_init_at(t.root.c_str(), t.dev.c_str());
        printf("found: %s\n", faker_get_path() ? faker_get_path() : "none");
        fflush(stdout);
        _exit(0);
    }
    close(out[1]);
    std::string log;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) log.append(buf, (size_t)n);
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) log += "child failed";
    return log;
}

// A FakerInput node that is there but cannot be opened is named in the log with the reason (and,
// for missing access, what usually gives it); the search goes on with the next node.
TEST(FakerDiscovery, NodeThatCannotBeOpenedIsLogged) {
    TempTree t;
    t.add_hid("0003:FE0F:00FF.0001", "hidraw0", k_faker_id, k_faker_descriptor, {"kbd", "mouse"}, 0, k_faker_name);
    t.add_hid("0003:FE0F:00FF.0002", "hidraw1", k_faker_id, k_faker_descriptor, {"kbd", "mouse"}, 2, k_faker_name);
    const std::string node0 = (t.dev / "hidraw0").string(), node1 = (t.dev / "hidraw1").string();

    fs::permissions(node0, fs::perms::none);
    fs::permissions(node1, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read |
                               fs::perms::others_write);
    std::string log = discover_as_unprivileged(t);
    EXPECT_NE(log.find("[find] FakerInput node " + node0 + " cannot be opened: Permission denied (code 13); the user "
                       "needs read and write access to it, usually through a udev rule that gives the hidraw node "
                       "a group the user belongs to\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("found: " + node1 + "\n"), std::string::npos) << log;

    fs::remove(t.dev / "hidraw0");
    testing::internal::CaptureStdout();
    faker_init_at(t.root.c_str(), t.dev.c_str());
    log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("[find] FakerInput node " + node0 + " cannot be opened: No such file or directory (code 2)\n"),
              std::string::npos)
        << log;
    ASSERT_NE(faker_get_path(), nullptr);
    EXPECT_EQ(std::string(faker_get_path()), node1);
    faker_init_at("/nonexistent", "/nonexistent");
}

TEST(FakerDiscovery, KeepsAtMostFourHandlesOfAKind) {
    TempTree t;
    t.add_hid("0003:FE0F:00FF.0001", "hidraw0", k_faker_id, k_faker_descriptor,
              {"kbd", "kbd", "kbd", "kbd", "kbd", "mouse"}, 0, k_faker_name);
    testing::internal::CaptureStderr();
    faker_init_at(t.root.c_str(), t.dev.c_str());
    std::string warn = testing::internal::GetCapturedStderr();
    EXPECT_NE(warn.find("too many raw input keyboard devices found"), std::string::npos) << warn;
    EXPECT_EQ(faker_get_keyboard_handles()->count, 4u);
    EXPECT_NE(faker_get_path(), nullptr);
    faker_init_at("/nonexistent", "/nonexistent");
}

TEST(DeviceWriters, FailedWritesAreLogged) {
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);  // takes no writes: EBADF
    ASSERT_GE(fd, 0);
    const uint8_t keys[6] = {0x04, 0, 0, 0, 0, 0};
    testing::internal::CaptureStdout();
    faker_write(fd, 0, keys);
    dorvik_write(fd, 0, keys);
    std::string log = testing::internal::GetCapturedStdout();
    close(fd);
    std::string code = std::to_string(EBADF);
    EXPECT_NE(log.find("[faker_write] WriteFile failed, code " + code + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[dorvik_write] WriteFile failed, code " + code + "\n"), std::string::npos) << log;
}

TEST(DorvikDiscovery, ComDeviceList) {
    TempTree t;
    t.add_usb("1-1", "1209", "e1e1", "0100", "Dorvik", {"ttyACM0"});
    t.add_usb("1-2", "0403", "6001", nullptr, nullptr, {}, {"ttyUSB0"});
    t.add_usb("1-3", "046d", "c31c", "4900", "Keyboard", {});  // no serial port
    t.add_usb("1-4", nullptr, nullptr, nullptr, nullptr, {"ttyACM1"});  // ids unreadable
    com_device_iterator* it = com_device_iterator_create(t.root.c_str(), t.dev.c_str());
    testing::internal::CaptureStdout();
    com_device_list* list = com_device_iterator_collect(it);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("ERR: hardware_id NULL\n"), std::string::npos) << log;
    EXPECT_NE(log.find("count 4\n"), std::string::npos) << log;
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count, 2u);
    EXPECT_STREQ(list->items[0].hardware_id, "USB\\VID_1209&PID_E1E1&REV_0100");
    EXPECT_STREQ(list->items[0].device_desc, "Dorvik");
    EXPECT_STREQ(list->items[0].friendly_name, "Dorvik (ttyACM0)");
    EXPECT_EQ(std::string(list->items[0].port), (t.dev / "ttyACM0").string());
    EXPECT_STREQ(list->items[1].hardware_id, "USB\\VID_0403&PID_6001");
    EXPECT_EQ(list->items[1].device_desc, nullptr);
    EXPECT_EQ(list->items[1].friendly_name, nullptr);
    EXPECT_EQ(std::string(list->items[1].port), (t.dev / "ttyUSB0").string());
    com_device_list_free(list);
    com_device_iterator_destroy(it);

    // No USB bus at all (a virtual machine, a container) is no error; a bus folder that cannot
    // be read is, named by the call that failed.
    it = com_device_iterator_create((t.dir / "none").c_str(), t.dev.c_str());
    testing::internal::CaptureStdout();
    EXPECT_EQ(com_device_iterator_collect(it), nullptr);
    log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(log.find("ERR"), std::string::npos) << log;
    EXPECT_NE(log.find("count 0\n"), std::string::npos) << log;
    com_device_iterator_destroy(it);
    fs::create_directories(t.dir / "odd" / "bus" / "usb");
    write_file(t.dir / "odd" / "bus" / "usb" / "devices", "");
    it = com_device_iterator_create((t.dir / "odd").c_str(), t.dev.c_str());
    testing::internal::CaptureStdout();
    EXPECT_EQ(com_device_iterator_collect(it), nullptr);
    log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("ERR: opendir failed, code 20\n"), std::string::npos) << log;
    com_device_iterator_destroy(it);
}

TEST(DorvikDiscovery, FindsTheFirstMatchingDevice) {
    dorvik_init();
    {
        TempTree t;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(dorvik_find_at(t.root.c_str(), t.dev.c_str()));
        EXPECT_EQ(dorvik_open(), -1);
        std::string log = testing::internal::GetCapturedStdout();
        EXPECT_NE(log.find("[dorvik_open] com_port is null\n"), std::string::npos) << log;
    }
    TempTree t;
    t.add_usb("1-1", "1209", "e1e2", "0100", "Not it", {"ttyACM0"});
    t.add_usb("1-2", "1209", "E1E1", "0201", "Dorvik", {"ttyACM1"});  // revision suffix
    t.add_usb("1-3", "1209", "e1e1", "0100", "Dorvik", {"ttyACM2"});  // second one
    testing::internal::CaptureStdout();
    EXPECT_TRUE(dorvik_find_at(t.root.c_str(), t.dev.c_str()));
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(dorvik_is_connected());
    char* port = dorvik_get_port();
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(std::string(port), (t.dev / "ttyACM1").string());
    xfree(port);
    EXPECT_NE(log.find("[find] count 3\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[find] device 2\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[find]   hardware_id: USB\\VID_1209&PID_E1E1&REV_0201\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[find] dorvik is connected\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("[find] device 3\n"), std::string::npos) << log;

    // Unplugged: the next search forgets it.
    fs::remove_all(t.root / "bus" / "usb" / "devices" / "1-2");
    testing::internal::CaptureStdout();
    EXPECT_TRUE(dorvik_find_at(t.root.c_str(), t.dev.c_str()));  // the second device remains
    port = dorvik_get_port();
    EXPECT_EQ(std::string(port), (t.dev / "ttyACM2").string());
    xfree(port);
    fs::remove_all(t.root / "bus" / "usb" / "devices" / "1-3");
    EXPECT_FALSE(dorvik_find_at(t.root.c_str(), t.dev.c_str()));
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(dorvik_is_connected());
    EXPECT_EQ(dorvik_get_port(), nullptr);
}

// A socat pty pair: what is written to one end is read from the other.
struct PtyPair {
    pid_t pid = -1;
    std::string a, b;

    bool start() {
        int err_pipe[2];
        if (pipe(err_pipe) != 0) return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
        posix_spawn_file_actions_addclose(&fa, err_pipe[0]);
        const char* argv[] = {"socat", "-d", "-d", "pty,raw,echo=0", "pty,raw,echo=0", nullptr};
        int rc = posix_spawnp(&pid, "socat", &fa, nullptr, (char* const*)argv, environ);
        posix_spawn_file_actions_destroy(&fa);
        close(err_pipe[1]);
        if (rc != 0) {
            close(err_pipe[0]);
            pid = -1;
            return false;
        }
        std::string text;
        char buf[512];
        while (b.empty()) {
            pollfd p{err_pipe[0], POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0) break;
            ssize_t n = read(err_pipe[0], buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, (size_t)n);
            std::vector<std::string> ptys;
            size_t pos = 0;
            while ((pos = text.find("PTY is ", pos)) != std::string::npos) {
                size_t end = text.find('\n', pos);
                if (end == std::string::npos) break;
                ptys.push_back(text.substr(pos + 7, end - pos - 7));
                pos = end;
            }
            if (ptys.size() >= 2) {
                a = ptys[0];
                b = ptys[1];
            }
        }
        // Wait until socat has finished setting up (it prints "starting data transfer loop").
        while (text.find("starting data transfer loop") == std::string::npos) {
            pollfd p{err_pipe[0], POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0) break;
            ssize_t n = read(err_pipe[0], buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, (size_t)n);
        }
        close(err_pipe[0]);
        return !b.empty();
    }
    ~PtyPair() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

std::vector<uint8_t> read_exactly(int fd, size_t size) {
    std::vector<uint8_t> out;
    uint8_t buf[256];
    while (out.size() < size) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 3000) <= 0) break;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

TEST(DorvikSerial, PortSettings) {
    PtyPair pty;
    ASSERT_TRUE(pty.start()) << "socat did not give a pty pair";
    serial_open_step step = SERIAL_OPEN_FILE;
    int error = -1;
    int fd = device_file_open_serial(pty.a.c_str(), &step, &error);
    ASSERT_GE(fd, 0) << "step " << (int)step << " errno " << error;
    termios tio{};
    ASSERT_EQ(tcgetattr(fd, &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), (speed_t)B9600);
    EXPECT_EQ(cfgetispeed(&tio), (speed_t)B9600);
    EXPECT_EQ(tio.c_cflag & CSIZE, (tcflag_t)CS8);
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);  // bytes go out untranslated
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | ICRNL), 0u);
    device_file_close(fd);

    fd = device_file_open_serial((std::string(pty.a) + "-missing").c_str(), &step, &error);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(step, SERIAL_OPEN_FILE);
    EXPECT_EQ(error, ENOENT);
    // A regular file is no serial port: reading its state fails.
    TempTree t;
    write_file(t.dev / "plain", "");
    fd = device_file_open_serial((t.dev / "plain").c_str(), &step, &error);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(step, SERIAL_OPEN_GET_STATE);
}

TEST(DorvikSerial, FramesReadBackByteExactly) {
    unsetenv("DISPLAY");  // the synthetic route must not reach a real session
    PtyPair pty;
    ASSERT_TRUE(pty.start()) << "socat did not give a pty pair";
    TempTree t;
    t.add_usb("1-1", "1209", "e1e1", "0100", "Dorvik", {"ttyACM0"});
    fs::create_symlink(pty.a, t.dev / "ttyACM0");
    int reader = open(pty.b.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(reader, 0);

    dorvik_init();
    testing::internal::CaptureStdout();
    ASSERT_TRUE(dorvik_find_at(t.root.c_str(), t.dev.c_str()));
    keys_init();
    char* port = dorvik_get_port();
    keys_input_method_args args{MORVANE_INPUT_METHOD_DORVIK, port};
    keys_set_input_method(&args);
    xfree(port);
    std::string log = testing::internal::GetCapturedStdout();
    ASSERT_NE(log.find("[dorvik_open] ok\n"), std::string::npos) << log;
    ASSERT_NE(log.find("[keys_dorvik_init] ok\n"), std::string::npos) << log;

    // Bytes a line discipline would touch: 0x0A (G), 0x0D (J), 0x11 (N, XON), 0x13 (P, XOFF).
    std::vector<uint32_t> c1 = {0xA2, 0xA1, 0x47, 0x4A};
    std::vector<uint32_t> c2 = {0x4E, 0x50};
    keys_chord k1{c1.data(), c1.size(), 0, "LCTRL-RSHIFT-G-J"};
    keys_chord k2{c2.data(), c2.size(), 0, "N-P"};
    keys_send_chord_down(&k1);
    keys_send_chord_down(&k2);
    keys_send_chord_up(&k1);
    keys_refresh_device();
    keys_input_method_args virt{MORVANE_INPUT_METHOD_VIRTUAL, nullptr};
    testing::internal::CaptureStdout();
    keys_set_input_method(&virt);  // releases: all-zero report
    log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("[keys_dorvik_deinit] release all keys and close\n"), std::string::npos) << log;

    std::vector<uint8_t> want = {
        0x02, 0x21, 0x0A, 0x0D, 0x00, 0x00, 0x00, 0x00,  //
        0x02, 0x21, 0x0A, 0x0D, 0x11, 0x13, 0x00, 0x00,  //
        0x02, 0x00, 0x00, 0x00, 0x11, 0x13, 0x00, 0x00,  //
        0x02, 0x00, 0x00, 0x00, 0x11, 0x13, 0x00, 0x00,  // refresh
        0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // route switch
    };
    EXPECT_EQ(read_exactly(reader, want.size()), want);
    close(reader);
    keys_deinit();
}

}  // namespace
