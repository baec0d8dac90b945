// SPDX-License-Identifier: Apache-2.0
/*
 * The status line of a long command on a terminal, updated in place about
 * once a second: elapsed time, frames, frames a second and bytes written,
 *   recording /dev/capture: 0:00:12, 361 frames, 30.0 fps, 4.2 MB
 * end() shows the final count and ends the line. A line that is not shown
 * (stderr no terminal, or --quiet) costs a clock read an update.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace Host {

class Progress_line
{
private:
    std::string const _label;
    bool const _shown;
    std::chrono::steady_clock::time_point const _start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point _next        = _start + std::chrono::seconds(1);
    unsigned long _frames                              = 0;
    std::uint64_t _bytes                               = 0;
    bool _printed                                      = false;

    void _print(std::chrono::steady_clock::time_point now);

public:
    /* shown on stderr when `wanted` and stderr is a terminal */
    Progress_line(std::string const &label, bool wanted);
    ~Progress_line();

    Progress_line(Progress_line const &)            = delete;
    Progress_line &operator=(Progress_line const &) = delete;

    void update(unsigned long frames, std::uint64_t bytes);

    /* the final count, and the newline */
    void end();
};

/* "12.3 MB", "512 kB", "100 B" */
std::string byte_text(std::uint64_t bytes);

} /* namespace Host */
