// SPDX-License-Identifier: Apache-2.0
#include "platform/trace.h"

#include "platform/output.h"

#include <cstdio>

using namespace Tarnic::Trace;

// Turns traced events into length-prefixed records and keeps one logger pointer per thread.
// Logging reserves room in the active partition, a policy formats text straight into it, and
// commit stores the length in front and hands the bytes to the sink, if one is set. Text_tracing
// ties these parts together and installs its logger for the constructing thread.
static thread_local Logger *logger_of_this_thread = nullptr;

Logger *Tarnic::Thread::_logger() { return logger_of_this_thread; }

Logger *Tarnic::Thread::_logger(Logger *logger)
{
    Logger *const previous = logger_of_this_thread;
    logger_of_this_thread  = logger;
    return previous;
}

Partitioned_buffer::Partitioned_buffer(char *memory, unsigned long size)
    : _part{{memory, size / 2, 0}, {memory + size / 2, size - size / 2, 0}}
{}

char *Partitioned_buffer::reserve(unsigned long length)
{
    // An uncommitted reservation is dropped here; its bytes are overwritten, as only commit
    // advances `used`.
    _open = false;

    /* too large for an empty partition */
    unsigned long const smaller = _part[0].size < _part[1].size ? _part[0].size : _part[1].size;
    // Testing against HEADER first keeps the subtraction from wrapping. The smaller partition sets
    // the limit, so a switch always finds enough room.
    if (smaller < HEADER || length > smaller - HEADER) return nullptr;

    /* no room left in the active partition: start the other one afresh */
    Partition *p = &_part[_active];
    // With an 8-byte HEADER, a 160-byte event needs 168 bytes: at 8030 of 8192 used, 162 remain
    // and the writer switches.
    if (HEADER + length > p->size - p->used) {
        _active = !_active;
        p       = &_part[_active];
        p->used = 0;
        _wraps++;
    }

    _reserved = length;
    _open     = true;
    return p->start + p->used + HEADER;
}

void Partitioned_buffer::commit(unsigned long length)
{
    if (!_open) return;
    if (length > _reserved) length = _reserved;
    _open = false;

    /* the policy wrote nothing: no record */
    if (!length) return;

    Partition &p     = _part[_active];
    char *const data = p.start + p.used + HEADER;
    // Records are packed without padding, so the length may be unaligned and is copied bytewise.
    // It holds the committed size, which readers use to find the next record.
    __builtin_memcpy(p.start + p.used, &length, HEADER);
    p.used += HEADER + length;
    _committed++;

    if (_sink) _sink->record(data, length);
}

Logger::Logger(Policy_module &policy, Partitioned_buffer &buffer)
    : _policy(&policy),
      _buffer(&buffer),
      _max_event_size(policy.max_event_size())
{}

bool Logger::_evaluate_control()
{
    // Acquire pairs with the release store in enabled().
    return __atomic_load_n(&_enabled, __ATOMIC_ACQUIRE) && _policy && _buffer;
}

namespace {

/* writes into a destination of fixed size, dropping what does not fit */
struct Bounded_output : Tarnic::Output
{
    char *dst;
    unsigned long capacity;
    unsigned long used = 0;

    Bounded_output(char *d, unsigned long c) : dst(d), capacity(c) {}

    void out_char(char c) override
    {
        if (used < capacity) dst[used++] = c;
    }
};

unsigned long format(char *dst, char const *what, char const *name, Tarnic::Msgbuf_base const &msg)
{
    Bounded_output out(dst, Text_policy::MAX_EVENT_SIZE);
    unsigned long const caps = msg.used_caps();
    Tarnic::print(out, what, " ", name ? name : "?", ": ", msg.data_size(), " bytes, ", caps,
                  caps == 1 ? " cap" : " caps");
    return out.used;
}

} /* anonymous namespace */

unsigned long Text_policy::rpc_call(char *dst, char const *name, Msgbuf_base const &msg)
{
    return format(dst, "rpc-call", name, msg);
}

unsigned long Text_policy::rpc_returned(char *dst, char const *name, Msgbuf_base const &msg)
{
    return format(dst, "rpc-returned", name, msg);
}

void Stderr_sink::record(char const *data, unsigned long length)
{
    // Records carry no NUL, so the precision bounds the output.
    fprintf(stderr, "trace: %.*s\n", (int)length, data);
    fflush(stderr);
}

Text_tracing::Text_tracing(Sink *sink, Policy_module *policy)
    : _buffer(_memory, BUFFER_SIZE),
      _logger(policy ? *policy : _policy, _buffer),
      _previous(Tarnic::Thread::_logger(&_logger))
{
    _buffer.sink(sink ? sink : &_stderr_sink);
}

// Nested objects on one thread must end in reverse order of construction, or a destroyed logger
// could be reinstalled.
Text_tracing::~Text_tracing() { Tarnic::Thread::_logger(_previous); }
