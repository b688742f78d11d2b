#include "app/single_instance.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zmq.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/ipc_proto.h"
#include "app/ipc_transport.h"
#include "foundation/ipc_addr.h"
#include "foundation/util.h"
#include "foundation/w_log.h"
#include "foundation/zmq_logged.h"
#include "platform/tcp_owner.h"

namespace {

constexpr int PROBE_TIMEOUT_MS = 50;
// Once a listener is known to be there, how long the probe's own socket may take to report the
// connection (its I/O thread can be slow to run on a busy machine).
constexpr int PROBE_CONNECTED_WAIT_MS = 1000;

// The (loopback) address as a socket address; false for another address or a port the system
// would pick.
bool socket_address(const char* addr, sockaddr_storage* out, socklen_t* out_len) {
    bool ipv6 = false;
    if (!ipc_addr_is_endpoint(addr, &ipv6)) return false;
    std::string text(addr + 6);  // after "tcp://"
    size_t colon = text.rfind(':');
    std::string host = text.substr(0, colon), port = text.substr(colon + 1);
    sockaddr_storage ss = {};
    socklen_t len;
    if (ipv6) {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons((uint16_t)std::atoi(port.c_str()));
        inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a6->sin6_addr);
        len = sizeof *a6;
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
        a4->sin_family = AF_INET;
        a4->sin_port = htons((uint16_t)std::atoi(port.c_str()));
        inet_pton(AF_INET, host.c_str(), &a4->sin_addr);
        len = sizeof *a4;
    }
    *out = ss;
    *out_len = len;
    return true;
}

// The user of a listener on the address (and its socket's inode), when the kernel's tables show
// one.
bool listener_owner(const char* addr, uid_t* uid, unsigned long* inode = nullptr) {
    sockaddr_storage ss;
    socklen_t len;
    if (!socket_address(addr, &ss, &len)) return false;
    platform_tcp_endpoint at{};
    at.family = ss.ss_family;
    if (ss.ss_family == AF_INET6) {
        const auto* a6 = reinterpret_cast<const sockaddr_in6*>(&ss);
        std::memcpy(at.addr, &a6->sin6_addr, 16);
        at.port = ntohs(a6->sin6_port);
    } else {
        const auto* a4 = reinterpret_cast<const sockaddr_in*>(&ss);
        std::memcpy(at.addr, &a4->sin_addr, 4);
        at.port = ntohs(a4->sin_port);
    }
    platform_tcp_owner owner{};
    if (!platform_tcp_listener_owner(&at, &owner)) return false;
    *uid = owner.uid;
    if (inode) *inode = owner.inode;
    return true;
}

// Whether anything accepts a TCP connection on the (loopback) address within the probe's time:
// the kernel answers a loopback connection at once, whatever the load, so this tells a
// listener from none without waiting on the probe's own socket.
bool listener_present(const char* addr) {
    sockaddr_storage ss;
    socklen_t len;
    if (!socket_address(addr, &ss, &len)) return false;
    int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool present = connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
    if (!present && errno == EINPROGRESS) {
        pollfd p = {fd, POLLOUT, 0};
        int err = 0;
        socklen_t err_len = sizeof err;
        present = poll(&p, 1, PROBE_TIMEOUT_MS) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) == 0 &&
                  err == 0;
    }
    close(fd);
    return present;
}

// Reads what the peer sends until the first whole message or the deadline: true when it is
// server_hello.
bool peer_greets(void* socket, uint32_t wait_ms) {
    morvane_pb_delimited_reader reader;
    morvane_pb_delimited_reader_init_max(&reader, IPC_MAX_MESSAGE_SIZE);
    bool greeted = false, done = false;
    uint64_t deadline = get_ticks_ms() + wait_ms;
    while (!done && get_ticks_ms() < deadline) {
        ipc_stream_event event;
        ipc_recv_result r = ipc_stream_recv(socket, &event, 0);
        if (r == IPC_RECV_NOTHING) continue;  // receive time-out: look at the clock again
        if (r != IPC_RECV_OK) break;
        if (event.data_len == 0) {
            done = true;  // the peer closed the connection
        } else {
            morvane_pb_delimited_reader_append(&reader, event.data, event.data_len);
            morvane_ipc_message_t msg;
            ipc_read_result rr = ipc_reader_next(&reader, &msg, false);
            if (rr != IPC_READ_NEED_MORE) done = true;
            if (rr == IPC_READ_MESSAGE) {
                greeted = msg.which_message == MORVANE_IPC_MESSAGE_SERVER_HELLO_TAG;
                ipc_message_release(&msg);
            }
        }
        ipc_stream_event_release(&event);
    }
    morvane_pb_delimited_reader_free(&reader);
    return greeted;
}

