// SPDX-License-Identifier: Apache-2.0
/*
 * libFuzzer target for what a Wayland compositor sends: the input is a
 * script of the compositor's side of a connection, in segments (a 16-bit
 * little-endian length, then that many bytes of wire events: registry
 * globals, wl_output descriptions, screencopy offers, flags, damage, ready
 * or failed). A thread of the target accepts the wayland source's
 * connections on a socket of its own and answers each one with the
 * script from its start, one segment per message of the client's (or
 * after a few milliseconds of silence); the stream ends after the last.
 * The source is made from the script, then a target of it captures
 * twice into a real memfd. A crash, a sanitizer report, a stall or a RAM
 * budget not given back is a finding; failures of the source are expected.
 */

#include "capture/vocabulary/ram_budget.h"
#include "capture/wayland/wayland_source.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <poll.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Capture::Service;

namespace {

enum : unsigned { W = 64, H = 48, CAPTURES = 2 };
enum : unsigned { MAX_SEGMENTS = 8, SILENCE_MS = 3, HANGUP_MS = 1000 };
enum : uint64_t { BUDGET = 64ULL << 20 };

void check(bool condition)
{
    if (!condition) __builtin_trap();
}

struct Segment
{
    uint8_t const *data;
    size_t size;
};

std::vector<Segment> segments_of(uint8_t const *data, size_t size)
{
    std::vector<Segment> segments;
    while (size >= 2 && segments.size() < MAX_SEGMENTS) {
        size_t const n = std::min<size_t>(data[0] | (size_t)data[1] << 8, size - 2);
        segments.push_back(Segment{data + 2, n});
        data += 2 + n;
        size -= 2 + n;
    }
    return segments;
}

/* wait up to `ms` for the client to say something; false once it hung up */
bool heard(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return true;
    char scratch[4096];
    return read(fd, scratch, sizeof(scratch)) > 0; /* descriptors passed are dropped */
}

void answer(int fd, std::vector<Segment> const &script)
{
    for (Segment const &s : script) {
        if (!heard(fd, SILENCE_MS)) return;
        if (s.size && send(fd, s.data, s.size, MSG_NOSIGNAL) != (ssize_t)s.size) return;
    }
    shutdown(fd, SHUT_WR);
    for (int waited = 0; waited < (int)HANGUP_MS; waited += 10)
        if (!heard(fd, 10)) return;
}

char socket_dir[] = "/tmp/tarnic-wayland-fuzz-XXXXXX";
std::string socket_path{};

void remove_socket()
{
    unlink(socket_path.c_str());
    rmdir(socket_dir);
}

/* a listening socket in a private directory, for the whole run */
std::string listen_socket(int &listener)
{
    check(mkdtemp(socket_dir) != nullptr);
    std::string const path = socket_path = std::string(socket_dir) + "/wayland-0";
    atexit(remove_socket);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    check(path.size() < sizeof(address.sun_path));
    path.copy(address.sun_path, path.size());
    listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    check(listener >= 0 && bind(listener, (sockaddr const *)&address, sizeof(address)) == 0 &&
          listen(listener, 4) == 0);
    return path;
}

} /* anonymous namespace */

extern "C" int LLVMFuzzerTestOneInput(uint8_t const *data, size_t size)
{
    static int listener               = -1;
    static std::string const path     = listen_socket(listener);
    std::vector<Segment> const script = segments_of(data, size);

    std::atomic<bool> stop{false};
    std::thread compositor([&] {
        while (!stop) {
            pollfd p{listener, POLLIN, 0};
            if (poll(&p, 1, 1) <= 0) continue;
            int const fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            answer(fd, script);
            close(fd);
        }
    });

    Ram_budget budget(BUDGET);
    {
        unsigned long const bytes = (unsigned long)W * H * 4;
        int const fd              = memfd_create("tarnic-wayland-fuzz", MFD_CLOEXEC);
        check(fd >= 0 && ftruncate(fd, (off_t)bytes) == 0);
        void *const base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        check(base != MAP_FAILED);
        Pixels const buffer{static_cast<uint32_t *>(base), fd, bytes, W, H, &budget};
        try {
            Wayland_source source(path);
            std::unique_ptr<Source::Target> target = source.target(buffer, View_spec{});
            for (unsigned i = 0; i < CAPTURES; i++)
                target->capture(Capture::Protocol::Position{-3 * (int32_t)i, 0});
        } catch (Source_error const &) {
        } catch (Capture_error const &) {}
        munmap(base, bytes);
        close(fd);
    }
    stop = true;
    compositor.join();
    check(budget.used() == 0);
    return 0;
}
