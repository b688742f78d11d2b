#include "engine/key_guardian_child.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "engine/hid_report.h"
#include "platform/audio_capture.h"
#include "platform/device_file.h"
#include "platform/key_guardian.h"
#include "platform/key_repeat.h"

namespace {

constexpr uint32_t k_device_write_timeout_ms = 1000;
// The dead program's descriptor of an exclusively opened port may close a moment after the
// socket's end.
constexpr int k_busy_retries = 50;
constexpr useconds_t k_busy_retry_us = 10000;

}  // namespace

int key_guardian_release_device(const key_guardian_state* state) {
    if (state->device == KEY_GUARDIAN_DEVICE_NONE || !state->device_node[0]) return 0;
    int error = 0;
    int fd = DEVICE_FILE_INVALID;
    hid_report_layout layout = HID_REPORT_FAKER_OUTPUT;
    if (state->device == KEY_GUARDIAN_DEVICE_DORVIK) {
        serial_open_step step = SERIAL_OPEN_OK;
        for (int i = 0; i <= k_busy_retries; i++) {
            fd = device_file_open_serial(state->device_node, &step, &error);
            if (fd != DEVICE_FILE_INVALID || error != EBUSY) break;
            usleep(k_busy_retry_us);
        }
        layout = HID_REPORT_DORVIK;
    } else {
        fd = device_file_open_hid(state->device_node, &error);
    }
    if (fd == DEVICE_FILE_INVALID) return error;
    const uint8_t none[6] = {0, 0, 0, 0, 0, 0};
    error = hid_report_write(fd, layout, 0, none, k_device_write_timeout_ms);
    device_file_close(fd);
    return error;
}

int key_guardian_restore_mic(const key_guardian_mic* mic) {
    if (!mic->active || !mic->source[0]) return 0;
    int error = 0;
    plat_audio_conn* conn = plat_audio_connect("Morvane key guardian", &error);
    if (!conn) return error;
    error = plat_audio_set_mute(conn, mic->source, mic->restore_muted != 0);
    plat_audio_disconnect(conn);  // waits for the change to reach the server
    return error;
}

void key_guardian_put_back_repeat(_XDisplay* dpy, const key_guardian_repeat* repeat) {
    size_t n = key_repeat_put_back(dpy, repeat->keycodes);
    if (n > 0) fprintf(stderr, "Morvane key guardian: auto-repeat back on for %zu keys\n", n);
}

void key_guardian_child_main(void) {
    // The terminal's signals are the program's; the guardian waits for its end instead (SIGPIPE
    // is ignored already, by the shared first start steps that brought it here).
    signal(SIGINT, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    _XDisplay* dpy = key_guardian_open_display();
    key_guardian_mic mic = {};
    key_guardian_repeat repeat = {};
    key_guardian_state last = key_guardian_wait(KEY_GUARDIAN_FD, &mic, &repeat);
    // What the user holds goes up when the user lets go, after everything else is done.
    key_guardian_state users = key_guardian_take_user_held(dpy, &last);
    size_t released = key_guardian_release_x(dpy, &last);
    key_guardian_put_back_repeat(dpy, &repeat);
    int device_error = key_guardian_release_device(&last);
    if (mic.active) {
        int mic_error = key_guardian_restore_mic(&mic);
        fprintf(stderr, "Morvane key guardian: microphone %s %s%s%s\n", mic.source,
                mic.restore_muted ? "muted again" : "unmuted", mic_error ? ": " : "",
                mic_error ? plat_audio_strerror(mic_error) : "");
    }
    released += key_guardian_release_x_when_let_go(dpy, &users);
    if (released > 0 || last.device != KEY_GUARDIAN_DEVICE_NONE) {
        fprintf(stderr, "Morvane key guardian: released %zu keys and buttons%s%s%s%s\n", released,
                last.device != KEY_GUARDIAN_DEVICE_NONE ? ", all-zero report to " : "",
                last.device != KEY_GUARDIAN_DEVICE_NONE ? last.device_node : "", device_error ? ": " : "",
                device_error ? strerror(device_error) : "");
    }
    _exit(0);
}
