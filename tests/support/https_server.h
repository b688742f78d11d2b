// A small HTTPS server on 127.0.0.1 for tests of code that downloads: fixed answers per path,
// answers held back until the test releases them, paths that never answer, bodies without end,
// bodies that trickle in, and a record of the requests. Its certificate is made at start
// with the openssl program and is its own authority (ca_file()).
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/run_command.h"
#include "tests/support/temp_files.h"

struct https_request {
    std::string method;
    std::string path;
    std::string body;  // as far as its Content-Length
    std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
    std::string header(const std::string& name) const {
        for (const auto& h : headers)
            if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
        return "";
    }
    size_t header_count(const std::string& name) const {
        size_t n = 0;
        for (const auto& h : headers) n += strcasecmp(h.first.c_str(), name.c_str()) == 0;
        return n;
    }
};

class https_server {
public:
    // `subject_alt_name` is what the certificate is valid for (as openssl's -addext takes it).
    explicit https_server(const std::string& subject_alt_name = "IP:127.0.0.1") : dir_("https_server_") {
        // A client that drops the connection must not end the test through SIGPIPE on a write.
        signal(SIGPIPE, SIG_IGN);
        int status = -1;
        run_command("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=test"
                    " -addext subjectAltName=" + subject_alt_name + " -keyout " + (dir_.path / "key.pem").string() +
                        " -out " + ca_file() + " 2>&1",
                    &status);
        EXPECT_EQ(status, 0) << "openssl req";
        ctx_ = SSL_CTX_new(TLS_server_method());
        EXPECT_EQ(SSL_CTX_use_certificate_file(ctx_, ca_file().c_str(), SSL_FILETYPE_PEM), 1);
        EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx_, (dir_.path / "key.pem").c_str(), SSL_FILETYPE_PEM), 1);
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(listen(listen_fd_, 16), 0);
        socklen_t len = sizeof addr;
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    ~https_server() {
        stop_ = true;
        acceptor_.join();
        for (auto& t : handlers_) t.join();
        close(listen_fd_);
        SSL_CTX_free(ctx_);
    }

    std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }
    std::string ca_file() const { return (dir_.path / "cert.pem").string(); }

    void answer(const std::string& path, int status, const std::string& body) {
        std::lock_guard<std::mutex> lock(mutex_);
        routes_[path] = {status, body, false, 0, false};
    }
    // Announces `announced` body bytes, sends `body` (fewer) and closes: a reply cut short.
    void partial(const std::string& path, int status, size_t announced, const std::string& body) {
        std::lock_guard<std::mutex> lock(mutex_);
        routes_[path] = {status, body, false, announced, false};
    }
    // As answer, but a request of the path waits for release(path) (or the server's stop).
    void hold(const std::string& path, int status, const std::string& body) {
        std::lock_guard<std::mutex> lock(mutex_);
        routes_[path] = {status, body, false, 0, true};
    }
    void release(const std::string& path) {
        std::lock_guard<std::mutex> lock(mutex_);
        routes_[path].held = false;
    }
    // Reads the request and then sends nothing until the client gives up or the server stops.
    void stall(const std::string& path) {
        std::lock_guard<std::mutex> lock(mutex_);
        routes_[path] = {0, "", true, 0, false};
    }
    // Answers 200 with a body of `byte` repeated without end (no Content-Length; the connection
    // closes only when the client gives up or the server stops).
    void endless(const std::string& path, char byte = 'x') {
        std::lock_guard<std::mutex> lock(mutex_);
        routes_[path] = {200, std::string(1, byte), false, 0, false, true};
    }
    // Answers 200 announcing the whole body, then sends it one byte every `interval_ms`.
    void trickle(const std::string& path, const std::string& body, int interval_ms) {
        std::lock_guard<std::mutex> lock(mutex_);
        routes_[path] = {200, body, false, 0, false, false, interval_ms};
    }
    // Bytes of body sent so far by endless and trickling answers.
    size_t streamed_bytes() const { return streamed_.load(); }
    std::vector<https_request> requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

