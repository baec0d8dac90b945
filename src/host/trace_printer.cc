/*
 * --trace: every remote call of the capture sessions, on stderr.
 */
#include "host/trace_printer.h"

#include <cstdio>
#include <cstring>
#include <string>

using namespace Host;

namespace {

/* the arguments of a call, as far as this host knows the function */
std::string call_arguments(char const *name, Tarnic::Msgbuf_base const &msg)
{
    /* the function number comes first, the arguments after it */
    unsigned w = 0, h = 0;
    int x = 0, y = 0;
    // The offsets count bytes: eight for the function number, then two 4-byte values at 8 and 12.
    // If either get() fails, no arguments are shown.
    if (!std::strcmp(name, "buffer") && msg.get(8, w) && msg.get(12, h))
        return " (" + std::to_string(w) + "x" + std::to_string(h) + ")";
    if (!std::strcmp(name, "capture_at") && msg.get(8, x) && msg.get(12, y))
        return " (at " + std::to_string(x) + ", " + std::to_string(y) + ")";
    return "";
}

std::string result_of(char const *name, Tarnic::Msgbuf_base const &msg)
{
    if (!std::strcmp(name, "buffer")) {
        unsigned result = 0;
        if (!msg.get(0, result)) return "";
        // The number is printed beside its meaning, so a value above 2, which reads as unknown,
        // can still be told.
        char const *meaning = result == 0   ? "ok"
                              : result == 1 ? "the service lacks RAM"
                              : result == 2 ? "the service lacks capabilities"
                                            : "unknown";
        return ", result " + std::to_string(result) + " (" + meaning + ")";
    }
    if (!std::strcmp(name, "dataspace"))
        return msg.used_caps() ? ", result: the buffer's dataspace" : ", result: no dataspace";
    if (!std::strcmp(name, "capture_at")) {
        std::string rects;
        for (unsigned i = 0; i < 3; i++) {
            int r[4] = {};
            // The reply is read as three rectangles of four ints in the order x, y, w, h. For i =
            // 1 and j = 2 the offset is (1 * 4 + 2) * 4 = 24, the width of the second one.
            for (unsigned j = 0; j < 4; j++) msg.get((i * 4 + j) * 4, r[j]);
            // Without an area there is nothing to show; 10, 20, 64, 48 becomes " 64x48+10+20".
            if (!r[2] || !r[3]) continue;
            rects += ' ';
            rects += std::to_string(r[2]) + "x" + std::to_string(r[3]) + "+" +
                     std::to_string(r[0]) + "+" + std::to_string(r[1]);
        }
        return rects.empty() ? ", result: nothing changed" : ", result: changed" + rects;
    }
    return "";
}

unsigned long put(char *dst, unsigned long max, std::string const &line)
{
    // Copies at most max bytes and adds no terminating null, so a reader has to go by the returned
    // length.
    unsigned long const n = line.size() < max ? line.size() : max;
    std::memcpy(dst, line.data(), n);
    return n;
}

std::string sizes(Tarnic::Msgbuf_base const &msg)
{
    return std::to_string(msg.data_size()) + " bytes, " + std::to_string(msg.used_caps()) +
           (msg.used_caps() == 1 ? " cap" : " caps");
}

} /* namespace */

unsigned long Trace_printer::Policy::rpc_call(char *dst, char const *name,
                                              Tarnic::Msgbuf_base const &msg)
{
    name = name ? name : "?";
    return put(dst, MAX_EVENT_SIZE,
               std::string("call ") + name + ": " + sizes(msg) + call_arguments(name, msg));
}

unsigned long Trace_printer::Policy::rpc_returned(char *dst, char const *name,
                                                  Tarnic::Msgbuf_base const &msg)
{
    name = name ? name : "?";
    return put(dst, MAX_EVENT_SIZE,
               std::string("returned ") + name + ": " + sizes(msg) + result_of(name, msg));
}

void Trace_printer::Sink::record(char const *data, unsigned long length)
{
    // The precision bounds the text, which need not end in a null; printf wants it as an int.
    std::fprintf(stderr, "trace: %.*s\n", (int)length, data);
}

// Members are built in the order of their declaration, so _policy, _buffer and _logger are ready
// before the initialiser of _previous installs the logger and keeps the one it replaces.
Trace_printer::Trace_printer()
    : _buffer(_memory, sizeof(_memory)),
      _logger(_policy, _buffer),
      _previous(Tarnic::Thread::_logger(&_logger))
{
    _buffer.sink(&_sink);
}

// The old logger goes back before the members are destroyed, so the thread does not keep a dead
// one. Nested printers must end in the reverse order of their making.
Trace_printer::~Trace_printer() { Tarnic::Thread::_logger(_previous); }
