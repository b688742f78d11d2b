/*
 * Builds, copies, compares, saves and reads format-11 settings records (morvane_settings_t) and
 * the default records of older format versions. settings_v3_init must run once before
 * settings_v3_get_defaults or settings_v3_get_defaults_v3, which assert it; it fills the shared
 * g_defaults table and checks each default of format 8 and later by running a copy through
 * settings_v3_migrate. Copying and comparing go through the protobuf encoding (morvane_pb): a copy
 * is a fresh decode of the record's bytes, so it owns its own lists and strings. The input method
 * is chosen from the current profile, the command-line raw-input flag and two device-presence
 * callbacks registered at run time.
 */
#include "foundation/settings_v3.h"

#include <atomic>
#include <cstring>

#include "core/strxcpy.h"
#include "core/xmalloc.h"
#include "foundation/cli_args.h"
#include "foundation/morvane_pb.h"
#include "foundation/ulid.h"
#include "foundation/w_log.h"

// The id the default records give their Default profile; settings_v3_find_profile matches profiles
// by exactly these 16 bytes.
const uint8_t settings_v3_default_profile_id[16] = {0xad, 0x8b, 0x76, 0x09, 0x83, 0xb9, 0xbd, 0x0d,
                                                    0x4a, 0x31, 0xe0, 0x3d, 0x83, 0xc1, 0x21, 0x6a};

// The enabled, half-volume sound that the three sounds present in the profile defaults start with.
static morvane_sound_t default_sound(void) {
    morvane_sound_t sound = {};
    sound.enabled = true;
    sound.volume = 0.5;
    return sound;
}

void settings_v3_profile_settings_defaults(morvane_profile_settings_t* ps) {
    *ps = {};
    ps->threshold = 0.5;
    ps->use_deact_threshold = false;
    ps->deact_threshold = 0.25;
    ps->safe = false;
    ps->safe_interval_ms = 1000;
    ps->release_delay_ms = 500;
    ps->activation_mode = MORVANE_ACTIVATION_MODE_AUTOMATIC;
    ps->meter_type = MORVANE_METER_TYPE_CAPTURE_API;
    ps->has_sound_on_toggle_mute_global_on = true;
    ps->sound_on_toggle_mute_global_on = default_sound();
    ps->has_sound_on_toggle_mute_global_off = true;
    ps->sound_on_toggle_mute_global_off = default_sound();
    ps->open_mic_to_ptt_consume_input = false;
    ps->overlay_enabled = false;
    ps->has_overlay = true;
    ps->overlay.show_when_inactive = true;
    ps->overlay.show_activation_mode = true;
    ps->overlay.show_ptt_key_display_name = false;
    ps->overlay.unlock_for_moving = false;
    ps->overlay.x = 10;
    ps->overlay.y = 10;
    // strxcpy is bounded by the destination size, so the label always fits the fixed buffer.
    strxcpy(ps->device_label, "Device 1", sizeof ps->device_label);
    ps->activation_window_enabled = false;
    ps->activation_window_ms = 1000;
    ps->input_method = MORVANE_INPUT_METHOD_VIRTUAL;
    ps->mic_inactivity_detection = MORVANE_MIC_INACTIVITY_DETECTION_NONE;
    // 180000 ms is three minutes; the AFK threshold below is 30 s and the auto-mute threshold two
    // minutes.
    ps->mic_inactivity_threshold_ms = 180000;
    ps->has_mic_inactivity_sound = true;
    ps->mic_inactivity_sound = default_sound();
    ps->afk_detection_source = MORVANE_AFK_DETECTION_SOURCE_PHYSICAL_INPUT;
    ps->afk_threshold_ms = 30000;
    ps->no_alert_while_afk = true;
    ps->afk_auto_mute = false;
    ps->afk_auto_unmute = false;
    ps->afk_auto_mute_threshold_ms = 120000;
    ps->afk_auto_mute_detection_source = MORVANE_AFK_DETECTION_SOURCE_PHYSICAL_INPUT;
}

void settings_v3_default_profile(morvane_profile_t* out) {
    *out = {};
    std::memcpy(out->id, settings_v3_default_profile_id, sizeof out->id);
    strxcpy(out->name, "Default", sizeof out->name);
    out->has_settings = true;
    settings_v3_profile_settings_defaults(&out->settings);
}

