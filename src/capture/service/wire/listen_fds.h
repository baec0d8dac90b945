// SPDX-License-Identifier: Apache-2.0
/*
 * A listening socket handed over by a service manager (systemd's socket
 * activation, the sd_listen_fds protocol).
 *
 * The manager binds the socket itself and starts the service with the
 * socket as file descriptor 3, LISTEN_PID set to the service's pid and
 * LISTEN_FDS to the number of descriptors passed from 3 on. Variables
 * meant for another process (another LISTEN_PID) pass nothing.
 */
#pragma once

#include <string>

namespace Capture::Service {

/* the first descriptor a service manager passes */
constexpr int LISTEN_FDS_START = 3;

/*
 * How many descriptors the manager passed to this process: 0 when none (or
 * the variables are for another process or malformed). Reads the
 * environment only.
 */
int passed_listen_fds();

/*
 * Take the descriptors over: marks them close-on-exec and removes
 * LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES from the environment, so that
 * no child takes them for its own. Returns passed_listen_fds() as it was.
 */
int take_listen_fds();

/* "" if `fd` is a listening SOCK_SEQPACKET UNIX socket, else what it is not */
std::string check_listening_seqpacket(int fd);

} /* namespace Capture::Service */
