// SPDX-License-Identifier: Apache-2.0
/*
 * A loopback TCP port that nothing listens on right now, for a server that
 * takes its port on the command line; 0 when none could be had. Another
 * program may take the port before the server binds it, so a caller retries
 * a start that fails.
 *
 * Header-only, so that programs outside the test support library (the
 * benchmarks) use it too.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Test {

inline unsigned free_port()
{
    int const fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family      = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len        = sizeof(addr);
    bool const ok        = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 &&
                    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0;
    close(fd);
    return ok ? ntohs(addr.sin_port) : 0;
}

} /* namespace Test */
