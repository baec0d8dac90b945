// SPDX-License-Identifier: Apache-2.0
/*
 * Log recorder: collects the platform log's lines while it lives.
 *
 * Construction installs it as the log's sink, destruction puts the previous
 * sink back. Lines keep their type (Log::LOG, WARNING, ERROR). Thread-safe.
 *
 *   Test::Log_recorder log;
 *   ...
 *   EXPECT_EQ(log.text(), "W truncated arguments of Capture session\n");
 */
#pragma once

#include "platform/log.h"

#include <mutex>
#include <string>
#include <vector>

namespace Test {

class Log_recorder : public Tarnic::Log::Sink
{
public:
    struct Line
    {
        Tarnic::Log::Type type;
        std::string text;

        bool operator==(Line const &) const = default;
    };

private:
    mutable std::mutex _mutex{};
    std::vector<Line> _lines{};
    Tarnic::Log::Sink *_previous;

public:
    /* echo: also write each line to stderr, handy while debugging a test */
    bool echo = false;

    Log_recorder();
    ~Log_recorder() override;

    Log_recorder(Log_recorder const &)            = delete;
    Log_recorder &operator=(Log_recorder const &) = delete;

    void line(Tarnic::Log::Type type, char const *text) override;

    std::vector<Line> lines() const;

    /* the texts of the lines of one type */
    std::vector<std::string> texts(Tarnic::Log::Type type) const;

    /* all lines, each as "L ", "W " or "E " and its text and a line feed */
    std::string text() const;

    void clear();
};

} /* namespace Test */
