// SPDX-License-Identifier: Apache-2.0
/*
 * Socket activation: the few lines of the sd_listen_fds protocol.
 */
#include "capture/service/wire/listen_fds.h"

#include "util/number_text.h"

#include <cstdlib>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace Capture::Service;

// Turns two environment variables into a descriptor count, which take_listen_fds uses to mark that
// many descriptors before it clears the variables. The count has to be read before the clearing,
// so a second take finds nothing and returns 0. check_listening_seqpacket stands apart from the
// environment and asks the kernel what a given descriptor is.
int Capture::Service::passed_listen_fds()
{
    char const *const pid = getenv("LISTEN_PID");
    char const *const fds = getenv("LISTEN_FDS");
    if (!pid || !fds) return 0;

    std::optional<uint64_t> const for_pid = Tarnic::parse_decimal(pid);
    if (!for_pid || *for_pid != (uint64_t)getpid()) return 0;

    /* a count beyond any descriptor table is no count */
    std::optional<uint64_t> const count = Tarnic::parse_decimal(fds);
    if (!count || *count > 65536) return 0;
    return (int)*count;
}

int Capture::Service::take_listen_fds()
{
    int const count = passed_listen_fds();
    for (int fd = LISTEN_FDS_START; fd < LISTEN_FDS_START + count; fd++) {
        int const flags = fcntl(fd, F_GETFD);
        // F_GETFD fails on a number that is not open; it is skipped here but still counted in the
        // result.
        if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    return count;
}

std::string Capture::Service::check_listening_seqpacket(int fd)
{
    auto option = [fd](int name) {
        int value       = -1;
        socklen_t size  = sizeof(value);
        bool const read = getsockopt(fd, SOL_SOCKET, name, &value, &size) == 0;
        // -1 equals none of the values compared below, so a descriptor that is no socket at all is
        // reported as "no UNIX socket".
        return read ? value : -1;
    };
    if (option(SO_DOMAIN) != AF_UNIX) return "no UNIX socket";
    if (option(SO_TYPE) != SOCK_SEQPACKET) return "no SOCK_SEQPACKET socket";
    if (option(SO_ACCEPTCONN) != 1) return "not listening";
    return "";
}
