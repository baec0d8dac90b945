// SPDX-License-Identifier: Apache-2.0
/*
 * Trace recorder: text tracing of the constructing thread, with the lines
 * kept for the test instead of printed.
 *
 *   Test::Trace_recorder trace;
 *   ... remote calls ...
 *   EXPECT_EQ(trace.lines(), (std::vector<std::string>{
 *       "rpc-call capture_at: 16 bytes, 0 caps", "rpc-returned capture_at: 48 bytes, 0 caps"}));
 *
 * Destroy it on the thread that made it.
 */
#pragma once

#include "platform/trace.h"

#include <string>
#include <vector>

namespace Test {

class Trace_recorder : public Tarnic::Trace::Sink
{
private:
    std::vector<std::string> _lines{};
    Tarnic::Trace::Text_tracing _tracing{this};

public:
    void record(char const *data, unsigned long length) override
    {
        _lines.emplace_back(data, length);
    }

    std::vector<std::string> const &lines() const { return _lines; }

    void clear() { _lines.clear(); }

    Tarnic::Trace::Logger &logger() { return _tracing.logger(); }
};

} /* namespace Test */
