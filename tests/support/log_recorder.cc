// SPDX-License-Identifier: Apache-2.0
#include "support/log_recorder.h"

#include <cstdio>

using namespace Tarnic;
using Test::Log_recorder;

// Puts itself in as the log's sink and gives back the one it found at the end, so recorders that
// nest must end in reverse order. In between, line() copies each text under the mutex.
Log_recorder::Log_recorder() : _previous(Log::log().sink(this)) {}

Log_recorder::~Log_recorder() { Log::log().sink(_previous); }

void Log_recorder::line(Log::Type type, char const *text)
{
    std::lock_guard<std::mutex> guard(_mutex);
    _lines.push_back({type, text});
    if (echo) fprintf(stderr, "[log %d] %s\n", int(type), text);
}

std::vector<Log_recorder::Line> Log_recorder::lines() const
{
    std::lock_guard<std::mutex> guard(_mutex);
    return _lines;
}

std::vector<std::string> Log_recorder::texts(Log::Type type) const
{
    std::vector<std::string> out;
    // lines() returns a copy, so the filter runs unlocked. Taking the mutex here as well would
    // deadlock, as std::mutex is not recursive.
    for (Line const &l : lines())
        if (l.type == type) out.push_back(l.text);
    return out;
}

std::string Log_recorder::text() const
{
    std::string out;
    for (Line const &l : lines()) {
        out += l.type == Log::ERROR ? "E " : l.type == Log::WARNING ? "W " : "L ";
        out += l.text;
        out += '\n';
    }
    return out;
}

void Log_recorder::clear()
{
    std::lock_guard<std::mutex> guard(_mutex);
    _lines.clear();
}
