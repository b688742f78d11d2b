// Cost of the largest inputs from outside that are still accepted: settings files at the record
// limits (settings_limits.h), an old MessagePack file at its size limit, and an IPC stream at
// its message cap. Each case runs in a child process of its own, so its peak memory (maximum
// resident set) is its own; the floor is the same run loading the default settings.
//
//   record_limits_bench [repetitions]      (default 20)
//
// Prints, per case: input size, peak memory above the floor's, time p50 / p99 (ms), and the
// floor's. Targets: under 64 MB and under 1 s for every case.
#include <msgpack.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/xmalloc.h"
#include "foundation/morvane_pb.h"
#include "foundation/settings.h"
#include "foundation/settings_limits.h"
#include "proto/ipc.pb.h"

namespace {

std::string encode(const morvane_settings_t* s) {
    byte_span b = settings_v3_serialize_realloc(s);
    std::string out(reinterpret_cast<char*>(b.data), b.size);
    xfree(b.data);
    return out;
}

// A hotkey holding every part it can: 10 keys, 3 joystick buttons, 2 hats.
morvane_hotkey_t full_hotkey(uint32_t seed) {
    morvane_hotkey_t h = {};
    for (uint32_t i = 0; i < 10; i++) h.keys[h.keys_count++] = 0x41 + (seed + i) % 26 + 0x100 * i;
    for (uint32_t i = 0; i < 3; i++) {
        morvane_joy_button_t* b = &h.joy_buttons[h.joy_buttons_count++];
        b->has_joy_id = true;
        std::memset(b->joy_id.guid, (int)(i + 1), 16);
        std::memset(b->joy_id.name, 'j', 31);
        b->button_index = seed + i;
    }
    for (uint32_t i = 0; i < 2; i++) {
        morvane_joy_pov_t* p = &h.joy_povs[h.joy_povs_count++];
        p->has_joy_id = true;
        std::memset(p->joy_id.guid, (int)(i + 9), 16);
        std::memset(p->joy_id.name, 'p', 31);
        p->hat_index = i;
        p->direction = MORVANE_HAT_DIRECTION_LEFT_UP;
    }
    return h;
}

// Format 11: `profiles` profiles of `keys` Keys each, every key a full hotkey when `full`.
std::string format_11(size_t profiles, size_t keys, bool full) {
    morvane_settings_t* s = settings_v3_get_defaults();
    s->profiles = static_cast<morvane_profile_t*>(xarray_resize(s->profiles, 1, profiles, sizeof(morvane_profile_t)));
    for (size_t p = 1; p < profiles; p++) {
        morvane_profile_copy(&s->profiles[p], &s->profiles[0]);
        std::memcpy(s->profiles[p].id, &p, sizeof p);
    }
    s->profiles_count = (pb_size_t)profiles;
    for (size_t p = 0; p < profiles; p++) {
        morvane_profile_settings_t* ps = &s->profiles[p].settings;
        ps->keys = static_cast<morvane_key_t*>(xcalloc(keys, sizeof(morvane_key_t)));
        for (size_t k = 0; k < keys; k++) {
            morvane_key_t* key = &ps->keys[ps->keys_count++];
            key->which_variant = MORVANE_KEY_KEY_TOGGLE_MUTE_GLOBAL_TAG;
            if (full) key->variant.key_toggle_mute_global = full_hotkey((uint32_t)k);
        }
    }
    std::string out = encode(s);
    settings_v3_free(s);
    return out;
}

// Format 10: `profiles` profiles of `groups` full legacy key groups each (20 + 20 + 20 keys),
// which the migration turns into Keys.
std::string format_10(size_t profiles, size_t groups) {
    morvane_settings_t* s = settings_v3_get_defaults();
    s->version = 10;
    s->profiles = static_cast<morvane_profile_t*>(xarray_resize(s->profiles, 1, profiles, sizeof(morvane_profile_t)));
    for (size_t p = 1; p < profiles; p++) {
        morvane_profile_copy(&s->profiles[p], &s->profiles[0]);
        std::memcpy(s->profiles[p].id, &p, sizeof p);
    }
    s->profiles_count = (pb_size_t)profiles;
    for (size_t p = 0; p < profiles; p++) {
        morvane_profile_settings_t* ps = &s->profiles[p].settings;
        ps->key_groups = static_cast<morvane_key_group_t*>(xcalloc(groups, sizeof(morvane_key_group_t)));
        ps->key_groups_count = (pb_size_t)groups;
        for (size_t g = 0; g < groups; g++) {
            morvane_key_group_t* group = &ps->key_groups[g];
            group->has_ptt_key = true;
            group->ptt_key.keys[group->ptt_key.keys_count++] = 0x41;
            for (uint32_t i = 0; i < 20; i++) {
                group->push_to_mute_keys[group->push_to_mute_keys_count++].keys_count = 0;
                group->toggle_mute_keys[group->toggle_mute_keys_count++].keys_count = 0;
                group->extra_trigger_keys[group->extra_trigger_keys_count++].keys_count = 0;
            }
        }
    }
    std::string out = encode(s);
    settings_v3_free(s);
    return out;
}

// 256 profiles, each with activation triggers of 4096-byte texts, up to the file size.
std::string long_texts(size_t triggers) {
    morvane_settings_t* s = settings_v3_get_defaults();
    const size_t profiles = SETTINGS_MAX_PROFILES;
    s->profiles = static_cast<morvane_profile_t*>(xarray_resize(s->profiles, 1, profiles, sizeof(morvane_profile_t)));
    for (size_t p = 1; p < profiles; p++) {
        morvane_profile_copy(&s->profiles[p], &s->profiles[0]);
        std::memcpy(s->profiles[p].id, &p, sizeof p);
    }
    s->profiles_count = (pb_size_t)profiles;
    for (size_t p = 0; p < profiles; p++) {
        morvane_profile_t* profile = &s->profiles[p];
        profile->activation_triggers =
            static_cast<morvane_activation_trigger_t*>(xcalloc(triggers, sizeof(morvane_activation_trigger_t)));
        profile->activation_triggers_count = (pb_size_t)triggers;
        for (size_t t = 0; t < triggers; t++) {
            profile->activation_triggers[t].text = static_cast<char*>(xcalloc(SETTINGS_MAX_TEXT_BYTES + 1, 1));
            std::memset(profile->activation_triggers[t].text, 'w', SETTINGS_MAX_TEXT_BYTES);
        }
    }
    std::string out = encode(s);
    settings_v3_free(s);
    return out;
}

// An old MessagePack file at its size limit: a map whose one unknown key holds an array of as
// many one-byte integers as fit (the most objects the parser makes of that many bytes).
std::string message_pack_at_limit(void) {
    const size_t n = SETTINGS_V2_MAX_FILE_SIZE - 17;  // the whole file is exactly at the limit
    std::string out("\x82\xa1x\xdd", 4);
    for (int shift = 24; shift >= 0; shift -= 8) out += (char)((n >> shift) & 0xff);
    out += std::string(n, '\x01');
    out += std::string("\xa7version\x02", 9);
    return out;
}

// An IPC stream: `frames` one-byte frames (empty messages), then the frame of a settings record.
// Only frames longer than their prefix are decoded by read_ipc: the reader is measured on the
// short ones (decoding an empty message is nanopb's own cost, about 0.6 us each).
std::string ipc_stream(size_t frames, const std::string& settings) {
    morvane_settings_t* record = nullptr;
    settings_v3_deserialize_result r = settings_v3_deserialize(settings.data(), settings.size());
    record = r.settings;
    morvane_ipc_message_t* msg = static_cast<morvane_ipc_message_t*>(xcalloc(1, sizeof *msg));
    msg->which_message = MORVANE_IPC_MESSAGE_SETTINGS_CHANGED_TAG;
    msg->message.settings_changed.has_settings = true;
    msg->message.settings_changed.settings = *record;
    byte_span out = {};
    pb_ostream_t os = morvane_pb_ostream_to_buffer(&out);
    pb_encode_ex(&os, MORVANE_IPC_MESSAGE_FIELDS, msg, PB_ENCODE_DELIMITED);
    std::string stream(frames, '\0');
    stream.append(reinterpret_cast<char*>(out.data), out.size);
    xfree(out.data);
    xfree(msg);
    settings_v3_free(record);
    return stream;
}

// Whether the load keeps the file's content (a record other than the defaults).
bool accepted(const std::string& bytes) {
    const char* reason = nullptr;
    settings_get_result r = settings_get_from_bytes(byte_span{(uint8_t*)bytes.data(), bytes.size()}, &reason);
    morvane_settings_t* defaults = settings_v3_get_defaults();
    const bool kept = !settings_v3_equal(r.settings, defaults) || reason == nullptr;
    settings_v3_free(defaults);
    settings_v3_free(r.settings);
    return kept;
}

// ---- What each case runs ----------------------------------------------------------------------

void load_settings(const std::string& bytes) {
    const char* reason = nullptr;
    settings_get_result r = settings_get_from_bytes(byte_span{(uint8_t*)bytes.data(), bytes.size()}, &reason);
    // The program then hands copies to its threads.
    morvane_settings_t* copy = settings_v3_clone(r.settings);
    settings_v3_free(copy);
    settings_v3_free(r.settings);
}

void read_ipc(const std::string& bytes) {
    morvane_pb_delimited_reader reader;
    morvane_pb_delimited_reader_init(&reader);
    morvane_pb_delimited_reader_append(&reader, bytes.data(), bytes.size());
    morvane_ipc_message_t* msg = static_cast<morvane_ipc_message_t*>(xcalloc(1, sizeof *msg));
    while (const morvane_pb_delimited_frame* f = morvane_pb_delimited_reader_next(&reader)) {
        if (f->frame_size > 1 &&
            morvane_pb_decode_delimited(MORVANE_IPC_MESSAGE_FIELDS, msg, f->frame_data, f->frame_size, nullptr)) {
            if (msg->which_message == MORVANE_IPC_MESSAGE_SETTINGS_CHANGED_TAG &&
                !settings_v3_validate(&msg->message.settings_changed.settings, nullptr, 0))
                std::fprintf(stderr, "  (the settings frame is refused)\n");
            pb_release(MORVANE_IPC_MESSAGE_FIELDS, msg);
        }
    }
    xfree(msg);
    morvane_pb_delimited_reader_free(&reader);
}

struct result {
    double peak_mb;
    double p50_ms;
    double p99_ms;
};

long status_kb(const char* field) {
    FILE* f = std::fopen("/proc/self/status", "r");
    char line[256];
    long kb = 0;
    while (f && std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, field, std::strlen(field)) == 0) kb = std::atol(line + std::strlen(field) + 1);
    }
    if (f) std::fclose(f);
    return kb;
}

