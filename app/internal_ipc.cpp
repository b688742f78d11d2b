#include "app/internal_ipc.h"

#include <zmq.h>

#include <cerrno>
#include <deque>
#include <vector>

#include "app/ipc_proto.h"
#include "foundation/w_log.h"

struct internal_ipc {
    void* socket = nullptr;
    std::deque<std::vector<uint8_t>> outbox;
    bool level_pending = false;
    double level = 0;
    bool dropping = false;  // a run of drops is under way (logged once)
    ipc_buffer buffer{};
};

namespace {

std::vector<uint8_t> encode(internal_ipc* self, const morvane_ipc_internal_message_t* msg) {
    const char* errmsg = nullptr;
    if (!ipc_internal_message_encode(msg, &self->buffer, &errmsg)) w_assert_msg("pb_encode failed, errmsg: %s", errmsg);
    return std::vector<uint8_t>(self->buffer.data, self->buffer.data + self->buffer.size);
}

// Sends one frame without waiting. True when it is gone: taken, or refused for good (logged).
bool try_send(internal_ipc* self, const std::vector<uint8_t>& frame) {
    if (zmq_send(self->socket, frame.data(), frame.size(), ZMQ_DONTWAIT) >= 0) return true;
    int err = zmq_errno();
    if (err == EAGAIN) return false;
    w_log_printf(W_LOG_POS_FMT "ERR: zmq_send failed (zmq_internal_ipc_socket) (%d, %s): message dropped\n", W_LOG_POS,
                 err, zmq_strerror(err));
    return true;
}

}  // namespace

internal_ipc* internal_ipc_bind(void* zmq_ctx) {
    auto* self = new internal_ipc;
    self->socket = zmq_socket(zmq_ctx, ZMQ_PAIR);
    if (!self->socket) w_assert_msg("zmq_socket failed (zmq_internal_ipc_socket)");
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
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    self->outbox.emplace_back(bytes, bytes + size);
    if (self->outbox.size() > INTERNAL_IPC_MAX_PENDING) {
        if (!self->dropping) {
            w_log_printf(W_LOG_POS_FMT "WARN: the settings window takes no messages: the oldest waiting are dropped\n",
                         W_LOG_POS);
        }
        self->dropping = true;
        self->outbox.pop_front();
    }
    internal_ipc_flush(self);
}

void internal_ipc_write_level(internal_ipc* self, double current_value) {
    self->level_pending = true;
    self->level = current_value;
    internal_ipc_flush(self);
}

void internal_ipc_flush(internal_ipc* self) {
    while (!self->outbox.empty()) {
        if (!try_send(self, self->outbox.front())) return;
        self->outbox.pop_front();
        self->dropping = false;
    }
    if (!self->level_pending) return;
    morvane_ipc_internal_message_t msg = MORVANE_IPC_INTERNAL_MESSAGE_INIT_ZERO;
    msg.which_message = MORVANE_IPC_INTERNAL_MESSAGE_EXTERNAL_MESSAGE_TAG;
    msg.message.external_message.which_message = MORVANE_IPC_MESSAGE_CURRENT_VALUE_CHANGED_TAG;
    msg.message.external_message.message.current_value_changed.current_value = self->level;
    if (try_send(self, encode(self, &msg))) self->level_pending = false;
}

size_t internal_ipc_pending(const internal_ipc* self) { return self->outbox.size() + (self->level_pending ? 1 : 0); }
