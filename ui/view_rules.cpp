/*
 * Turns profile settings, live levels and text into values the settings window draws or checks:
 * positions and coloured bands on a decibel meter, which audio controls a mode uses, status text
 * and colours for the level bar, profile order and naming, bounded text copies and the IPC address
 * check. The meter functions share gui_meter_pos as the mapping from linear amplitude to a
 * position from 0 to GUI_METER_DB_RANGE, and gui_meter_value_at inverts it. Apart from one
 * constant key table, nothing here keeps state between calls.
 */
#include "ui/view_rules.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "app/ipc_transport.h"
#include "foundation/ipc_addr.h"
#include "foundation/morvane_pb.h"
#include "foundation/settings_v3.h"
#include "foundation/translations.h"
#include "foundation/util.h"

namespace {

// Only colour channels are scaled and alpha is kept; the cast truncates, so a channel of 201 at f
// = 0.5 becomes 100.
gui_rgba scaled(gui_rgba c, float f) {
    return {uint8_t(float(c.r) * f), uint8_t(float(c.g) * f), uint8_t(float(c.b) * f), c.a};
}

// Output longer than the 128-byte buffer is cut short by snprintf.
std::string format_double(const char* format, double value) {
    char text[128];
    snprintf(text, sizeof text, format, value);
    return text;
}

}  // namespace

// ---- Decibel scale -----------------------------------------------------------------------------

double gui_meter_pos(double x) {
    // Example: x = 1 is 0 dB, so p equals GUI_METER_DB_RANGE; x = 0.1 is -20 dB, so p is the range
    // minus 20. Values louder than 0 dB are clamped to the range.
    double p = 20.0 * std::log10(x) + GUI_METER_DB_RANGE;
    if (!(p > 0.0)) return 0.0;  // also 0 and below, and NaN
    return std::min(p, GUI_METER_DB_RANGE);
}

float gui_meter_offset(double x, float width) { return float(width * gui_meter_pos(x) / GUI_METER_DB_RANGE); }

double gui_meter_value_at(float offset, float width) {
    // Fraction 1 gives 10^0 = 1 and fraction 0 gives 10^(-range/20). A width of zero or less maps
    // to the bottom of the scale.
    double fraction = width > 0 ? std::clamp(double(offset) / width, 0.0, 1.0) : 0.0;
    return std::pow(10.0, (fraction * GUI_METER_DB_RANGE - GUI_METER_DB_RANGE) / 20.0);
}

// ---- Level meter and markers -------------------------------------------------------------------

std::vector<gui_meter_band> gui_level_meter_bands(const morvane_profile_settings_t& ps, double level, float width,
                                                  bool enabled) {
    // Disabled meters use each colour at half strength.
    float f = enabled ? 1.0f : 0.5f;
    gui_rgba green = scaled(GUI_METER_GREEN, f), yellow = scaled(GUI_METER_YELLOW, f), red = scaled(GUI_METER_RED, f);
    double t = gui_meter_pos(ps.threshold), d = gui_meter_pos(ps.deact_threshold), l = gui_meter_pos(level);
    auto x = [&](double p) { return float(width * p / GUI_METER_DB_RANGE); };
    // The yellow band exists only when the deactivation threshold is on and lies below the
    // activation threshold.
    bool band = ps.use_deact_threshold && d < t;

    std::vector<gui_meter_band> out;
    // The first entries are dim full-width green, dim red up to the threshold and the optional dim
    // yellow band; the full-colour entries that follow show the live level.
    out.push_back({0, width, scaled(green, 0.5f)});
    out.push_back({0, x(t), scaled(red, 0.5f)});
    if (band) out.push_back({x(d), x(t), scaled(yellow, 0.5f)});
    // A level position of 0.01 or less adds no live bands.
    if (l > 0.01) {
        // Example with the band: d = 40, t = 50 and l = 60 give red from 0 to 40, yellow from 40
        // to 50 and green from 50 to 60.
        double limit = ps.use_deact_threshold ? std::min(d, t) : t;
        out.push_back({0, x(std::min(l, limit)), red});
        if (band && l > d) out.push_back({x(d), x(std::min(l, t)), yellow});
        if (l >= t) out.push_back({x(t), x(l), green});
    }
    return out;
}

