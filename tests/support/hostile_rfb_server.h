// SPDX-License-Identifier: Apache-2.0
/*
 * An RFB server written for the tests and the benchmarks, on a free
 * loopback port, that treats each connection as its behaviour says: a fair
 * handshake and screen, a handshake that stalls, a screen too large or
 * empty, an update sent a byte at a time. Connections are numbered from 0 in the order they
 * are accepted, each served on a thread of its own; everything ends with
 * the server.
 */
#pragma once

#include "support/free_port.h"

#include <arpa/inet.h>
#include <atomic>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Test {

class Rfb_peer
{
private:
    int const _fd;

public:
    explicit Rfb_peer(int fd) : _fd(fd) {}

    bool send(std::string const &bytes) const
    {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t const n = ::send(_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += (size_t)n;
        }
        return true;
    }

    /* n bytes, or "" when the client went away */
    std::string receive(size_t n) const
    {
        std::string got(n, '\0');
        size_t done = 0;
        while (done < n) {
            ssize_t const r = recv(_fd, got.data() + done, n - done, 0);
            if (r <= 0) return "";
            done += (size_t)r;
        }
        return got;
    }

    static std::string u16(unsigned v) { return {(char)(v >> 8), (char)v}; }
    static std::string u32(uint32_t v) { return u16(v >> 16) + u16(v & 0xffff); }

    /* version 3.8, security None, ServerInit of w x h in 32-bit true colour */
    bool handshake(unsigned w, unsigned h) const
    {
        if (!send("RFB 003.008\n") || receive(12).empty()) return false;
        if (!send(std::string("\1\1", 2)) || receive(1).empty()) return false;
        if (!send(u32(0)) || receive(1).empty()) return false; /* ClientInit */
        std::string const format{32, 24,        0,  1, 0, (char)255, 0, (char)255,
                                 0,  (char)255, 16, 8, 0, 0,         0, 0};
        return send(u16(w) + u16(h) + format + u32(4) + "evil");
    }

    /*
     * Read the client's messages; answer each update request with its whole
     * rectangle in raw pixels of `colour`, sent as `send_update(update,
     * incremental)` does (false: the client is gone).
     */
    void serve(uint32_t colour,
               std::function<bool(std::string const &, bool incremental)> const &send_update) const
    {
        for (;;) {
            std::string const type = receive(1);
            if (type.empty()) return;
            switch (type[0]) {
            case 0: /* SetPixelFormat */
                if (receive(19).empty()) return;
                break;
            case 2: { /* SetEncodings */
                std::string const head = receive(3);
                if (head.empty()) return;
                unsigned const count = (uint8_t)head[1] << 8 | (uint8_t)head[2];
                if (count && receive(4 * count).empty()) return;
                break;
            }
            case 3: { /* FramebufferUpdateRequest */
                std::string const r = receive(9);
                if (r.empty()) return;
                bool const incremental = r[0] != 0;
                std::string const rect = r.substr(1, 8);
                unsigned const w       = (uint8_t)rect[4] << 8 | (uint8_t)rect[5];
                unsigned const h       = (uint8_t)rect[6] << 8 | (uint8_t)rect[7];
                std::string update     = std::string("\0\0", 2) + u16(1) + rect + u32(0);
                std::string const pixel{(char)colour, (char)(colour >> 8), (char)(colour >> 16), 0};
                update.reserve(update.size() + (size_t)w * h * 4);
                for (size_t i = 0; i < (size_t)w * h; i++) update += pixel;
                if (!send_update(update, incremental)) return;
                break;
            }
            default: /* key, pointer, cut text: a viewer sends none */
                return;
            }
        }
    }

    void serve(uint32_t colour) const
    {
        serve(colour, [this](std::string const &u, bool) { return send(u); });
    }

    /* wait until the client goes or the server ends */
    void hold() const
    {
        pollfd p{_fd, POLLIN, 0};
        while (poll(&p, 1, -1) < 0) {}
    }
};

class Hostile_rfb_server
{
public:
    using Behaviour = std::function<void(Rfb_peer const &, unsigned connection)>;

private:
    Behaviour const _behaviour;
    int _listen    = -1;
    unsigned _port = 0;
    std::mutex _mutex{};
    std::vector<int> _fds{};
    std::vector<std::thread> _threads{};
    std::atomic<unsigned> _accepted{0};
    std::thread _acceptor{};

    void _accept()
    {
        for (;;) {
            int const fd = accept4(_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            std::lock_guard<std::mutex> guard(_mutex);
            unsigned const n = _accepted++;
            _fds.push_back(fd);
            _threads.emplace_back([this, fd, n] { _behaviour(Rfb_peer(fd), n); });
        }
    }

public:
    explicit Hostile_rfb_server(Behaviour behaviour) : _behaviour(std::move(behaviour))
    {
        for (int attempt = 0; attempt < 5 && _port == 0; attempt++) {
            unsigned const port = free_port();
            _listen             = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family      = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr.sin_port        = htons((uint16_t)port);
            if (bind(_listen, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 &&
                listen(_listen, 64) == 0) {
                _port = port;
            } else {
                close(_listen);
                _listen = -1;
            }
        }
        if (_listen >= 0) _acceptor = std::thread([this] { _accept(); });
    }

    ~Hostile_rfb_server()
    {
        if (_listen >= 0) shutdown(_listen, SHUT_RDWR);
        if (_acceptor.joinable()) _acceptor.join();
        {
            std::lock_guard<std::mutex> guard(_mutex);
            for (int fd : _fds) shutdown(fd, SHUT_RDWR);
        }
        for (std::thread &t : _threads) t.join();
        for (int fd : _fds) close(fd);
        if (_listen >= 0) close(_listen);
    }

    Hostile_rfb_server(Hostile_rfb_server const &)            = delete;
    Hostile_rfb_server &operator=(Hostile_rfb_server const &) = delete;

    bool listening() const { return _port != 0; }
    unsigned accepted() const { return _accepted; }
    std::string address() const { return "127.0.0.1::" + std::to_string(_port); }
    std::string source() const { return "vnc:" + address(); }
};

} /* namespace Test */