// The connection notice's first frame (the peer identity), waiting up to
// PROBE_CONNECTED_WAIT_MS; the socket's receive time-out stays as it was.
int recv_connected(void* socket, uint8_t* identity, size_t size) {
    int wait = PROBE_CONNECTED_WAIT_MS, timeout = PROBE_TIMEOUT_MS;
    zmq_setsockopt(socket, ZMQ_RCVTIMEO, &wait, sizeof wait);
    int n = zmq_recv(socket, identity, size, 0);
    zmq_setsockopt(socket, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
    return n;
}

}  // namespace

single_instance_result enforce_single_instance(void* zmq_ctx, const char* ipc_addr, uint32_t hello_wait_ms,
                                               unsigned* listener_uid) {
    w_log_printf(W_LOG_POS_FMT "ipc_addr %s\n", W_LOG_POS, ipc_addr ? ipc_addr : "(null)");
    w_assert(ipc_addr != NULL);
    // Another user's program is not asked anything (and would refuse this user's connection).
    uid_t owner = 0;
    if (listener_owner(ipc_addr, &owner) && owner != geteuid()) {
        w_log_printf(W_LOG_POS_FMT "the listener on %s belongs to user %u\n", W_LOG_POS, ipc_addr, (unsigned)owner);
        if (listener_uid) *listener_uid = (unsigned)owner;
        return SINGLE_INSTANCE_OTHER_USER;
    }
    void* socket = zmq_socket(zmq_ctx, ZMQ_STREAM);
    w_assert(socket != NULL);
    int timeout = PROBE_TIMEOUT_MS;
    zmq_setsockopt(socket, ZMQ_LINGER, &timeout, sizeof timeout);
    zmq_setsockopt(socket, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
    zmq_setsockopt(socket, ZMQ_SNDTIMEO, &timeout, sizeof timeout);

    single_instance_result result = SINGLE_INSTANCE_NONE;
    uint8_t identity[1024];
    char notice[1];
    ipc_buffer encoded = {};
    const char* errmsg = nullptr;
    morvane_ipc_message_t show = MORVANE_IPC_MESSAGE_INIT_ZERO;
    show.which_message = MORVANE_IPC_MESSAGE_SHOW_WINDOW_TAG;
    int n = 0;

    if (!ipc_stream_connect(socket, ipc_addr)) {
        w_log_printf(W_LOG_POS_FMT "zmq_connect failed\n", W_LOG_POS);
    } else if (!listener_present(ipc_addr) || (n = recv_connected(socket, identity, sizeof identity)) <= 0) {
        // Nobody accepted the connection in time.
        w_log_printf(W_LOG_POS_FMT "zmq_recv 1 failed\n", W_LOG_POS);
    } else if (zmq_recv(socket, notice, sizeof notice, 0) != 0) {
        w_log_printf(W_LOG_POS_FMT "zmq_recv 2 failed\n", W_LOG_POS);
    } else if (!ipc_message_encode(&show, &encoded, &errmsg)) {
        w_log_printf(W_LOG_POS_FMT "pb_encode failed, errmsg: %s\n", W_LOG_POS, errmsg);
    } else {
        size_t identity_len = (size_t)n < sizeof identity ? (size_t)n : sizeof identity;
        if (ipc_stream_send(socket, identity, identity_len, encoded.data, encoded.size, 0) <= 0) {
            w_log_printf(W_LOG_POS_FMT "zmq_send_parts failed\n", W_LOG_POS);
        } else {
            result = peer_greets(socket, hello_wait_ms) ? SINGLE_INSTANCE_ANSWERED : SINGLE_INSTANCE_FOREIGN;
        }
    }
    ipc_buffer_free(&encoded);
    zmq_close(socket);
    return result;
}

pid_t single_instance_listener_pid(const char* ipc_addr) {
    uid_t uid = 0;
    unsigned long inode = 0;
    if (!ipc_addr || !listener_owner(ipc_addr, &uid, &inode)) return 0;
    return platform_process_holding_socket(inode);
}
