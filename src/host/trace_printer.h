/*
 * --trace: every remote call of the capture sessions, on stderr.
 *
 * While a Trace_printer exists, the constructing thread (the one that drives
 * the VFS) has a trace logger whose policy writes one line per event: the
 * call with its function, the size of its message and its arguments, and
 * the return with the size of the reply, its capabilities and the result.
 * A call that fails has no return line. Lines look like
 *
 *   trace: call buffer: 40 bytes, 0 caps (640x480)
 *   trace: returned buffer: 44 bytes, 0 caps, result 1 (the service lacks RAM)
 *
 * Must be destroyed on the thread that made it.
 */
#pragma once

#include "platform/trace.h"

namespace Host {

class Trace_printer : Tarnic::Noncopyable
{
private:
    struct Policy : Tarnic::Trace::Policy_module
    {
        enum : unsigned long { MAX_EVENT_SIZE = 256 };

        unsigned long max_event_size() const override { return MAX_EVENT_SIZE; }
        unsigned long rpc_call(char *dst, char const *name,
                               Tarnic::Msgbuf_base const &msg) override;
        unsigned long rpc_returned(char *dst, char const *name,
                                   Tarnic::Msgbuf_base const &msg) override;
    };

    struct Sink : Tarnic::Trace::Sink
    {
        void record(char const *data, unsigned long length) override;
    };

    enum : unsigned long { BUFFER_SIZE = 8 * 1024 };

    char _memory[BUFFER_SIZE];
    Policy _policy{};
    Sink _sink{};
    Tarnic::Trace::Partitioned_buffer _buffer;
    Tarnic::Trace::Logger _logger;
    Tarnic::Trace::Logger *const _previous;

public:
    Trace_printer();
    ~Trace_printer();
};

} /* namespace Host */
