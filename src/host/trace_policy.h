// SPDX-License-Identifier: Apache-2.0
/*
 * --trace: the host's policy for Tarnic::Trace::Text_tracing.
 *
 * It writes one line per remote call of the capture sessions: the call
 * with its function, the size of its message and its arguments, and the
 * return with the size of the reply, its capabilities and the result. The
 * messages are decoded with the session's own definitions
 * (plugin/capture_session.h). A call that fails has no return line. With
 * Text_tracing's stderr sink, lines look like
 *
 *   trace: call buffer: 40 bytes, 0 caps (640x480)
 *   trace: returned buffer: 4 bytes, 0 caps, result 1 (the service asks for more RAM: an
 *          upgrade follows)
 *
 * Stateless: one policy may serve any number of loggers.
 */
#pragma once

#include "platform/trace.h"

namespace Host {

struct Trace_policy : Tarnic::Trace::Policy_module
{
    enum : unsigned long { MAX_EVENT_SIZE = 256 };

    unsigned long max_event_size() const override { return MAX_EVENT_SIZE; }
    unsigned long rpc_call(char *dst, char const *name, Tarnic::Msgbuf_base const &msg) override;
    unsigned long rpc_returned(char *dst, char const *name,
                               Tarnic::Msgbuf_base const &msg) override;
};

} /* namespace Host */
