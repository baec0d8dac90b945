// SPDX-License-Identifier: Apache-2.0
/*
 * Helpers of the capture-service tests: the real tarnic-capture process and
 * a raw protocol client.
 *
 * Service_process is support/capture_process.h's service, which fails the
 * test when it does not come up or does not end cleanly.
 *
 * Raw_client speaks the wire protocol of capture/vocabulary/protocol.h by hand, so
 * that tests can send exactly the bytes they want, good or bad.
 */
#pragma once

#include "capture/service/wire/connector.h"
#include "capture/vocabulary/protocol.h"
#include "platform/unix_socket.h"

#include "platform/socket_channel.h"

#include "support/capture_process.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <signal.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Test {

namespace Protocol = Capture::Protocol;
using Tarnic::Channel;
using Tarnic::Channel_io;
using Tarnic::Channel_packet;
using Tarnic::connect_to;

/* the tests' tarnic-capture: a test fails when it does not come up or does not end cleanly */
class Service_process : public ::Test::Capture_process
{
public:
    explicit Service_process(std::vector<std::string> const &options   = {},
                             std::vector<std::string> const &extra_env = {})
        : Capture_process(options, extra_env)
    {
        if (!error().empty()) ADD_FAILURE() << error();
    }

    /* the service must stop cleanly, without a sanitizer's complaint */
    ~Service_process()
    {
        if (std::string const why = stop(); !why.empty()) ADD_FAILURE() << why;
    }
};

/* what the client of the capture session donates, and its buffer request */
/* the value of a "Name:\tvalue" line of /proc/PID/[task/TID/]status */
inline std::string status_field(std::string const &status_file, std::string const &name)
{
    std::string const text = read_file(status_file);
    size_t const at        = text.find("\n" + name + ":\t");
    if (at == std::string::npos) return "";
    size_t const start = at + name.size() + 3;
    return text.substr(start, text.find('\n', start) - start);
}

inline std::string client_args(std::string const &label)
{
    return "label=\"" + label + "\", ram_quota=36K, cap_quota=3, ";
}

inline Protocol::Buffer_attr buffer_attr(unsigned w, unsigned h)
{
    return Protocol::Buffer_attr{{w, h}, 0, 0, {w, h}};
}

class Raw_client
{
private:
    int _fd;
    unsigned _seq = 0;

public:
    struct Answer
    {
        Channel_io::Receive_result result;
        unsigned kind;
        unsigned seq;
        std::string payload;
        int fd; /* the first descriptor that came along, owned by the caller, or -1 */
    };

    explicit Raw_client(int fd) : _fd(fd) {}
    explicit Raw_client(std::string const &socket_path) : _fd(connect_to(socket_path).release()) {}
    ~Raw_client()
    {
        if (_fd >= 0) close(_fd);
    }

    Raw_client(Raw_client const &)            = delete;
    Raw_client &operator=(Raw_client const &) = delete;

    bool connected() const { return _fd >= 0; }
    int fd() const { return _fd; }
    unsigned last_seq() const { return _seq; }

    /* any bytes as one packet */
    bool send_raw(void const *bytes, size_t size)
    {
        return ::send(_fd, bytes, size, MSG_NOSIGNAL) == (ssize_t)size;
    }

    bool send(unsigned kind, void const *payload, size_t size, int const *fds = nullptr,
              unsigned num_fds = 0)
    {
        return Channel_io::send(_fd, kind, ++_seq, payload, size, fds, num_fds, 5000);
    }

    bool send(unsigned kind, std::string const &payload = "")
    {
        return send(kind, payload.data(), payload.size());
    }

    Answer receive(int timeout_ms = 10000)
    {
        Channel_packet p;
        Answer a{Channel_io::receive(_fd, p, timeout_ms), 0, 0, {}, -1};
        a.kind = p.header.kind;
        a.seq  = p.header.seq;
        if (a.result == Channel_io::Receive_result::OK) {
            a.payload.assign(p.payload, p.header.size);
            if (p.num_fds()) a.fd = p.take_fd(0);
        }
        return a;
    }

    Answer exchange(unsigned kind, std::string const &payload = "")
    {
        if (!send(kind, payload)) return Answer{Channel_io::Receive_result::FAILED, 0, 0, {}, -1};
        return receive();
    }

    /* true when the service accepted the session */
    bool open_session(std::string const &args)
    {
        return exchange(Protocol::SESSION_REQUEST, args).kind == Protocol::SESSION_ACCEPTED;
    }

