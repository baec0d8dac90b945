// SPDX-License-Identifier: Apache-2.0
/*
 * Tracing of remote calls.
 *
 * Each thread may have a trace logger (Thread::_logger(), null when the
 * thread is not traced). A logger ties together a policy module, which turns
 * events into bytes, and a partitioned trace buffer, which keeps the bytes
 * as records. Logging an event reserves the policy's event size in the
 * buffer, lets the policy write the event there and commits what it wrote.
 * Nothing is allocated on the way; a thread without a logger pays one lookup.
 *
 * The events of this system are Rpc_call (the call message, before the
 * call) and Rpc_returned (the reply message, after a call that did not fail).
 *
 * For a host: Text_tracing switches tracing on for the constructing thread
 * with a policy that writes one text line per event (by default: function
 * name, data size, capabilities; a host may bring its own) and a sink that
 * prints each committed record to stderr.
 *
 * Threads: a logger belongs to its thread; only its control flag may be
 * switched from elsewhere. A buffer has one writer (the logger's thread); its
 * readers must not run while that thread logs.
 */
#pragma once

#include "platform/ipc.h"

namespace Tarnic {

namespace Trace {

class Logger;

/*
 * The policy module: formats events into a trace buffer. Its entries are
 * called with the destination, which holds max_event_size() bytes, and
 * return the number of bytes written.
 */
struct TARNIC_EXPORT Policy_module : Interface
{
    /* the space a logger reserves for one event */
    virtual unsigned long max_event_size() const = 0;

    virtual unsigned long rpc_call(char *dst, char const *name, Msgbuf_base const &msg)     = 0;
    virtual unsigned long rpc_returned(char *dst, char const *name, Msgbuf_base const &msg) = 0;
};

/* a remote call about to be made: the function's name and the call message */
struct Rpc_call
{
    char const *name;
    Msgbuf_base const &msg;

    unsigned long generate(Policy_module &policy, char *dst) const
    {
        return policy.rpc_call(dst, name, msg);
    }
};

/* a remote call that returned: the function's name and the reply message */
struct Rpc_returned
{
    char const *name;
    Msgbuf_base const &msg;

    unsigned long generate(Policy_module &policy, char *dst) const
    {
        return policy.rpc_returned(dst, name, msg);
    }
};

/* told about every record committed to a buffer */
struct TARNIC_EXPORT Sink : Interface
{
    virtual void record(char const *data, unsigned long length) = 0;
};

/*
 * Trace buffer over memory of the caller's, split into two partitions. The
 * writer fills one partition with records (a length, then the bytes); when a
 * reservation does not fit into the rest of it, the writer switches to the
 * other partition and starts it afresh, so the older records of that
 * partition are lost. The records of both partitions can be read in the
 * order they were written.
 */
class TARNIC_EXPORT Partitioned_buffer : Noncopyable
{
private:
    struct Partition
    {
        char *start;
        unsigned long size;
        unsigned long used; /* bytes of committed records */
    };

    Partition _part[2];
    unsigned _active         = 0;
    unsigned long _reserved  = 0;     /* bytes of the open reservation */
    bool _open               = false; /* a reservation awaits its commit */
    unsigned long _wraps     = 0;
    unsigned long _committed = 0;
    Sink *_sink              = nullptr;

public:
    /* the length in front of each record */
    enum : unsigned long { HEADER = sizeof(unsigned long) };

    Partitioned_buffer(char *memory, unsigned long size);

    /*
     * Room for a record of up to `length` bytes, or nullptr when it cannot
     * fit even into an empty partition. Valid until the next reserve.
     */
    char *reserve(unsigned long length);

    /* finish the reserved record with its first `length` bytes (at most the reservation) */
    void commit(unsigned long length);

    /* report each record committed from now on to `sink` (nullptr: nobody) */
    void sink(Sink *sink) { _sink = sink; }

