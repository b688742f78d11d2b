// The single-instance probe: a running instance is recognised by a listener on the IPC address.
// The probe connects (a listener must accept within 50 ms), sends `show_window` so that
// the running instance brings its window to the front, and then waits a short while for the
// `server_hello` with which every instance greets a new client, to tell a running instance from
// another program that listens on the address. A listener of another user (the owner of its
// socket in the kernel's tables) is told apart before anything is sent to it. Any failure before
// the send counts as no other instance.
#pragma once
#include <sys/types.h>

#include <cstdint>

enum single_instance_result {
    SINGLE_INSTANCE_NONE = 0,      // nobody listens (or the probe failed): start normally
    SINGLE_INSTANCE_ANSWERED = 1,  // a running instance took show_window
    SINGLE_INSTANCE_FOREIGN = 2,   // something took show_window but did not greet as this program
    SINGLE_INSTANCE_OTHER_USER = 3,  // the listener belongs to another user (nothing was sent to it)
};

// How long the probe waits for the greeting of a running instance. One in its loop answers
// within a frame; one still starting answers when its loop begins.
inline constexpr uint32_t SINGLE_INSTANCE_HELLO_WAIT_MS = 3000;

// *listener_uid (when given) receives the owner of a listener of another user.
single_instance_result enforce_single_instance(void* zmq_ctx, const char* ipc_addr, uint32_t hello_wait_ms,
                                               unsigned* listener_uid = nullptr);

// The process that listens on the IPC address (a running instance of this user), 0 when none is
// seen.
pid_t single_instance_listener_pid(const char* ipc_addr);