// One profile at index 0 is selected, which satisfies the asserts of
// settings_v3_get_current_profile (profiles_count > 0, profile < profiles_count).
morvane_settings_t* settings_v3_new_defaults_v11(void) {
    morvane_settings_t* s = static_cast<morvane_settings_t*>(xcalloc(1, sizeof(morvane_settings_t)));
    s->version = SETTINGS_V3_VERSION;
    s->start_on_boot_type = MORVANE_START_ON_BOOT_TYPE_NO;
    s->minimize_to_tray = true;
    s->update_check = true;
    strxcpy(s->ipc_addr, SETTINGS_V3_DEFAULT_IPC_ADDR, sizeof s->ipc_addr);
    s->has_stats = true;
    s->stats.version = 1;
    s->app_version = SETTINGS_V3_APP_VERSION;
    s->profile = 0;
    // The profiles array is owned by the record and released with it by pb_release in
    // settings_v3_free.
    s->profiles = static_cast<morvane_profile_t*>(xcalloc(1, sizeof(morvane_profile_t)));
    s->profiles_count = 1;
    settings_v3_default_profile(&s->profiles[0]);
    return s;
}

// The caller frees out.data with xfree; an encoding failure is only logged.
byte_span settings_v3_serialize_realloc(const morvane_settings_t* settings) {
    byte_span out;
    const char* errmsg = nullptr;
    if (!morvane_pb_encode_alloc(MORVANE_SETTINGS_FIELDS, settings, &out, &errmsg)) {
        w_log_printf(W_LOG_POS_FMT "pb_encode failed, errmsg: %s\n", W_LOG_POS, errmsg);
    }
    return out;
}

// Decodes into a new record without changing its version; null when decoding fails, after logging
// the decoder's message.
morvane_settings_t* settings_v3_deserialize_without_migrations(const void* data, size_t size) {
    const char* errmsg = nullptr;
    void* s = morvane_pb_decode_alloc(MORVANE_SETTINGS_FIELDS, sizeof(morvane_settings_t), data, size, &errmsg);
    if (!s) w_log_printf(W_LOG_POS_FMT "pb_decode failed, errmsg: %s\n", W_LOG_POS, errmsg);
    return static_cast<morvane_settings_t*>(s);
}

// Encode then decode, so the copy shares no memory with the original and keeps its version; null
// when either step fails.
morvane_settings_t* settings_v3_clone_without_migrations(const morvane_settings_t* settings) {
    if (!settings) return nullptr;
    byte_span out;
    const char* errmsg = nullptr;
    if (!morvane_pb_encode_alloc(MORVANE_SETTINGS_FIELDS, settings, &out, &errmsg)) {
        w_log_printf(W_LOG_POS_FMT "pb_encode failed, errmsg: %s\n", W_LOG_POS, errmsg);
        return nullptr;
    }
    morvane_settings_t* cloned = settings_v3_deserialize_without_migrations(out.data, out.size);
    xfree(out.data);
    return cloned;
}

void settings_v3_free(morvane_settings_t* settings) {
    if (!settings) return;
    // pb_release frees the lists and strings the decoder allocated inside the record; the record
    // itself is freed next.
    pb_release(MORVANE_SETTINGS_FIELDS, settings);
    xfree(settings);
}

bool settings_v3_equal(const morvane_settings_t* a, const morvane_settings_t* b) {
    // The same pointer (two nulls included) is equal; exactly one null is not.
    if (a == b) return true;
    if (!a || !b) return false;
    byte_span ea, eb;
    bool ok_a = morvane_pb_encode_alloc(MORVANE_SETTINGS_FIELDS, a, &ea, nullptr);
    bool ok_b = morvane_pb_encode_alloc(MORVANE_SETTINGS_FIELDS, b, &eb, nullptr);
    // Equality means identical encodings; if either record fails to encode, two distinct records
    // compare unequal.
    bool equal = ok_a && ok_b && ea.size == eb.size && (ea.size == 0 || std::memcmp(ea.data, eb.data, ea.size) == 0);
    xfree(ea.data);
    xfree(eb.data);
    return equal;
}

const morvane_profile_t* settings_v3_get_current_profile(const morvane_settings_t* self) {
    // Precondition: a non-null record with at least one profile and a selected index inside the
    // list.
    w_assert(self != NULL);
    w_assert(self->profiles_count > 0);
    w_assert(self->profile < self->profiles_count);
    return &self->profiles[self->profile];
}

// Forwards to the const overload so the asserts live in one place.
morvane_profile_t* settings_v3_get_current_profile(morvane_settings_t* self) {
    return const_cast<morvane_profile_t*>(
        settings_v3_get_current_profile(static_cast<const morvane_settings_t*>(self)));
}

// Returns the index of the first profile with this id, or -1 for a null record, no profile array
// or no match.
int64_t settings_v3_find_profile(const morvane_settings_t* settings, const uint8_t id[16]) {
    if (!settings || !settings->profiles) return -1;
    for (pb_size_t i = 0; i < settings->profiles_count; i++) {
        if (std::memcmp(settings->profiles[i].id, id, 16) == 0) return i;
    }
    return -1;
}

