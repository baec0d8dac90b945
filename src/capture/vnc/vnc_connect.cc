// SPDX-License-Identifier: Apache-2.0
#include "capture/vnc/vnc_connect.h"

#include "capture/vnc/vnc_failure.h"

#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

namespace Capture::Service {

namespace {

/* a non-blocking connect finished within `ms`: the socket, or none */
Tarnic::Unique_fd connect_one(addrinfo const &a, int ms)
{
    Tarnic::Unique_fd fd(
        socket(a.ai_family, a.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a.ai_protocol));
    // An empty descriptor is the failure value throughout: the caller's loop takes it as "try the
    // next address".
    if (!fd) return fd;
    if (connect(fd.get(), a.ai_addr, a.ai_addrlen) != 0) {
        if (errno != EINPROGRESS) return Tarnic::Unique_fd();
        pollfd p{fd.get(), POLLOUT, 0};
        int n = 0;
        do n = poll(&p, 1, ms);
        while (n < 0 && errno == EINTR);
        int error     = 0;
        socklen_t len = sizeof(error);
        // Writability only says that the attempt has ended: a refused connection polls ready too,
        // with ECONNREFUSED in SO_ERROR. n == 0 means that the time ran out.
        bool const made =
            n > 0 && getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
        if (!made) return Tarnic::Unique_fd();
    }
    /* blocking again, as libvncclient reads it */
    fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    int const on = 1;
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    return fd;
}

} /* anonymous namespace */

Tarnic::Unique_fd vnc_connect(Vnc_address const &address)
{
    using Clock         = std::chrono::steady_clock;
    // Taken before the name lookup, so a lookup of 2000 ms leaves 3000 ms for connecting, and an
    // address that uses 1000 ms of that leaves 2000 ms for the next.
    auto const deadline = Clock::now() + CONNECT_BOUND;

    addrinfo hints{};
    hints.ai_family        = AF_UNSPEC;
    hints.ai_socktype      = SOCK_STREAM;
    hints.ai_flags         = AI_ADDRCONFIG;
    addrinfo *found        = nullptr;
    std::string const port = std::to_string(address.port);
    if (getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found) != 0 || !found)
        vnc_fail(Vnc_failure::UNREACHABLE, address.text());

    Tarnic::Unique_fd fd;
    for (addrinfo const *a = found; a && !fd; a = a->ai_next) {
        auto const left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // The cast truncates, so less than 1 ms counts as none. A negative value must not get
        // through: poll would take it as no timeout.
        if (left.count() <= 0) break;
        fd = connect_one(*a, (int)left.count());
    }
    // The loop's `a` points into this list, so it is freed only now, yet before vnc_fail, whose
    // throw would leak it.
    freeaddrinfo(found);
    if (!fd) vnc_fail(Vnc_failure::UNREACHABLE, address.text());
    return fd;
}

} /* namespace Capture::Service */
