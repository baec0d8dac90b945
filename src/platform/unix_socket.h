// SPDX-License-Identifier: Apache-2.0
/*
 * A client's end of a UNIX socket: connect_to() answers a socket of `type`
 * connected to `path` (close-on-exec, owned by the caller), or an empty
 * Unique_fd with errno telling why. A path too long for sockaddr_un is
 * ENAMETOOLONG. Thread-safe.
 */
#pragma once

#include "platform/exception.h"
#include "platform/unique_fd.h"

#include <string>
#include <sys/socket.h>

namespace Tarnic {

TARNIC_EXPORT Unique_fd connect_to(std::string const &path, int type = SOCK_SEQPACKET);

} /* namespace Tarnic */