bool settings_v3_same_current_profile(const morvane_settings_t* a, const morvane_settings_t* b) {
    if (a == b) return true;
    if (!a || !b) return false;
    // Compares the selected profiles by id, not by index, so moving profiles within the list does
    // not change the answer.
    return std::memcmp(settings_v3_get_current_profile(a)->id, settings_v3_get_current_profile(b)->id, 16) == 0;
}

// ---- Default records of every format version --------------------------------------------------

static bool settings_v3_initialized = false;
// Indexed by format version; 4 to 7 are never read.
static morvane_settings_t* g_defaults[SETTINGS_V3_VERSION + 1];

// Format 3 kept the voice settings and the push-to-talk key at the top level; the key defaults to
// F12 alone.
static morvane_settings_t* new_defaults_v3(void) {
    morvane_settings_t* s = static_cast<morvane_settings_t*>(xcalloc(1, sizeof(morvane_settings_t)));
    s->version = 3;
    s->threshold = 0.5;
    s->deact_threshold = 0.25;
    s->safe_interval_ms = 1000;
    s->update_interval_ms = 10;
    s->release_delay_ms = 500;
    s->has_key = true;
    s->key.keys[0] = 0x7B;  // F12
    s->key.keys_count = 1;
    s->minimize_to_tray = true;
    s->update_check = true;
    strxcpy(s->ipc_addr, SETTINGS_V3_DEFAULT_IPC_ADDR, sizeof s->ipc_addr);
    strxcpy(s->device_label, "Device 1", sizeof s->device_label);
    return s;
}

// Formats 8 to 10: the format-11 defaults whose Default profile holds one legacy key group
// (no name, push-to-talk key F12).
static morvane_settings_t* new_defaults_v8_to_v10(uint32_t version) {
    // Starts from the format-11 defaults and only lowers the version and adds the key group.
    morvane_settings_t* s = settings_v3_new_defaults_v11();
    s->version = version;
    morvane_profile_settings_t* ps = &s->profiles[0].settings;
    ps->key_groups = static_cast<morvane_key_group_t*>(xcalloc(1, sizeof(morvane_key_group_t)));
    ps->key_groups_count = 1;
    ps->key_groups[0].has_ptt_key = true;
    ps->key_groups[0].ptt_key.keys[0] = 0x7B;
    ps->key_groups[0].ptt_key.keys_count = 1;
    return s;
}

void settings_v3_init(void) {
    // A second call returns at once, so the table is built and checked only once.
    if (settings_v3_initialized) return;
    settings_v3_initialized = true;
    g_defaults[3] = new_defaults_v3();
    for (uint32_t v = 8; v <= 10; v++) g_defaults[v] = new_defaults_v8_to_v10(v);
    g_defaults[SETTINGS_V3_VERSION] = settings_v3_new_defaults_v11();
    // Each default record must come through the migrations (they are no file: no step is logged).
    for (uint32_t v = 8; v <= SETTINGS_V3_VERSION; v++) {
        bool migrated = false;
        morvane_settings_t* test =
            settings_v3_migrate(settings_v3_clone_without_migrations(g_defaults[v]), &migrated, false);
        w_assert(test != NULL);
        settings_v3_free(test);
    }
}

// Returns a new record the caller frees with settings_v3_free; settings_v3_clone runs the copy
// through the migrations.
morvane_settings_t* settings_v3_get_defaults(void) {
    w_assert(settings_v3_initialized);
    const morvane_settings_t* defaults = g_defaults[SETTINGS_V3_VERSION];
    if (defaults->version != SETTINGS_V3_VERSION) w_assert_msg("default settings have invalid version");
    return settings_v3_clone(defaults);
}

morvane_settings_t* settings_v3_get_defaults_v3(void) {
    w_assert(settings_v3_initialized);
    // Copied without migrations so the record stays in format 3.
    return settings_v3_clone_without_migrations(g_defaults[3]);
}

// ---- Decoding with migrations, clone, save ------------------------------------------------------

settings_v3_deserialize_result settings_v3_deserialize(const void* data, size_t size) {
    // Both fields start empty, so a record that does not decode gives null settings and migrated
    // 0.
    settings_v3_deserialize_result result = {0, nullptr};
    morvane_settings_t* decoded = settings_v3_deserialize_without_migrations(data, size);
    if (!decoded) return result;
    bool migrated = false;
    // migrated reports whether settings_v3_migrate brought the record to the current format.
    result.settings = settings_v3_migrate(decoded, &migrated);
    result.migrated = migrated ? 1 : 0;
    return result;
}

morvane_settings_t* settings_v3_clone(const morvane_settings_t* settings) {
    if (!settings) return nullptr;
    byte_span out = settings_v3_serialize_realloc(settings);
    struct {
        uint8_t* ptr;
        uint64_t len;
    } serialized = {out.data, out.size};
    // A record that does not encode to at least one byte, or whose encoding does not decode back,
    // stops at these asserts instead of returning null.
    w_assert(serialized.ptr != NULL);
    w_assert(serialized.len > 0);
    // Decoding goes through the migrations, so unlike settings_v3_clone_without_migrations the
    // copy comes out in the current format.
    settings_v3_deserialize_result cloned = settings_v3_deserialize(serialized.ptr, (size_t)serialized.len);
    xfree(out.data);
    w_assert(cloned.settings != NULL);
    return cloned.settings;
}

