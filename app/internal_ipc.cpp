/*
 * Keeps main's side of the settings-window channel from ever blocking. Each write is encoded into
 * a reused buffer, appended to an ordered outbox and flushed with ZMQ_DONTWAIT, so frames the PAIR
 * socket refuses stay queued for a later flush. Level updates skip the outbox: they go into a
 * single slot that the newest value overwrites, and that slot is sent only once the outbox is
 * empty. Going over a pending limit clears both the outbox and the slot and sets resync. Writes
 * are then dropped until internal_ipc_take_resync finds the socket writable again.
 */
#include "app/internal_ipc.h"

#include <zmq.h>

#include <cerrno>
#include <deque>
#include <vector>

#include "app/ipc_proto.h"
#include "foundation/w_log.h"
#include "foundation/zmq_logged.h"

struct internal_ipc {
    void* socket = nullptr;
    std::deque<std::vector<uint8_t>> outbox;
    // The sum of the sizes of the frames in the outbox, kept in step on every push and pop so the
    // byte limit is checked without walking the deque.
    size_t outbox_bytes = 0;
    std::vector<uint8_t> level;  // the newest level not sent yet, encoded; empty when none
    bool resync = false;         // the outbox was dropped: writes are dropped until the window reads
    // Reused by every encode and freed in internal_ipc_close.
    ipc_buffer buffer{};
};

namespace {

// The bytes are copied out because the next encode overwrites the shared buffer while this frame
// may still be waiting in the outbox.
std::vector<uint8_t> encode(internal_ipc* self, const morvane_ipc_internal_message_t* msg) {
    const char* errmsg = nullptr;
    if (!ipc_internal_message_encode(msg, &self->buffer, &errmsg)) w_assert_msg("pb_encode failed, errmsg: %s", errmsg);
    return std::vector<uint8_t>(self->buffer.data, self->buffer.data + self->buffer.size);
}

// Sends one frame without waiting. True when it is gone: taken, or refused for good (logged).
bool try_send(internal_ipc* self, const std::vector<uint8_t>& frame) {
    zmq_thread_ops_note(self->socket);
    if (zmq_send(self->socket, frame.data(), frame.size(), ZMQ_DONTWAIT) >= 0) return true;
    int err = zmq_errno();
    // EAGAIN means the socket cannot take the frame now, for example because the window is not
    // draining, so it stays queued for the next flush.
    if (err == EAGAIN) return false;
    w_log_printf(W_LOG_POS_FMT "ERR: zmq_send failed (zmq_internal_ipc_socket) (%d, %s): message dropped\n", W_LOG_POS,
                 err, zmq_strerror(err));
    // Any other error counts as sent, so the flush loop moves past a frame that would never go.
    return true;
}

bool socket_writable(internal_ipc* self) {
    int events = 0;
    size_t len = sizeof events;
    zmq_thread_ops_note(self->socket);
    // A failed getsockopt counts as not writable.
    return zmq_getsockopt(self->socket, ZMQ_EVENTS, &events, &len) == 0 && (events & ZMQ_POLLOUT);
}

}  // namespace

internal_ipc* internal_ipc_bind(void* zmq_ctx) {
    auto* self = new internal_ipc;
    self->socket = zmq_socket(zmq_ctx, ZMQ_PAIR);
    if (!self->socket) w_assert_msg("zmq_socket failed (zmq_internal_ipc_socket)");
    // On close, frames still queued inside zmq get at most 100 ms to leave before they are
    // discarded.
    int linger = 100;
    zmq_setsockopt(self->socket, ZMQ_LINGER, &linger, sizeof linger);
    if (zmq_bind(self->socket, INTERNAL_IPC_ADDR) != 0) w_assert_msg("zmq_bind failed (zmq_internal_ipc_socket)");
    return self;
}

void internal_ipc_close(internal_ipc* self) {
    if (!self) return;
    if (self->socket) zmq_close(self->socket);
    ipc_buffer_free(&self->buffer);
    delete self;
}

void* internal_ipc_socket(internal_ipc* self) { return self->socket; }

void internal_ipc_write(internal_ipc* self, const morvane_ipc_internal_message_t* msg) {
    std::vector<uint8_t> frame = encode(self, msg);
    internal_ipc_write_bytes(self, frame.data(), frame.size());
}

void internal_ipc_write_bytes(internal_ipc* self, const void* data, size_t size) {
    if (self->resync) return;  // the full state follows once the window reads again
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    self->outbox.emplace_back(bytes, bytes + size);
    self->outbox_bytes += size;
    // The limit is checked after the append, so the new frame is dropped too: with a limit of
    // 1024, the 1025th waiting frame clears all 1025. The level is cleared as well, because the
    // full state sent after resync carries it.
    if (self->outbox.size() > INTERNAL_IPC_MAX_PENDING || self->outbox_bytes > INTERNAL_IPC_MAX_PENDING_BYTES) {
        w_log_printf(W_LOG_POS_FMT "WARN: the settings window takes no messages, %zu messages (%zu bytes) dropped\n",
                     W_LOG_POS, self->outbox.size(), self->outbox_bytes);
        self->outbox.clear();
        self->outbox_bytes = 0;
        self->level.clear();
        self->resync = true;
        return;
    }
    // Flushing sends the front frame first, so a new frame goes out at once only when nothing is
    // waiting ahead of it.
    internal_ipc_flush(self);
}

void internal_ipc_write_level_bytes(internal_ipc* self, const void* data, size_t size) {
    if (self->resync) return;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    // Overwrites any level not sent yet, so only the newest value reaches the window.
    self->level.assign(bytes, bytes + size);
    internal_ipc_flush(self);
}

void internal_ipc_write_level(internal_ipc* self, double current_value) {
    morvane_ipc_internal_message_t msg = MORVANE_IPC_INTERNAL_MESSAGE_INIT_ZERO;
    msg.which_message = MORVANE_IPC_INTERNAL_MESSAGE_EXTERNAL_MESSAGE_TAG;
    msg.message.external_message.which_message = MORVANE_IPC_MESSAGE_CURRENT_VALUE_CHANGED_TAG;
    msg.message.external_message.message.current_value_changed.current_value = current_value;
    std::vector<uint8_t> frame = encode(self, &msg);
    internal_ipc_write_level_bytes(self, frame.data(), frame.size());
}

void internal_ipc_flush(internal_ipc* self) {
    while (!self->outbox.empty()) {
        if (!try_send(self, self->outbox.front())) return;
        // The count drops only once the front frame is gone (taken or refused for good); a frame
        // that met EAGAIN keeps its bytes counted.
        self->outbox_bytes -= self->outbox.front().size();
        self->outbox.pop_front();
    }
    // The function only gets here once the outbox is empty, so the level never overtakes older
    // frames. A level that is refused stays in its slot for the next flush.
    if (!self->level.empty() && try_send(self, self->level)) self->level.clear();
}

// For example, three queued frames plus a waiting level give 4.
size_t internal_ipc_pending(const internal_ipc* self) { return self->outbox.size() + (self->level.empty() ? 0 : 1); }

bool internal_ipc_take_resync(internal_ipc* self) {
    // Resync ends only when the socket reports room, so the caller's full-state resend can go out
    // at once, and true comes back at most once per drop.
    if (!self->resync || !socket_writable(self)) return false;
    self->resync = false;
    return true;
}
