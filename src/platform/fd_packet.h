// SPDX-License-Identifier: Apache-2.0
/*
 * One packet of a UNIX SOCK_SEQPACKET socket with descriptors attached
 * (SCM_RIGHTS), between the service and the processes it starts.
 *
 * send_packet() never raises SIGPIPE. receive_packet() takes a packet of
 * exactly `len` bytes with at most `max_fds` descriptors; anything else (a
 * shorter or longer packet, more descriptors, a peer that is gone) is a
 * failure, and descriptors that came with it are closed. Received
 * descriptors are close-on-exec.
 */
#pragma once

#include "platform/exception.h"
#include "platform/unique_fd.h"

#include <cstddef>

namespace Tarnic {

enum : size_t { MAX_PACKET_FDS = 2 };

/* false when the packet could not be sent whole */
TARNIC_EXPORT bool send_packet(int sock, void const *data, size_t len, int const *fds = nullptr,
                               size_t num_fds = 0);

/* 1 for a packet, 0 when the peer is gone, -1 (errno set, EPROTO for a bad packet) */
TARNIC_EXPORT int receive_packet(int sock, void *data, size_t len, Unique_fd *fds = nullptr,
                                 size_t max_fds = 0);

} /* namespace Tarnic */
