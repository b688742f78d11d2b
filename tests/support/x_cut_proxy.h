// An X display that ends at a chosen request: a proxy in front of a real server, listening as
// display ":<n>" (the abstract local socket Xlib tries first), that passes both directions on
// unchanged and, when a client sends a request with the chosen major opcode, closes that
// client's connection with that request unanswered (the requests sent before it in the same
// write are passed on and answered first). To the client the server has gone inside that very
// round trip, which no timing of a real server's end can hit reliably.
//
// It can also refuse new connections for a while (each is closed before its opening block is
// answered, as a server at its client limit ends one): to a client that tries to connect meanwhile
// the display is there but takes no new client.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace program {

class x_cut_proxy {
public:
    // Forwards to the local display `target` (":<m>"), cutting each connection at its request
    // number `nth` (from 1) of `opcode`; with max_cuts 0 or more, no more than that many (the
    // connections after them pass on whole).
    x_cut_proxy(const std::string& target, int opcode, int nth = 1, int max_cuts = -1)
        : target_(std::stoi(target.substr(1))), opcode_(opcode), nth_(nth), max_cuts_(max_cuts) {
        for (int n = 700; n < 800 && listener_ < 0; n++) {
            int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un a = address(n, true);
            if (access(("/tmp/.X11-unix/X" + std::to_string(n)).c_str(), F_OK) != 0 &&
                bind(fd, reinterpret_cast<sockaddr*>(&a), length(a)) == 0 && listen(fd, 8) == 0) {
                listener_ = fd;
                display_ = ":" + std::to_string(n);
            } else {
                close(fd);
            }
        }
        if (listener_ >= 0) thread_ = std::thread([this] { serve(); });
    }
    ~x_cut_proxy() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) close(listener_);
    }
    x_cut_proxy(const x_cut_proxy&) = delete;
    x_cut_proxy& operator=(const x_cut_proxy&) = delete;

    // The display name to give a client; empty when no name could be taken.
    const std::string& display() const { return display_; }
    // How many connections were cut at the opcode.
    int cuts() const { return cuts_.load(); }
    // While on, new connections are refused (closed at once); those made before pass on.
    void refuse(bool on) { refuse_ = on; }
    // How many connections were refused.
    int refused() const { return refused_.load(); }