float gui_marker_drag_centre(float pointer_x, float bar_left, float width) {
    // A negative width gives an upper bound of 0, so the result is always 0 in that case.
    return std::clamp(pointer_x - bar_left, 0.0f, std::max(width, 0.0f));
}

bool gui_threshold_differs(double stored, double dragged) {
    // The second clause reports a change even within the tolerance when a positive stored value
    // meets a dragged value at or below 1e-7, or a NaN. Example: stored 1.5e-7 and dragged 1e-7
    // differ by only 5e-8 but still count.
    return std::fabs(stored - dragged) > 1e-7 || (stored > 1e-7 && !(dragged > 1e-7));
}

bool gui_markers_overlap(float centre_a, float centre_b) { return std::fabs(centre_a - centre_b) < GUI_MARKER_SIZE; }

// ---- Audio controls by mode --------------------------------------------------------------------

bool gui_mode_uses_voice(uint32_t mode) {
    return mode == MORVANE_ACTIVATION_MODE_AUTOMATIC || gui_mode_is_tap(mode);
}

bool gui_mode_is_tap(uint32_t mode) {
    return mode == MORVANE_ACTIVATION_MODE_TAP_PTT || mode == MORVANE_ACTIVATION_MODE_TAP_OPEN_MIC_TO_PTT;
}

gui_audio_rules gui_audio_rules_for(const morvane_profile_settings_t& ps, int device_index, bool device_exists) {
    uint32_t mode = uint32_t(morvane_pb_enum_value(ps.activation_mode));  // any number the record holds
    bool tap = gui_mode_is_tap(mode);
    // This is a positional initialiser, so the values follow the member order of gui_audio_rules.
    // A device index of 0 never counts as missing.
    return {
        gui_mode_uses_voice(mode),
        tap,
        tap,
        tap && ps.activation_window_enabled,
        tap && ps.activation_window_ms < ps.release_delay_ms,
        ps.use_deact_threshold && ps.deact_threshold > ps.threshold,
        device_index > 0 && !device_exists,
    };
}

// Example: 1500 ms is passed as 1.5 to the translated format.
std::string gui_seconds_text(int text_key, uint32_t ms) { return format_double(tr(text_key), double(ms) / 1000.0); }

// ---- Names -------------------------------------------------------------------------------------

std::string gui_choice_name(const int* text_keys, int count, uint32_t value) {
    // An out-of-range value is printed as signed, so 0xFFFFFFFF shows as "Unknown (-1)".
    if (value < uint32_t(count)) return tr(text_keys[value]);
    return "Unknown (" + std::to_string(int32_t(value)) + ")";
}

std::string gui_activation_mode_name(uint32_t mode) {
    // The keys are listed in mode-number order because the mode value is used directly as the
    // index.
    static const int keys[GUI_ACTIVATION_MODE_COUNT] = {45, 46, 47, 48, 49};
    return gui_choice_name(keys, GUI_ACTIVATION_MODE_COUNT, mode);
}

// ---- Overview level bar ------------------------------------------------------------------------

gui_current_value gui_current_value_for(double current_value, bool is_muted, uint32_t aggregate_state) {
    // A value of 0 gives negative infinity dB, which fails the test below and leaves the bar at 0.
    double db = 20.0 * std::log10(current_value);
    gui_current_value v{};
    // Example: one dB above -range gives 1e6 before the GUI_LEVEL_BAR_MAX cap.
    v.bar = db > -GUI_METER_DB_RANGE ? float(std::min((GUI_METER_DB_RANGE + db) * 1e6, double(GUI_LEVEL_BAR_MAX))) : 0;
    auto coloured = [&](int key, gui_rgba bar, gui_rgba text) {
        v.text = format_double(tr(key), db);
        v.has_bar_colour = v.has_text_colour = true;
        v.bar_colour = bar;
        v.text_colour = text;
    };
    // Muting takes precedence over every aggregate state.
    if (is_muted) {
        coloured(11, GUI_MUTED_LINE, GUI_RED);
        return v;
    }
    switch (aggregate_state) {
        case MORVANE_KEY_GROUP_STATE_ACTIVE: coloured(13, GUI_GREEN, GUI_GREEN); break;
        case MORVANE_KEY_GROUP_STATE_ACTIVE_RELEASE_DELAY: coloured(14, GUI_AMBER, GUI_AMBER); break;
        case MORVANE_KEY_GROUP_STATE_ACTIVE_TAP_ACTIVATION_WINDOW: coloured(15, GUI_AMBER, GUI_AMBER); break;
        default: v.text = format_double(tr(12), db); break;  // inactive, or a state this window does not know
    }
    return v;
}