private:
    struct route {
        int status;
        std::string body;
        bool stall;
        size_t announced;  // Content-Length to announce when more than the body's
        bool held;
        bool endless = false;
        int trickle_ms = 0;
    };

    void accept_loop() {
        while (!stop_) {
            pollfd p{listen_fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) handlers_.emplace_back([this, fd] { serve(fd); });
        }
    }

    // Waits for the client to close (or the server to stop).
    void wait_for_close(int fd) {
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) {
                char c;
                if (recv(fd, &c, 1, MSG_PEEK) <= 0) return;
                if (p.revents & (POLLHUP | POLLERR)) return;
            }
        }
    }

    void serve(int fd) {
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        std::string in;
        if (SSL_accept(ssl) == 1) {
            char buf[4096];
            while (in.find("\r\n\r\n") == std::string::npos) {
                int n = SSL_read(ssl, buf, sizeof buf);
                if (n <= 0) break;
                in.append(buf, (size_t)n);
            }
        }
        size_t head_end = in.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            // The body, as far as the request's Content-Length says (bounded).
            size_t length = 0;
            size_t at = in.find("\r\nContent-Length:");
            if (at != std::string::npos && at < head_end) length = std::min<size_t>(strtoul(in.c_str() + at + 17, nullptr, 10), 1 << 20);
            char buf[4096];
            while (in.size() < head_end + 4 + length) {
                int n = SSL_read(ssl, buf, sizeof buf);
                if (n <= 0) break;
                in.append(buf, (size_t)n);
            }
            respond(ssl, fd, in);
        }
        SSL_free(ssl);
        close(fd);
    }

    void respond(SSL* ssl, int fd, const std::string& in) {
        https_request req;
        size_t line_end = in.find("\r\n");
        std::string request_line = in.substr(0, line_end);
        size_t sp1 = request_line.find(' '), sp2 = request_line.rfind(' ');
        req.method = request_line.substr(0, sp1);
        req.path = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
        size_t head_end = in.find("\r\n\r\n");
        req.body = in.substr(head_end + 4);
        for (size_t pos = line_end + 2; pos < in.size();) {
            size_t end = in.find("\r\n", pos);
            if (end == pos || end == std::string::npos) break;
            std::string line = in.substr(pos, end - pos);
            size_t colon = line.find(':');
            std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            req.headers.emplace_back(line.substr(0, colon), value);
            pos = end + 2;
        }
        route r{404, "not found", false, 0, false};
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(req);
            auto it = routes_.find(req.path);
            if (it != routes_.end()) r = it->second;
        }
        while (r.held && !stop_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::lock_guard<std::mutex> lock(mutex_);
            r = routes_[req.path];
        }
        if (r.stall) {
            wait_for_close(fd);
            return;
        }
        if (r.endless) {
            const std::string head = "HTTP/1.1 200 X\r\nConnection: close\r\n\r\n";
            SSL_write(ssl, head.data(), (int)head.size());
            const std::string block(65536, r.body[0]);
            while (!stop_ && SSL_write(ssl, block.data(), (int)block.size()) > 0) streamed_ += block.size();
            return;
        }
        if (r.trickle_ms > 0) {
            const std::string head = "HTTP/1.1 200 X\r\nContent-Length: " + std::to_string(r.body.size()) +
                                     "\r\nConnection: close\r\n\r\n";
            SSL_write(ssl, head.data(), (int)head.size());
            for (size_t i = 0; i < r.body.size() && !stop_; i++) {
                if (SSL_write(ssl, r.body.data() + i, 1) <= 0) return;
                streamed_++;
                // Ends early when the client has gone.
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, r.trickle_ms) > 0) {
                    char c;
                    if (recv(fd, &c, 1, MSG_PEEK) <= 0 || (p.revents & (POLLHUP | POLLERR))) return;
                    std::this_thread::sleep_for(std::chrono::milliseconds(r.trickle_ms));
                }
            }
            SSL_shutdown(ssl);
            return;
        }
        std::string out = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nContent-Length: " +
                          std::to_string(std::max(r.announced, r.body.size())) + "\r\nConnection: close\r\n\r\n" + r.body;
        SSL_write(ssl, out.data(), (int)out.size());
        SSL_shutdown(ssl);
    }

    temp_dir dir_;
    SSL_CTX* ctx_ = nullptr;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> streamed_{0};
    std::thread acceptor_;
    std::vector<std::thread> handlers_;  // touched by the acceptor thread only, joined after it
    std::mutex mutex_;
    std::map<std::string, route> routes_;
    std::vector<https_request> requests_;
};