private:
    struct link {
        int client = -1, server = -1;
        std::vector<uint8_t> pending;  // client bytes not yet passed on (an incomplete request)
        std::vector<uint8_t> answers;  // server bytes not yet passed on (an incomplete message)
        bool set_up = false;           // the connection's opening block went through
        bool answered_set_up = false;  // the server's answer to it went through
        bool msb = false;              // the client's byte order
        uint32_t sent = 0;             // requests passed on
        bool cutting = false;          // at the cut: waits for the answer to the last request below
        uint16_t last = 0;             // that request's sequence number
        int seen = 0;                  // requests of the opcode so far
    };

    // The display's socket: abstract (a leading zero byte; nothing in the file system) or the file.
    static sockaddr_un address(int n, bool abstract) {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
        memcpy(a.sun_path + (abstract ? 1 : 0), path.data(), path.size());
        return a;
    }
    static socklen_t length(const sockaddr_un& a) {
        bool abstract = a.sun_path[0] == '\0';
        return socklen_t(offsetof(sockaddr_un, sun_path) + (abstract ? 1 : 0) + strlen(a.sun_path + (abstract ? 1 : 0)));
    }

    uint32_t card16(const link& l, const uint8_t* p) const { return l.msb ? (p[0] << 8 | p[1]) : (p[1] << 8 | p[0]); }
    uint32_t card32(const link& l, const uint8_t* p) const {
        return l.msb ? (uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3])
                     : (uint32_t(p[3]) << 24 | p[2] << 16 | p[1] << 8 | p[0]);
    }

    static bool send_all(int fd, const uint8_t* p, size_t n) {
        while (n > 0) {
            ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
            if (w <= 0) return false;
            p += w;
            n -= size_t(w);
        }
        return true;
    }

    // Passes on the whole requests in `pending`; false when the link is to be cut.
    bool pass_requests(link& l) {
        size_t at = 0;
        if (!l.set_up) {
            if (l.pending.size() < 12) return true;
            l.msb = l.pending[0] == 'B';
            size_t name = card16(l, &l.pending[6]), data = card16(l, &l.pending[8]);
            size_t whole = 12 + ((name + 3) & ~size_t(3)) + ((data + 3) & ~size_t(3));
            if (l.pending.size() < whole) return true;
            at = whole;
            l.set_up = true;
        }
        while (l.pending.size() - at >= 4) {
            const uint8_t* r = &l.pending[at];
            size_t words = card16(l, r + 2);
            if (words == 0) {  // a big request: the length follows
                if (l.pending.size() - at < 8) break;
                words = card32(l, r + 4);
            }
            if (words == 0) return false;
            if (l.pending.size() - at < words * 4) break;
            if (r[0] == opcode_ && ++l.seen == nth_ && (max_cuts_ < 0 || cuts_ < max_cuts_)) {
                // What came before goes on, then a request of our own (GetInputFocus) whose
                // answer tells that everything before it was answered; the cut one never goes.
                cuts_++;
                const uint8_t get_input_focus[4] = {43, 0, uint8_t(l.msb ? 0 : 1), uint8_t(l.msb ? 1 : 0)};
                l.pending.resize(at);
                l.pending.insert(l.pending.end(), get_input_focus, get_input_focus + 4);
                l.last = uint16_t(++l.sent);
                l.cutting = true;
                at = l.pending.size();
                break;
            }
            at += words * 4;
            l.sent++;
        }
        bool ok = send_all(l.server, l.pending.data(), at);
        l.pending.erase(l.pending.begin(), l.pending.begin() + long(at));
        return ok;
    }

    // Passes on the server's whole messages; false once the answer that ends a cut came.
    bool pass_answers(link& l) {
        size_t at = 0;
        if (!l.answered_set_up) {
            if (l.answers.size() < 8) return true;
            size_t whole = 8 + 4 * size_t(card16(l, &l.answers[6]));
            if (l.answers.size() < whole) return true;
            at = whole;
            l.answered_set_up = true;
        }
        bool ended = false;
        while (l.answers.size() - at >= 32) {
            const uint8_t* m = &l.answers[at];
            size_t whole = 32;
            if (m[0] == 1 || (m[0] & 0x7f) == 35) whole += 4 * size_t(card32(l, m + 4));  // reply, generic event
            if (l.answers.size() - at < whole) break;
            if (l.cutting && m[0] == 1 && card16(l, m + 2) == l.last) {
                ended = true;
                break;
            }
            at += whole;
        }
        bool ok = send_all(l.client, l.answers.data(), at);
        l.answers.erase(l.answers.begin(), l.answers.begin() + long(at));
        return ok && !ended;
    }

    static void end(link& l) {
        if (l.client >= 0) close(l.client);
        if (l.server >= 0) close(l.server);
        l.client = l.server = -1;
    }

    void serve() {
        std::vector<link> links;
        while (!stop_) {
            std::vector<pollfd> fds{{listener_, POLLIN, 0}};
            for (const link& l : links) {
                fds.push_back({l.client, POLLIN, 0});
                fds.push_back({l.server, POLLIN, 0});
            }
            if (poll(fds.data(), fds.size(), 20) <= 0) continue;
            const size_t polled = links.size();
            if (fds[0].revents & POLLIN) {
                link l;
                l.client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (l.client >= 0 && refuse_) {
                    refused_++;
                    end(l);
                } else {
                    l.server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                    sockaddr_un a = address(target_, false);
                    if (l.client >= 0 && connect(l.server, reinterpret_cast<sockaddr*>(&a), length(a)) == 0)
                        links.push_back(l);
                    else end(l);
                }
            }
            for (size_t i = 0; i < polled; i++) {
                link& l = links[i];
                bool ok = true;
                uint8_t buf[65536];
                if (fds[1 + 2 * i].revents && !l.cutting) {
                    ssize_t n = recv(l.client, buf, sizeof buf, 0);
                    if (n <= 0) ok = false;
                    else {
                        l.pending.insert(l.pending.end(), buf, buf + n);
                        ok = pass_requests(l);
                    }
                }
                if (ok && fds[2 + 2 * i].revents) {
                    ssize_t n = recv(l.server, buf, sizeof buf, 0);
                    if (n <= 0) ok = false;
                    else {
                        l.answers.insert(l.answers.end(), buf, buf + n);
                        ok = pass_answers(l);
                    }
                }
                if (!ok) end(l);
            }
            std::erase_if(links, [](const link& l) { return l.client < 0; });
        }
        for (link& l : links) end(l);
    }

    int target_;
    int opcode_;
    int nth_;
    int max_cuts_;
    int listener_ = -1;
    std::string display_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> cuts_{0};
    std::atomic<bool> refuse_{false};
    std::atomic<int> refused_{0};
};

}  // namespace program