    bool upgrade(std::string const &text)
    {
        return exchange(Protocol::UPGRADE, text).kind == Protocol::UPGRADED;
    }

    template <typename... ARGS>
    Answer call(uint64_t function, ARGS const &...args)
    {
        std::string payload(reinterpret_cast<char const *>(&function), sizeof(function));
        (payload.append(reinterpret_cast<char const *>(&args), sizeof(args)), ...);
        return exchange(Protocol::CALL, payload);
    }

    /* the buffer result, or -1 when the answer is no REPLY */
    long buffer(unsigned w, unsigned h)
    {
        Answer const a = call(Protocol::Rpc_buffer::NUMBER, buffer_attr(w, h));
        if (a.kind != Protocol::REPLY || a.payload.size() != 12) return -1;
        uint32_t v = 0;
        memcpy(&v, a.payload.data() + 8, 4);
        return v;
    }

    /* the client's upgrade loop: donate w*h*4, then ask, upgrading 8K / 2 caps as told */
    std::vector<long> buffer_with_upgrades(unsigned w, unsigned h)
    {
        std::vector<long> results;
        upgrade("ram_quota=" + std::to_string((unsigned long long)w * h * 4) + ", cap_quota=0");
        for (int i = 0; i < 8; i++) {
            long const r = buffer(w, h);
            results.push_back(r);
            if (r == 1)
                upgrade("ram_quota=8K, cap_quota=0");
            else if (r == 2)
                upgrade("ram_quota=0, cap_quota=2");
            else
                break;
        }
        return results;
    }

    /* the buffer's memfd, -1 if none came */
    int dataspace()
    {
        Answer const a = call(Protocol::Rpc_dataspace::NUMBER);
        return a.kind == Protocol::REPLY ? a.fd : (a.fd >= 0 ? (close(a.fd), -1) : -1);
    }

    std::optional<Protocol::Affected_rects> capture_at(int x, int y)
    {
        Answer const a = call(Protocol::Rpc_capture_at::NUMBER, Protocol::Position{x, y});
        if (a.kind != Protocol::REPLY || a.payload.size() != 8 + 48) return std::nullopt;
        Protocol::Affected_rects r{};
        memcpy(&r, a.payload.data() + 8, sizeof(r));
        return r;
    }
};

/* the ERROR reason of an answer (the text after it aside), or 0 when it is no ERROR */
inline uint32_t error_reason(Raw_client::Answer const &a)
{
    if (a.kind != Protocol::ERROR || a.payload.size() < 4) return 0;
    uint32_t v = 0;
    memcpy(&v, a.payload.data(), 4);
    return v;
}

/* the reason of a SESSION_REFUSED answer and the service's words after it; {0, ""} for another */
inline std::pair<uint32_t, std::string> refusal_and_words(Raw_client::Answer const &a)
{
    if (a.kind != Protocol::SESSION_REFUSED || a.payload.size() < 4) return {0, ""};
    uint32_t reason = 0;
    memcpy(&reason, a.payload.data(), 4);
    return {reason, a.payload.substr(4)};
}

/* a shared mapping of a received memfd */
class Mapping
{
private:
    void *_start = nullptr;
    size_t _size = 0;

public:
    Mapping(int fd, size_t size)
    {
        struct stat st
        {};
        if (fd < 0 || fstat(fd, &st) != 0 || (size_t)st.st_size < size) return;
        _size  = (size_t)st.st_size;
        _start = mmap(nullptr, _size, PROT_READ, MAP_SHARED, fd, 0);
        if (_start == MAP_FAILED) _start = nullptr;
    }
    ~Mapping()
    {
        if (_start) munmap(_start, _size);
    }
    Mapping(Mapping const &)            = delete;
    Mapping &operator=(Mapping const &) = delete;

    uint32_t const *pixels() const { return static_cast<uint32_t const *>(_start); }
    size_t size() const { return _size; }
};

/* the first pixel where two images differ, as text, or empty */
inline std::string first_difference(uint32_t const *got, uint32_t const *expected, unsigned w,
                                    unsigned h)
{
    for (unsigned y = 0; y < h; y++)
        for (unsigned x = 0; x < w; x++) {
            uint32_t const g = got[(size_t)y * w + x], e = expected[(size_t)y * w + x];
            if (g != e) {
                char buf[128];
                snprintf(buf, sizeof(buf), "pixel (%u, %u): got %08x, expected %08x", x, y, g, e);
                return buf;
            }
        }
    return {};
}

} /* namespace Test */
