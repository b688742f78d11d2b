// The capture-device list for the settings window's device choice, and the default capture
// endpoint. They come from one connection to the sound server, kept for the whole run and made
// again when the server comes back, whose copy of the server's endpoints follows its change
// notifications: no call here waits for the server (a stalled server cannot hold up the engine
// or the window), but the very first one, which waits at most half a second for the connection.
// Every call is thread-safe.
#pragma once
#include <cstdint>
#include <vector>

struct devices_list_entry {
    char* name;     // heap: friendly name, or "GUID <id>" when it has none
    char* uuid;     // heap: endpoint id
    int32_t index;  // 0 for the first entry ("NONE"), else position in the enumeration + 1
};

// Starts connecting, without waiting; the calls below start it themselves when needed.
void devices_init(void);
// Closes the connection (the next call starts a new one, to the server named then). Not while
// another thread may be in a call here: at shutdown, once the engine and the window have stopped.
void devices_deinit(void);

// Entry 0 is always {"NONE", "NONE", 0}; null on any failure (never a partial list), also while
// no sound server answers.
std::vector<devices_list_entry>* devices_list_get(void);
void devices_list_free(std::vector<devices_list_entry>* list);  // null is ignored
// Heap copy (xfree) of the default capture endpoint's id, or null.
char* devices_get_default_id(void);

// Whether a capture endpoint whose friendly name, or else id, equals the text is present now (as
// the meter matches it); false for null or while no sound server answers. Logs nothing.
bool devices_has_endpoint(const char* name_or_uuid);

// A count that moves whenever the capture endpoints or the default one may have changed (a
// microphone plugged in or out, renamed, a new default, the sound server lost or back). Callers
// keep the value they last saw and refresh (reopen a meter, reread the list) when it differs.
uint64_t devices_change_count(void);
