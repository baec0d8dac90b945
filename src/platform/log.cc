#include "platform/log.h"

#include <cstdio>
#include <mutex>

namespace {

using Tarnic::Log;

struct Stderr_sink : Log::Sink
{
    void line(Log::Type type, char const *text) override
    {
        char const *prefix = type == Log::ERROR     ? "Error: "
                             : type == Log::WARNING ? "Warning: "
                                                    : "";
        fprintf(stderr, "%s%s\n", prefix, text);
        fflush(stderr);
    }
};

/* collects one line; characters beyond its capacity are dropped */
struct Line_output : Tarnic::Output
{
    enum { CAPACITY = 4096 };

    char buf[CAPACITY];
    unsigned long used = 0;

    void out_char(char c) override
    {
        if (used < CAPACITY - 1) buf[used++] = c;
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

Log_state &state()
{
    static Log_state s;
    return s;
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
    state().type      = type;
    state().line.used = 0;
}

void Tarnic::Log::_release()
{
    Log_state &s            = state();
    s.line.buf[s.line.used] = 0;
    s.sink->line(s.type, s.line.buf);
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