bool settings_v3_save(const morvane_settings_t* settings, const char* path) {
    if (!settings || !path) return false;
    byte_span out = settings_v3_serialize_realloc(settings);
    // file_write_atomic writes the whole encoding; false on a null argument or a failed write, the
    // latter logged with the path.
    const bool written = file_write_atomic(path, &out);
    if (!written) w_log_printf(W_LOG_POS_FMT "ERR: failed to write settings file (path: %s)\n", W_LOG_POS, path);
    xfree(out.data);
    return written;
}

// ---- Accessors ------------------------------------------------------------------------------------

const char* settings_v3_get_ipc_addr(const morvane_settings_t* settings) {
    // A null record or an empty address both read as the default address.
    if (!settings || settings->ipc_addr[0] == '\0') return SETTINGS_V3_DEFAULT_IPC_ADDR;
    return settings->ipc_addr;
}

void settings_v3_set_ipc_addr(morvane_settings_t* settings, const char* addr) {
    if (!settings) return;
    // A null or empty address stores the default, so the field is not left empty by this setter.
    if (!addr || addr[0] == '\0') addr = SETTINGS_V3_DEFAULT_IPC_ADDR;
    strxcpy(settings->ipc_addr, addr, sizeof settings->ipc_addr);
}

// Raw input off gives VIRTUAL; the two open-mic-to-PTT modes always give VIRTUAL; FAKER needs
// faker_path_known and DORVIK needs dorvik_connected, otherwise VIRTUAL. Example: input_method
// FAKER with faker_path_known false gives VIRTUAL.
morvane_input_method_t settings_v3_input_method_for(const morvane_settings_t* settings, bool raw_input,
                                                    bool faker_path_known, bool dorvik_connected) {
    if (!settings || !raw_input) return MORVANE_INPUT_METHOD_VIRTUAL;
    const morvane_profile_settings_t* ps = &settings_v3_get_current_profile(settings)->settings;
    if (ps->activation_mode == MORVANE_ACTIVATION_MODE_TAP_OPEN_MIC_TO_PTT ||
        ps->activation_mode == MORVANE_ACTIVATION_MODE_MANUAL_OPEN_MIC_TO_PTT)
        return MORVANE_INPUT_METHOD_VIRTUAL;
    if (ps->input_method == MORVANE_INPUT_METHOD_FAKER && faker_path_known) return MORVANE_INPUT_METHOD_FAKER;
    if (ps->input_method == MORVANE_INPUT_METHOD_DORVIK && dorvik_connected) return MORVANE_INPUT_METHOD_DORVIK;
    return MORVANE_INPUT_METHOD_VIRTUAL;
}

// Atomic so the callbacks can be registered on one thread and read on another; null means the
// device is reported absent.
static std::atomic<settings_v3_device_presence_fn> g_faker_path_known{nullptr};
static std::atomic<settings_v3_device_presence_fn> g_dorvik_connected{nullptr};

void settings_v3_set_device_presence(settings_v3_device_presence_fn faker_path_known,
                                     settings_v3_device_presence_fn dorvik_connected) {
    g_faker_path_known.store(faker_path_known);
    g_dorvik_connected.store(dorvik_connected);
}

static bool presence(const std::atomic<settings_v3_device_presence_fn>& fn) {
    settings_v3_device_presence_fn f = fn.load();
    // A missing callback counts as the device being absent.
    return f && f();
}

morvane_input_method_t settings_v3_get_input_method(const morvane_settings_t* settings) {
    if (!settings) return MORVANE_INPUT_METHOD_VIRTUAL;
    // Combines the command-line raw-input flag with what the registered callbacks report now, so
    // the answer can change between calls.
    return settings_v3_input_method_for(settings, cli_args_get()->raw_input != 0, presence(g_faker_path_known),
                                        presence(g_dorvik_connected));
}

bool settings_v3_uses_input_device(const morvane_settings_t* settings) {
    return settings_v3_get_input_method(settings) != MORVANE_INPUT_METHOD_VIRTUAL;
}

char* settings_v3_client_id_text(const morvane_settings_t* settings) {
    // Null unless the client id holds exactly 16 bytes.
    if (!settings || settings->client_id.size != 16) return nullptr;
    // 27 bytes hold the 26-character ULID text and its terminator; the caller frees the text.
    char* text = static_cast<char*>(xmalloc(27));
    ulid_bin_to_str(settings->client_id.bytes, text);
    return text;
}
