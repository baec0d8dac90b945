// SPDX-License-Identifier: Apache-2.0
#include "platform/fd_packet.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <utility>

namespace Tarnic {

bool send_packet(int sock, void const *data, size_t len, int const *fds, size_t num_fds)
{
    if (num_fds > MAX_PACKET_FDS) return false;
    iovec iov{const_cast<void *>(data), len};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * MAX_PACKET_FDS)]{};
    msghdr msg{};
    msg.msg_iov    = &iov;
    msg.msg_iovlen = 1;
    if (num_fds) {
        msg.msg_control    = control;
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * num_fds);
        cmsghdr *c         = CMSG_FIRSTHDR(&msg);
        c->cmsg_level      = SOL_SOCKET;
        c->cmsg_type       = SCM_RIGHTS;
        c->cmsg_len        = CMSG_LEN(sizeof(int) * num_fds);
        memcpy(CMSG_DATA(c), fds, sizeof(int) * num_fds);
    }
    for (;;) {
        ssize_t const n = sendmsg(sock, &msg, MSG_NOSIGNAL);
        if (n >= 0) return (size_t)n == len;
        if (errno != EINTR) return false;
    }
}

int receive_packet(int sock, void *data, size_t len, Tarnic::Unique_fd *fds, size_t max_fds)
{
    iovec iov{data, len};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * MAX_PACKET_FDS)]{};
    msghdr msg{};
    msg.msg_iov        = &iov;
    msg.msg_iovlen     = 1;
    msg.msg_control    = control;
    msg.msg_controllen = sizeof(control);
    ssize_t n          = 0;
    do n = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC | MSG_TRUNC);
    while (n < 0 && errno == EINTR);
    if (n < 0) return -1;

    /* every descriptor that came is owned here first, so that a bad packet closes them */
    Tarnic::Unique_fd got[MAX_PACKET_FDS];
    size_t num  = 0;
    bool excess = (msg.msg_flags & MSG_CTRUNC) != 0;
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        size_t const k = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < k; i++) {
            int fd = -1;
            memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
            if (num < MAX_PACKET_FDS)
                got[num++] = Tarnic::Unique_fd(fd);
            else {
                Tarnic::Unique_fd drop(fd);
                excess = true;
            }
        }
    }
    if (n == 0 && num == 0) return 0;
    if ((size_t)n != len || excess || num > max_fds) {
        errno = EPROTO;
        return -1;
    }
    for (size_t i = 0; i < num; i++) fds[i] = std::move(got[i]);
    return 1;
}

} /* namespace Tarnic */
