// SPDX-License-Identifier: Apache-2.0
/*
 * Helpers of the capture-service tests: the real tarnic-capture process and
 * a raw protocol client.
 *
 * Service_process starts the service on a socket in a fresh private
 * directory, with its stderr going to a file that log() reads, and waits
 * until the socket accepts connections. Its destructor stops the process
 * (SIGTERM, then SIGKILL) and removes the directory.
 *
 * Raw_client speaks the wire protocol of capture/service/protocol.h by hand, so
 * that tests can send exactly the bytes they want, good or bad.
 */
#pragma once

#include "capture/service/connector.h"
#include "capture/service/protocol.h"

#include "platform/socket_channel.h"

#include "support/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace Capture_test {

namespace Protocol = Capture::Protocol;
using Capture::Service::connect_to;
using Tarnic::Channel;
using Tarnic::Channel_io;
using Tarnic::Channel_packet;
using Test::eventually;
using Test::read_file;
using Test::Temp_dir;

inline pid_t spawn(std::vector<std::string> const &args, std::string const &stderr_path,
                   std::vector<std::string> const &extra_env = {})
{
    std::vector<char *> argv;
    for (auto const &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    /* the extra variables replace those of the same name */
    auto replaced = [&](std::string_view e) {
        for (auto const &x : extra_env)
            if (e.substr(0, e.find('=') + 1) == std::string_view(x).substr(0, x.find('=') + 1))
                return true;
        return false;
    };
    std::vector<std::string> env_strings;
    for (char **e = environ; *e; e++)
        if (!replaced(*e)) env_strings.emplace_back(*e);
    for (auto const &e : extra_env) env_strings.push_back(e);
    std::vector<char *> envp;
    for (auto &e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    /* nothing the test program inherited: a service that outlives it holds no pipe of the runner */
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    pid_t pid       = -1;
    int const error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return error ? -1 : pid;
}

/* the exit status of a process that ends by itself, or -1 */
inline int wait_exit(pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string service_binary() { return std::string(TARNIC_BIN_DIR) + "/tarnic-capture"; }

class Service_process
{
private:
    Temp_dir _dir{};
    std::string _socket = _dir.path() + "/run/capture.sock";
    std::string _stderr = _dir.path() + "/stderr";
    pid_t _pid          = -1;

public:
    /* start with these options after --socket; ADD_FAILURE when it does not come up */
    explicit Service_process(std::vector<std::string> const &options   = {},
                             std::vector<std::string> const &extra_env = {})
    {
        std::vector<std::string> args{service_binary(), "--socket", _socket};
        args.insert(args.end(), options.begin(), options.end());
        _pid = spawn(args, _stderr, extra_env);
        if (_pid < 0) {
            ADD_FAILURE() << "cannot start " << service_binary();
            return;
        }
        bool const up = eventually([&] {
            if (waitpid(_pid, nullptr, WNOHANG) == _pid) {
                _pid = -1;
                return true;
            }
            return connect_to(_socket).valid();
        });
        if (!up || _pid < 0) ADD_FAILURE() << "the service did not come up:\n" << log();
    }

    /* the service must stop cleanly, without a sanitizer's complaint */
    ~Service_process()
    {
        if (_pid >= 0) {
            kill(_pid, SIGTERM);
            int status = 0;
            if (!eventually([&] { return waitpid(_pid, &status, WNOHANG) == _pid; }, 10)) {
                kill(_pid, SIGKILL);
                waitpid(_pid, nullptr, 0);
                ADD_FAILURE() << "the service did not stop on SIGTERM:\n" << log();
            } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                ADD_FAILURE() << "the service ended with status " << status << ":\n" << log();
            }
        }
        std::string const text = log();
        if (text.find("Sanitizer") != std::string::npos ||
            text.find("runtime error:") != std::string::npos)
            ADD_FAILURE() << "the service's log shows a sanitizer report:\n" << text;
    }

    Service_process(Service_process const &)            = delete;
    Service_process &operator=(Service_process const &) = delete;

    std::string const &socket_path() const { return _socket; }
    std::string const &dir() const { return _dir.path(); }
    pid_t pid() const { return _pid; }

    std::string log() const { return read_file(_stderr); }

    /* wait until the log holds `text` */
    bool log_shows(std::string const &text) const
    {
        return eventually([&] { return log().find(text) != std::string::npos; });
    }

    /* SIGKILL; the process is gone when this returns */
    void kill_hard()
    {
        if (_pid < 0) return;
        kill(_pid, SIGKILL);
        waitpid(_pid, nullptr, 0);
        _pid = -1;
    }

    /* SIGTERM and the exit status */
    int terminate()
    {
        if (_pid < 0) return -1;
        kill(_pid, SIGTERM);
        int const status = wait_exit(_pid);
        _pid             = -1;
        return status;
    }

    /* SIGSTOP; all its threads are stopped when this returns */
    void pause_process()
    {
        if (_pid < 0) return;
        kill(_pid, SIGSTOP);
        int status = 0;
        waitpid(_pid, &status, WUNTRACED);
    }
};

/* what the client of the capture session donates, and its buffer request */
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

} /* namespace Capture_test */