// Builds the input and runs `work` on it `reps` times in a child of its own; the child's peak
// resident memory while working, above what it held before, and its times.
result measure(const std::function<std::string()>& build, const std::function<void(const std::string&)>& work,
               int reps) {
    int fds[2];
    if (pipe(fds) != 0) std::exit(1);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const std::string input = build();
        malloc_trim(0);
        // Reset the peak to what is resident now (Linux: "5" clears the peak resident size).
        FILE* clear = std::fopen("/proc/self/clear_refs", "w");
        if (clear) {
            std::fputs("5", clear);
            std::fclose(clear);
        }
        const long before_kb = status_kb("VmRSS:");
        std::vector<double> ms;
        for (int i = 0; i < reps; i++) {
            auto t0 = std::chrono::steady_clock::now();
            work(input);
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        }
        std::sort(ms.begin(), ms.end());
        result r = {(double)(status_kb("VmHWM:") - before_kb) / 1024.0, ms[ms.size() / 2],
                    ms[std::min(ms.size() - 1, (size_t)((double)ms.size() * 0.99))]};
        if (write(fds[1], &r, sizeof r) != (ssize_t)sizeof r) _exit(1);
        _exit(0);
    }
    close(fds[1]);
    result r = {-1, -1, -1};
    if (read(fds[0], &r, sizeof r) != (ssize_t)sizeof r) std::fprintf(stderr, "a child failed\n");
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    setenv("MORVANE_NO_MESSAGE_BOX", "1", 1);
    settings_init_defaults();
    std::fflush(stdout);
    // Log lines go to standard output while no log writer runs: out of the way.
    FILE* quiet = std::freopen("/dev/null", "w", stdout);
    (void)quiet;

    struct bench_case {
        const char* name;
        std::function<std::string()> build;
        bool settings_file;  // else an IPC stream
    };
    // Full hotkeys take about 200 bytes each: 20 x 512 of them fit the encoding's limit.
    const std::vector<bench_case> cases = {
        {"floor: the default settings", [] { return format_11(1, 0, false); }, true},
        {"format 11, 40 x 512 empty keys (near 8 MiB)", [] { return format_11(40, 512, false); }, true},
        {"format 11, 20 x 512 full keys", [] { return format_11(20, 512, true); }, true},
        {"format 11, 256 profiles of 3 texts of 4096 B", [] { return long_texts(3); }, true},
        {"format 10, 12 x 8 full legacy key groups", [] { return format_10(12, 8); }, true},
        {"format 10, 4 x 32 full legacy key groups", [] { return format_10(4, 32); }, true},
        {"old MessagePack file at its size limit", message_pack_at_limit, true},
        {"IPC reader: 4 MiB of 1-byte frames", [] { return std::string(4u << 20, '\0'); }, false},
        {"IPC: a settings frame of 20 x 512 full keys", [] { return ipc_stream(0, format_11(20, 512, true)); },
         false},
    };

    std::fprintf(stderr, "%-48s %9s %9s %9s %9s %9s   %s\n", "case", "input KB", "accepted", "peak MB", "p50 ms",
                 "p99 ms", "floor p50 / p99 ms, peak MB");
    result floor = {};
    for (size_t i = 0; i < cases.size(); i++) {
        const bench_case& c = cases[i];
        const std::string input = c.build();
        result r = measure(c.build, c.settings_file ? load_settings : read_ipc, reps);
        if (i == 0) floor = r;
        std::fprintf(stderr, "%-48s %9.1f %9s %9.1f %9.2f %9.2f   %.2f / %.2f, %.1f\n", c.name,
                     (double)input.size() / 1024.0, c.settings_file ? (accepted(input) ? "yes" : "no") : "-",
                     r.peak_mb, r.p50_ms, r.p99_ms, floor.p50_ms, floor.p99_ms, floor.peak_mb);
    }
    return 0;
}
