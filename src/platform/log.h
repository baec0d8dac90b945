// SPDX-License-Identifier: Apache-2.0
/*
 * The component's log: one line per message, with the message type kept.
 *
 * A message is written by acquiring the log with a type, printing its pieces
 * into output() and releasing it; log(), warning() and error() do all three.
 * A line has no length limit. Lines go to a replaceable sink: stderr by
 * default, where error and warning lines get "Error: " and "Warning: " in
 * front, and whatever the line holds from outside is escaped (platform/
 * escape.h), so no label or peer's word reaches the terminal as a control
 * sequence. Writing to stderr never blocks: while stderr takes nothing, lines are
 * dropped and counted, and a warning with the count follows once it takes
 * data again. Thread-safe: the log is held from _acquire to _release, and a
 * sink must not block for long.
 */
#pragma once

#include "platform/output.h"

namespace Tarnic {

class TARNIC_EXPORT Log
{
public:
    enum Type { LOG = 0, WARNING = 1, ERROR = 2 };

    struct Sink : Interface
    {
        /* text is one line without its line feed, NUL-terminated */
        virtual void line(Type type, char const *text) = 0;
    };

    static Log &log();

    void _acquire(Type type);
    void _release();

    /* where the pieces of the held message go */
    Output &output();

    /* replace the sink; nullptr restores stderr. Returns the previous one */
    Sink *sink(Sink *sink);

    /* give the log up with the unfinished line dropped, e.g. when printing a piece threw */
    void _drop();

    template <typename... ARGS>
    void message(Type type, ARGS const &...args)
    {
        _acquire(type);
        struct Held
        {
            Log &log;
            bool printed = false;
            ~Held()
            {
                if (!printed) log._drop();
            }
        } held{*this};
        Tarnic::print(output(), args...);
        held.printed = true;
        _release();
    }
};

template <typename... ARGS>
void log(ARGS const &...args)
{
    Log::log().message(Log::LOG, args...);
}

template <typename... ARGS>
void warning(ARGS const &...args)
{
    Log::log().message(Log::WARNING, args...);
}

template <typename... ARGS>
void error(ARGS const &...args)
{
    Log::log().message(Log::ERROR, args...);
}

} /* namespace Tarnic */
