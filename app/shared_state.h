// Values the main thread and the settings window share without messages. Each has one writer
// and is read by the other side every turn; no lock. The window publishes whether the engine
// may run and whether automatic profile switching may run; main publishes whether the IPC
// endpoint is bound and the ticks of the last input, last physical input and last microphone
// activity.
#pragma once
#include <atomic>
#include <cstdint>

// Written by the settings window every frame. 1 at start: the engine runs before the window
// has drawn anything (and when there is no window at all).
extern std::atomic<uint8_t> gui_app_enabled;
extern std::atomic<uint8_t> gui_auto_profile_switch_allowed;  // 0 at start

// Written by main once at start-up.
extern std::atomic<uint8_t> ipc_server_running;  // 0 at start

// Written by main (milliseconds of get_ticks_ms); set to the start tick by the start-up.
extern std::atomic<uint64_t> last_input_tick;
extern std::atomic<uint64_t> last_physical_input_tick;
extern std::atomic<uint64_t> last_mic_activity_tick;
