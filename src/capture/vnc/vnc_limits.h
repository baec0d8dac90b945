// SPDX-License-Identifier: Apache-2.0
/*
 * The bounds of time a VNC server gets, shared by the handshake, the
 * target and the messages that name them.
 *
 * HANDSHAKE_BOUND: from the connection to the end of ServerInit, however
 * the server spreads its bytes; a healthy server takes a few milliseconds,
 * a distant one a few round trips.
 *
 * ANSWER_LIMIT: the most a capture, or the first screen after the
 * handshake, waits for a message that has begun to arrive. A message cut
 * short cannot be resumed, so a server slower than that fails its session.
 * The whole first screen of 8192x8192 in the compressed encoding, or a
 * 1920x1080 raw update over 100 Mbit/s, takes well under it.
 *
 * SETTLE_BOUND: after the handshake, how long the first whole screen may
 * take to come.
 *
 * READER_GRACE: how much longer than these bounds the service waits for
 * the process that reads a server for it (capture/vnc/vnc_child.h) before
 * it ends that process: its deadlines' watch looks every 50 ms, and a
 * loaded machine schedules it late.
 */
#pragma once

#include <chrono>

namespace Capture::Service {

constexpr std::chrono::milliseconds HANDSHAKE_BOUND{5000};
constexpr std::chrono::milliseconds ANSWER_LIMIT{1000};
constexpr std::chrono::milliseconds SETTLE_BOUND{1000};
constexpr std::chrono::milliseconds READER_GRACE{1000};

} /* namespace Capture::Service */
