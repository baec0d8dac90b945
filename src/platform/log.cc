// SPDX-License-Identifier: Apache-2.0
#include "platform/log.h"
#include "platform/escape.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace {

using Tarnic::Log;

/* a byte buffer from malloc that grows; a growth that fails changes nothing */
struct Bytes
{
    char *data         = nullptr;
    unsigned long size = 0, capacity = 0;

    bool reserve(unsigned long wanted)
    {
        if (wanted <= capacity) return true;
        unsigned long grown = capacity ? capacity : 256;
        while (grown < wanted) grown *= 2;
        char *moved = static_cast<char *>(realloc(data, grown));
        if (!moved) return false;
        data     = moved;
        capacity = grown;
        return true;
    }

    bool append(char const *text, unsigned long n)
    {
        if (n == 0) return true; /* data may still be null: no memcpy from or to it */
        if (!reserve(size + n)) return false;
        memcpy(data + size, text, n);
        size += n;
        return true;
    }

    /* empty it, and give a large buffer back so one long line costs nothing later */
    void clear()
    {
        size = 0;
        if (capacity <= 65536) return;
        free(data);
        data     = nullptr;
        capacity = 0;
    }
};

/*
 * Writes lines to stderr and never blocks.
 *
 * A piece of at most PIPE_BUF bytes is written only after poll() says stderr
 * takes data, so it cannot block; a long line goes out in such pieces. When
 * stderr stops taking data in the middle of a line, the rest waits here and
 * goes out first when the next line comes. A line that meets a waiting rest,
 * or that cannot be stored, is dropped and counted; once the rest is out, a
 * warning with the count comes before the next line. A stderr without a
 * reader takes nothing, so the log never raises SIGPIPE. Called with the log
 * held.
 */
class Stderr_sink : public Log::Sink
{
    Bytes _pending{}; /* the unwritten bytes, from _written on */
    unsigned long _written      = 0;
    unsigned long long _dropped = 0;

    static bool _takes_data(int timeout_ms)
    {
        pollfd out{STDERR_FILENO, POLLOUT, 0};
        return poll(&out, 1, timeout_ms) == 1 && (out.revents & POLLOUT) &&
               !(out.revents & (POLLERR | POLLHUP | POLLNVAL));
    }

    /* true when nothing waits any more */
    bool _write_pending(int timeout_ms)
    {
        while (_written < _pending.size && _takes_data(timeout_ms)) {
            unsigned long const left = _pending.size - _written;
            ssize_t const n =
                write(STDERR_FILENO, _pending.data + _written, left < PIPE_BUF ? left : PIPE_BUF);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            _written += (unsigned long)n;
        }
        if (_written < _pending.size) return false;
        _pending.clear();
        _written = 0;
        return true;
    }

    /* queue one line; false when it does not fit in memory */
    bool _queue(char const *prefix, char const *text)
    {
        unsigned long const start = _pending.size;
        if (_pending.append(prefix, strlen(prefix)) && _pending.append(text, strlen(text)) &&
            _pending.append("\n", 1))
            return true;
        _pending.size = start;
        return false;
    }

    void _queue_dropped_count()
    {
        char text[64];
        snprintf(text, sizeof(text), "%llu log line%s dropped: stderr was blocked", _dropped,
                 _dropped == 1 ? "" : "s");
        _queue("Warning: ", text);
    }

public:
    void line(Log::Type type, char const *text) override
    {
        char const *prefix = type == Log::ERROR     ? "Error: "
                             : type == Log::WARNING ? "Warning: "
                                                    : "";
        if (!_write_pending(0)) {
            _dropped++;
            return;
        }
        if (_dropped) {
            _queue_dropped_count();
            if (_pending.size) _dropped = 0;
        }
        std::string shown;
        try {
            shown = Tarnic::escaped(text);
        } catch (std::bad_alloc const &) {
            _dropped++;
            return;
        }
        if (!_queue(prefix, shown.c_str())) _dropped++;
        _write_pending(0);
    }

    /* at exit: give stderr a moment for what waits, then say what was lost */
    void finish()
    {
        int const patience_ms = 500;
        if (_write_pending(patience_ms) && _dropped) {
            _queue_dropped_count();
            _dropped = 0;
            _write_pending(patience_ms);
        }
    }
};

/* collects one line, growing as needed; characters it cannot store are lost */
struct Line_output : Tarnic::Output
{
    Bytes bytes{};

    void out_char(char c) override { bytes.append(&c, 1); }

    void out_string(char const *text, unsigned long n) override
    {
        if (text) bytes.append(text, strnlen(text, n));
    }

    /* the line as NUL-terminated text */
    char const *text()
    {
        if (!bytes.reserve(bytes.size + 1)) {
            if (!bytes.size) return "";
            bytes.size--;
        }
        bytes.data[bytes.size] = 0;
        return bytes.data;
    }
};

struct Log_state
{
    std::recursive_mutex mutex{};
    Stderr_sink stderr_sink{};
    Log::Sink *sink = &stderr_sink;
    Line_output line{};
    Log::Type type = Log::LOG;
};

void finish_at_exit();

/* never destroyed, so threads that log during exit find it intact */
Log_state &state()
{
    alignas(Log_state) static char storage[sizeof(Log_state)];
    static Log_state *s = [] {
        Log_state *constructed = new (storage) Log_state;
        atexit(finish_at_exit);
        return constructed;
    }();
    return *s;
}

void finish_at_exit()
{
    Log_state &s = state();
    std::unique_lock<std::recursive_mutex> held(s.mutex, std::try_to_lock);
    if (held.owns_lock()) s.stderr_sink.finish();
}

} /* anonymous namespace */

Tarnic::Log &Tarnic::Log::log()
{
    static Log instance;
    return instance;
}

void Tarnic::Log::_acquire(Type type)
{
    state().mutex.lock();
    state().type = type;
    state().line.bytes.clear();
}

void Tarnic::Log::_release()
{
    Log_state &s = state();
    /* held since _acquire; given up also when the sink throws */
    std::lock_guard<std::recursive_mutex> held(s.mutex, std::adopt_lock);
    s.sink->line(s.type, s.line.text());
}

void Tarnic::Log::_drop()
{
    Log_state &s = state();
    s.line.bytes.clear();
    s.mutex.unlock();
}

Tarnic::Output &Tarnic::Log::output() { return state().line; }

Tarnic::Log::Sink *Tarnic::Log::sink(Sink *sink)
{
    Log_state &s = state();
    std::lock_guard<std::recursive_mutex> guard(s.mutex);
    Sink *previous = s.sink == &s.stderr_sink ? nullptr : s.sink;
    s.sink         = sink ? sink : &s.stderr_sink;
    return previous;
}
