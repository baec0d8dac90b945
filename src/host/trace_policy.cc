// SPDX-License-Identifier: Apache-2.0
#include "host/trace_policy.h"

#include "plugin/capture_session.h"

#include <cstring>
#include <string>

using namespace Host;
using Session = Capture::Session;

namespace {

/* the function a traced message belongs to, by its name */
template <typename RPC>
bool is(char const *name)
{
    return !std::strcmp(name, RPC::name);
}

/* the arguments of a call follow the function number */
template <typename T>
bool argument(Tarnic::Msgbuf_base const &msg, T &out)
{
    // The offset is the size of Rpc_buffer's NUMBER and serves Rpc_capture_at too, so both numbers
    // must have the same size.
    return msg.get(sizeof(Session::Rpc_buffer::NUMBER), out);
}

std::string call_arguments(char const *name, Tarnic::Msgbuf_base const &msg)
{
    Capture::Buffer_attr attr{};
    Capture::Point at{};
    // The text is added only when the message yields the arguments; another function or a failed
    // get() falls through to the empty string.
    if (is<Session::Rpc_buffer>(name) && argument(msg, attr))
        return " (" + std::to_string(attr.px.w) + "x" + std::to_string(attr.px.h) + ")";
    if (is<Session::Rpc_capture_at>(name) && argument(msg, at))
        return " (at " + std::to_string(at.x) + ", " + std::to_string(at.y) + ")";
    return "";
}

char const *meaning(Capture::Buffer_result result)
{
    // The value comes out of a message, so it may match no enumerator; it then leaves the switch
    // and reads as unknown. With no default, a compiler can warn when an enumerator is added.
    switch (result) {
    case Capture::Buffer_result::OK:
        return "ok";
    case Capture::Buffer_result::OUT_OF_RAM:
        return "the service asks for more RAM: an upgrade follows";
    case Capture::Buffer_result::OUT_OF_CAPS:
        return "the service asks for more capabilities: an upgrade follows";
    }
    return "unknown";
}

std::string result_of(char const *name, Tarnic::Msgbuf_base const &msg)
{
    if (is<Session::Rpc_buffer>(name)) {
        Capture::Buffer_result result{};
        // A reply is read from offset 0: unlike a call, it has no function number in front.
        if (!msg.get(0, result)) return "";
        return ", result " + std::to_string((unsigned)result) + " (" + meaning(result) + ")";
    }
    if (is<Session::Rpc_dataspace>(name))
        return msg.used_caps() ? ", result: the buffer's dataspace" : ", result: no dataspace";
    if (is<Session::Rpc_capture_at>(name)) {
        Capture::Affected_rects changed{};
        msg.get(0, changed);
        std::string rects;
        for (Capture::Rect const &r : changed.rects) {
            // A rectangle with no area counts as no change. One with x 3, y 4, w 10 and h 20 is
            // written as " 10x20+3+4".
            if (!r.w || !r.h) continue;
            rects += ' ';
            rects += std::to_string(r.w) + "x" + std::to_string(r.h) + "+" + std::to_string(r.x) +
                     "+" + std::to_string(r.y);
        }
        return rects.empty() ? ", result: nothing changed" : ", result: changed" + rects;
    }
    return "";
}

unsigned long put(char *dst, unsigned long max, std::string const &line)
{
    // A line longer than max is cut, and no terminating null is written: the returned length alone
    // tells where the text ends. A 300-byte line with max 256 gives 256.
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

unsigned long Trace_policy::rpc_call(char *dst, char const *name, Tarnic::Msgbuf_base const &msg)
{
    // From here on name goes to strcmp and into a std::string, neither of which takes a null
    // pointer.
    name = name ? name : "?";
    return put(dst, MAX_EVENT_SIZE,
               std::string("call ") + name + ": " + sizes(msg) + call_arguments(name, msg));
}

unsigned long Trace_policy::rpc_returned(char *dst, char const *name,
                                         Tarnic::Msgbuf_base const &msg)
{
    name = name ? name : "?";
    return put(dst, MAX_EVENT_SIZE,
               std::string("returned ") + name + ": " + sizes(msg) + result_of(name, msg));
}
