/*
 * Defines the shared values with their start values; only the engine-enabled flag starts at 1.
 */
#include "app/shared_state.h"

std::atomic<uint8_t> gui_app_enabled{1};
std::atomic<uint8_t> gui_auto_profile_switch_allowed{0};
std::atomic<uint8_t> ipc_server_running{0};
std::atomic<uint64_t> last_input_tick{0};
std::atomic<uint64_t> last_physical_input_tick{0};
std::atomic<uint64_t> last_mic_activity_tick{0};
