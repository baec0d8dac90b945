// SPDX-License-Identifier: Apache-2.0
/*
 * Helpers of the attack suite: what a process holds (descriptors, threads,
 * shared memory), and a hostile capture service.
 *
 * Hostile_service listens on a socket in a fresh private directory and
 * serves one connection after another on a thread of its own, as a
 * tarnic-capture process would, except for its buffer: SHRINKING, a memfd
 * without seals, which it shrinks to nothing before it answers the first
 * capture (a client that mapped it unchecked would die of SIGBUS on its next
 * read); or SMALL, a properly sealed memfd of 4096 bytes, whatever the area
 * asked for (a client that took it would deliver a fraction of each frame).
 */
#pragma once

#include "fixture.h"

#include <atomic>
#include <dirent.h>
#include <poll.h>
#include <sys/un.h>

namespace Test {

/* AddressSanitizer runs the code several times slower and keeps freed memory a while */
#if defined(__SANITIZE_ADDRESS__)
constexpr bool address_sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool address_sanitized = true;
#else
constexpr bool address_sanitized = false;
#endif
#else
constexpr bool address_sanitized = false;
#endif

/* entries of a /proc directory, "." and ".." not counted */
inline unsigned count_entries(std::string const &dir)
{
    DIR *d = opendir(dir.c_str());
    if (!d) return 0;
    unsigned n = 0;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') n++;
    closedir(d);
    return n;
}

inline unsigned open_fds(pid_t pid)
{
    return count_entries("/proc/" + std::to_string(pid) + "/fd");
}

inline unsigned thread_count(pid_t pid)
{
    return count_entries("/proc/" + std::to_string(pid) + "/task");
}

/* a "Name:   N kB" field of a /proc file, in bytes; 0 when missing */
inline unsigned long long proc_kib_field(std::string const &file, std::string const &name)
{
    std::string const text = read_file(file);
    size_t const at        = text.find("\n" + name + ":");
    if (at == std::string::npos) return 0;
    return std::strtoull(text.c_str() + at + name.size() + 2, nullptr, 10) * 1024;
}

/* the resident memory of a service process, in bytes */
inline unsigned long long service_rss(Service_process const &service)
{
    return proc_kib_field("/proc/" + std::to_string(service.pid()) + "/status", "VmRSS");
}

/* the system's shared memory in use (memfds included), in bytes */
inline unsigned long long system_shmem() { return proc_kib_field("/proc/meminfo", "Shmem"); }

class Hostile_service
{
public:
    enum class Buffer { SHRINKING, SMALL };

private:
    Buffer const _buffer;
    Temp_dir _dir{};
    std::string const _socket = _dir.path() + "/capture.sock";
    int _listen               = -1;
    int _stop[2]{-1, -1};
    std::thread _thread{};
    std::atomic<unsigned> _shrunk{0};

    static void _reply(int fd, unsigned seq, void const *data, size_t size, int memfd = -1)
    {
        char payload[64]{};
        if (size) memcpy(payload + 8, data, size); /* result code 0 in front */
        Channel_io::send(fd, Protocol::REPLY, seq, payload, 8 + size, memfd >= 0 ? &memfd : nullptr,
                         memfd >= 0 ? 1 : 0, 5000);
    }

    void _serve(int fd)
    {
        int memfd = -1;
        for (Channel_packet p;
             Channel_io::receive(fd, p, 5000) == Channel_io::Receive_result::OK;) {
            unsigned const seq = p.header.seq;
            uint64_t function  = 0;
            if (p.header.size >= 8) memcpy(&function, p.payload, 8);

            if (p.header.kind == Protocol::SESSION_REQUEST)
                Channel_io::send(fd, Protocol::SESSION_ACCEPTED, seq, nullptr, 0, nullptr, 0, 5000);
            else if (p.header.kind == Protocol::UPGRADE)
                Channel_io::send(fd, Protocol::UPGRADED, seq, nullptr, 0, nullptr, 0, 5000);
            else if (p.header.kind == Protocol::CLOSE) {
                Channel_io::send(fd, Protocol::CLOSED, seq, nullptr, 0, nullptr, 0, 5000);
                break;
            } else if (function == Protocol::Rpc_buffer::NUMBER) {
                Protocol::Buffer_attr attr{};
                memcpy(&attr, p.payload + 8, sizeof(attr));
                if (memfd >= 0) close(memfd);
                if (_buffer == Buffer::SHRINKING) {
                    memfd = memfd_create("hostile", MFD_CLOEXEC);
                    [[maybe_unused]] int const r =
                        ftruncate(memfd, (off_t)attr.px.w * attr.px.h * 4);
                } else {
                    memfd = memfd_create("hostile", MFD_CLOEXEC | MFD_ALLOW_SEALING);
                    [[maybe_unused]] int const r = ftruncate(memfd, 4096);
                    fcntl(memfd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
                }
                uint32_t const ok = 0;
                _reply(fd, seq, &ok, sizeof(ok));
            } else if (function == Protocol::Rpc_dataspace::NUMBER) {
                _reply(fd, seq, nullptr, 0, memfd);
            } else if (function == Protocol::Rpc_capture_at::NUMBER) {
                if (_buffer == Buffer::SHRINKING && memfd >= 0 && ftruncate(memfd, 0) == 0)
                    _shrunk++;
                Protocol::Affected_rects const none{};
                _reply(fd, seq, &none, sizeof(none));
            }
        }
        if (memfd >= 0) close(memfd);
    }

public:
    explicit Hostile_service(Buffer buffer = Buffer::SHRINKING) : _buffer(buffer)
    {
        _listen = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", _socket.c_str());
        if (bind(_listen, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
            listen(_listen, 8) != 0 || pipe2(_stop, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "cannot listen at " << _socket;
            return;
        }
        _thread = std::thread([this] {
            for (;;) {
                pollfd fds[2] = {{_listen, POLLIN, 0}, {_stop[0], POLLIN, 0}};
                if (poll(fds, 2, 30000) <= 0 || fds[1].revents) return;
                int const fd = accept4(_listen, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) continue;
                _serve(fd);
                close(fd);
            }
        });
    }

    ~Hostile_service()
    {
        if (_stop[1] >= 0) [[maybe_unused]]
            ssize_t const n = write(_stop[1], "s", 1);
        if (_thread.joinable()) _thread.join();
        for (int fd : {_listen, _stop[0], _stop[1]})
            if (fd >= 0) close(fd);
    }

    Hostile_service(Hostile_service const &)            = delete;
    Hostile_service &operator=(Hostile_service const &) = delete;

    std::string const &socket_path() const { return _socket; }

    /* how many buffers it has shrunk under its clients */
    unsigned shrunk() const { return _shrunk; }
};

} /* namespace Test */
