// SPDX-License-Identifier: Apache-2.0
/*
 * A TCP connection to a VNC server, made by the service for the session
 * (its Landlock rules allow the server's port), so that what reads the
 * server never needs to make a socket. Each address the resolver gives is
 * tried in turn, within CONNECT_BOUND for all of them; TCP_NODELAY, since
 * every update request waits for its answer.
 */
#pragma once

#include "capture/vnc/vnc_address.h"
#include "platform/unique_fd.h"

#include <chrono>

namespace Capture::Service {

constexpr std::chrono::milliseconds CONNECT_BOUND{5000};

/* the connected socket; throws Capture_error (Vnc_failure::UNREACHABLE) */
Tarnic::Unique_fd vnc_connect(Vnc_address const &address);

} /* namespace Capture::Service */
