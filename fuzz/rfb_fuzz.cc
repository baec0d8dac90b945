// SPDX-License-Identifier: Apache-2.0
/*
 * libFuzzer target for what a VNC server sends: the input is the server's
 * whole side of one connection (version, security, VNC authentication's
 * challenge and result, ServerInit, then messages: updates in Raw,
 * CopyRect and ZRLE, the pseudo-encodings libvncclient asks for, colour
 * maps, bells, cut text), written into a socketpair whose other end a vnc
 * target takes over. The target then captures a few times; the stream's
 * end comes right after the input. A crash, a sanitizer report, a stall or
 * a RAM budget not given back is a finding; failures of the session are
 * expected.
 */

#include "capture/vnc/vnc_source.h"
#include "capture/vocabulary/ram_budget.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace Capture::Service;

namespace {

enum : unsigned { W = 64, H = 48, CAPTURES = 3 };
enum : uint64_t { BUDGET = 64ULL << 20 };

void check(bool condition)
{
    if (!condition) __builtin_trap();
}

} /* anonymous namespace */

extern "C" int LLVMFuzzerTestOneInput(uint8_t const *data, size_t size)
{
    /* VNC authentication has a password to answer with */
    static bool const started = [] { return setenv("TARNIC_VNC_PASSWORD", "fuzz", 1) == 0; }();
    static Vnc_source source("127.0.0.1::5900", "");
    check(started);

    int fds[2];
    check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
    int const room = (int)size + 65536;
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof(room));
    setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &room, sizeof(room));
    for (size_t done = 0; done < size;) {
        ssize_t const n = send(fds[1], data + done, size - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) break; /* what did not fit is cut off */
        done += (size_t)n;
    }
    shutdown(fds[1], SHUT_WR);

    Ram_budget budget(BUDGET);
    {
        std::vector<uint32_t> pixels((size_t)W * H);
        Pixels const buffer{pixels.data(), -1, pixels.size() * 4, W, H, &budget};
        try {
            std::unique_ptr<Source::Target> target = source.target_on(fds[0], buffer, View_spec{});
            for (unsigned i = 0; i < CAPTURES; i++)
                target->capture(
                    Capture::Protocol::Position{(int32_t)(i * 20) - 10, (int32_t)(i * 7)});
        } catch (Capture_error const &) {}
    }
    check(budget.used() == 0);
    close(fds[1]);
    return 0;
}