// ---- Profiles ----------------------------------------------------------------------------------

bool gui_is_default_profile(const morvane_profile_t* profile) {
    // Compares the whole id array byte for byte with the default id.
    return memcmp(profile->id, settings_v3_default_profile_id, sizeof profile->id) == 0;
}

bool gui_profile_row_movable(size_t row, size_t profiles_count, bool is_default) {
    // The default profile is never movable. Row 0 is movable only when count is at least 3; for
    // example, row 0 of 2 is not.
    return !is_default && (row > 0 || row + 2 < profiles_count);
}

std::vector<size_t> gui_profile_display_order(size_t count, bool drag_active, size_t from, size_t to) {
    std::vector<size_t> order(count);
    for (size_t i = 0; i < count; ++i) order[i] = i;
    if (drag_active && from != to && from < count && to < count) {
        // Example: count 4, from 1 and to 3 become [0,2,3] after the erase and [0,2,3,1] after the
        // insert.
        order.erase(order.begin() + ptrdiff_t(from));
        order.insert(order.begin() + ptrdiff_t(to), from);
    }
    return order;
}

std::string gui_new_profile_name(const morvane_settings_t* settings) {
    constexpr size_t NAME_SIZE = sizeof(morvane_profile_t::name);
    // Tries n = 1, 2, and so on, and returns the first formatted name that no profile uses. The
    // loop has no other exit.
    for (size_t n = 1;; ++n) {
        char text[NAME_SIZE];
        snprintf(text, sizeof text, tr(226), n);
        bool taken = false;
        for (pb_size_t i = 0; i < settings->profiles_count && !taken; ++i) {
            // The comparison is bounded by the field size, so stored names that fill the field are
            // still compared.
            taken = strncmp(settings->profiles[i].name, text, NAME_SIZE) == 0;
        }
        if (!taken) return text;
    }
}

// ---- Texts -------------------------------------------------------------------------------------

void gui_copy_text(char* dst, size_t size, const char* src) {
    // A size of zero writes nothing, not even a terminator.
    if (size == 0) return;
    size_t n = src ? strlen(src) : 0;
    // Example: "ab" followed by a two-byte character, with size 4, gives n = 3 on a continuation
    // byte. It then steps back to n = 2 and copies "ab".
    if (n >= size) {
        n = size - 1;
        while (n > 0 && (uint8_t(src[n]) & 0xC0) == 0x80) --n;  // src[n] continues the character before it
    }
    if (n) memcpy(dst, src, n);
    dst[n] = '\0';
}

bool gui_trim_buffer(char* buf) {
    size_t before = strlen(buf);
    // Shifts the kept text, terminator included, to the start of buf. The result is true when
    // trimming shortened it.
    char* start = str_trim_in_place(buf);
    size_t after = strlen(start);
    if (start != buf) memmove(buf, start, after + 1);
    return after != before;
}

gui_ipc_addr_result gui_ipc_addr_check(const char* trimmed) {
    // A null or empty address is accepted.
    if (!trimmed || !*trimmed) return {true, ""};
    // The address and its terminator must fit in the settings field.
    if (strlen(trimmed) >= sizeof(morvane_settings_t::ipc_addr)) return {false, "The IPC address is too long."};
    if (ipc_addr_is_endpoint(trimmed, nullptr)) return {true, ""};
    return {false, std::string("Not saved: \"") + trimmed +
                       "\" is not a loopback address with a port from 1 to 65535. Use tcp://127.x.x.x:<port> or "
                       "tcp://[::1]:<port>; IPC clients are not authenticated, so the endpoint must not be reachable "
                       "from other machines."};
}
