// A stand-in for the main program's IPC endpoint in tests: a plain TCP server on a free
// loopback port that takes one connection at a time, reads the client's length-delimited
// messages and writes its own (or any raw bytes). Every wait is bounded.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "app/ipc_proto.h"

class fake_ipc_server {
public:
    fake_ipc_server() {
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listen_fd_, 4);
        socklen_t len = sizeof a;
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~fake_ipc_server() {
        close_connection();
        if (listen_fd_ >= 0) close(listen_fd_);
        ipc_buffer_free(&out_);
    }
    fake_ipc_server(const fake_ipc_server&) = delete;
    fake_ipc_server& operator=(const fake_ipc_server&) = delete;

    std::string address() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
    bool connected() const { return conn_fd_ >= 0; }

    // One step of work without waiting long: takes a waiting connection, reads what arrived.
    // `between` runs between the steps of the waits below (the client's own loop, when it
    // shares the thread).
    std::function<void()> between;

    // Waits (bounded) until cond holds, doing the steps; the result of cond at the end.
    bool wait_for(const std::function<bool()>& cond, int limit_ms = 5000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
        while (!cond()) {
            if (std::chrono::steady_clock::now() > end) return cond();
            if (between) between();
            step(5);
        }
        return true;
    }

    bool accept_connection(int limit_ms = 5000) {
        return wait_for([this] { return connected(); }, limit_ms);
    }

    // Every byte the client sent on the current connection (and earlier ones), in order.
    const std::string& received() const { return received_; }
    void clear_received() { received_.clear(); }
    bool wait_for_bytes(size_t n, int limit_ms = 5000) {
        return wait_for([&] { return received_.size() >= n; }, limit_ms);
    }
    // True once the client closed the current connection (which is then closed here too).
    bool wait_for_close(int limit_ms = 5000) {
        return wait_for([this] { return !connected(); }, limit_ms);
    }

    // Calls f with each complete message the client sent so far, decoded, in order.
    void for_each_message(const std::function<void(const morvane_ipc_message_t&)>& f) const {
        morvane_pb_delimited_reader reader;
        morvane_pb_delimited_reader_init(&reader);
        morvane_pb_delimited_reader_append(&reader, received_.data(), received_.size());
        morvane_ipc_message_t msg;
        while (ipc_reader_next(&reader, &msg, false) == IPC_READ_MESSAGE) {
            f(msg);
            ipc_message_release(&msg);
        }
        morvane_pb_delimited_reader_free(&reader);
    }
    std::vector<pb_size_t> message_tags() const {
        std::vector<pb_size_t> tags;
        for_each_message([&](const morvane_ipc_message_t& m) { tags.push_back(m.which_message); });
        return tags;
    }

    void send_raw(const std::string& bytes) {
        if (conn_fd_ >= 0) ::send(conn_fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    void send(const morvane_ipc_message_t& msg) {
        ASSERT_TRUE(ipc_message_encode(&msg, &out_, nullptr));
        send_raw(std::string(reinterpret_cast<char*>(out_.data), out_.size));
    }

    void close_connection() {
        if (conn_fd_ >= 0) close(conn_fd_);
        conn_fd_ = -1;
    }

private:
    void step(int timeout_ms) {
        pollfd fds[2];
        int n = 0;
        if (conn_fd_ < 0 && listen_fd_ >= 0) fds[n++] = {listen_fd_, POLLIN, 0};
        if (conn_fd_ >= 0) fds[n++] = {conn_fd_, POLLIN, 0};
        if (n == 0 || poll(fds, nfds_t(n), timeout_ms) <= 0) return;
        if (conn_fd_ < 0 && (fds[0].revents & POLLIN)) {
            conn_fd_ = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            return;
        }
        char buf[4096];
        ssize_t got = recv(conn_fd_, buf, sizeof buf, 0);
        if (got > 0) {
            received_.append(buf, size_t(got));
        } else {
            close_connection();
        }
    }

    int listen_fd_ = -1;
    int conn_fd_ = -1;
    uint16_t port_ = 0;
    std::string received_;
    ipc_buffer out_{};
};