    /* fn(char const *data, unsigned long length) for each kept record, oldest first */
    template <typename FN>
    void for_each_record(FN const &fn) const
    {
        for (unsigned i = 0; i < 2; i++) {
            Partition const &p = _part[(_active + 1 + i) % 2];
            for (unsigned long off = 0; off + HEADER <= p.used;) {
                unsigned long length;
                __builtin_memcpy(&length, p.start + off, HEADER);
                fn(static_cast<char const *>(p.start + off + HEADER), length);
                off += HEADER + length;
            }
        }
    }

    /* how often the writer switched partitions, and records committed so far */
    unsigned long wraps() const { return _wraps; }
    unsigned long committed() const { return _committed; }
};

class TARNIC_EXPORT Logger : Noncopyable
{
private:
    Policy_module *_policy;
    Partitioned_buffer *_buffer;
    unsigned long _max_event_size;
    bool _enabled = true; /* accessed atomically, may be switched by other threads */

public:
    Logger(Policy_module &policy, Partitioned_buffer &buffer);

    /* the control check: true when events are to be logged now */
    bool _evaluate_control();

    /* switch logging of this logger on or off */
    void enabled(bool on) { __atomic_store_n(&_enabled, on, __ATOMIC_RELEASE); }

    unsigned long max_event_size() const { return _max_event_size; }

    /* log one event, if the control check allows it */
    template <typename EVENT>
    void log(EVENT const &event)
    {
        if (!_evaluate_control()) return;

        char *const dst = _buffer->reserve(_max_event_size);
        if (!dst) return;

        unsigned long const length = event.generate(*_policy, dst);
        _buffer->commit(length < _max_event_size ? length : _max_event_size);
    }
};

/* log an event with the calling thread's logger, if it has one */
template <typename EVENT>
void log(EVENT const &event);

/*
 * The text policy: one line per event, without line feed, for example
 * "rpc-call capture_at: 16 bytes, 0 caps" or
 * "rpc-returned dataspace: 0 bytes, 1 cap".
 */
struct TARNIC_EXPORT Text_policy : Policy_module
{
    enum : unsigned long { MAX_EVENT_SIZE = 160 };

    unsigned long max_event_size() const override { return MAX_EVENT_SIZE; }
    unsigned long rpc_call(char *dst, char const *name, Msgbuf_base const &msg) override;
    unsigned long rpc_returned(char *dst, char const *name, Msgbuf_base const &msg) override;
};

/* prints each record as a line "trace: RECORD" to stderr */
struct TARNIC_EXPORT Stderr_sink : Sink
{
    void record(char const *data, unsigned long length) override;
};

/*
 * Text tracing of the constructing thread for the object's life: the text
 * policy (or another, which must outlive the object), a buffer, the stderr
 * sink (or another) and a logger installed as the thread's logger. The
 * previous logger is put back on destruction, which must happen on the same
 * thread.
 */
class TARNIC_EXPORT Text_tracing : Noncopyable
{
private:
    enum : unsigned long { BUFFER_SIZE = 16 * 1024 };

    char _memory[BUFFER_SIZE];
    Text_policy _policy{};
    Stderr_sink _stderr_sink{};
    Partitioned_buffer _buffer;
    Logger _logger;
    Logger *const _previous;

public:
    /* `sink`: where the lines go, stderr when null; `policy`: Text_policy when null */
    explicit Text_tracing(Sink *sink = nullptr, Policy_module *policy = nullptr);
    ~Text_tracing();

    Partitioned_buffer &buffer() { return _buffer; }
    Logger &logger() { return _logger; }
};

} /* namespace Trace */

struct TARNIC_EXPORT Thread
{
    /* the calling thread's trace logger, null when the thread is not traced */
    static Trace::Logger *_logger();

    /* make `logger` the calling thread's logger (null: none); returns the previous one */
    static Trace::Logger *_logger(Trace::Logger *logger);
};

template <typename EVENT>
void Trace::log(EVENT const &event)
{
    if (Logger *const logger = Thread::_logger()) logger->log(event);
}

} /* namespace Tarnic */
