// SPDX-License-Identifier: Apache-2.0
#include "host/record/progress_line.h"

#include "platform/escape.h"

#include <unistd.h>

#include <cstdio>

using namespace Host;

std::string Host::byte_text(std::uint64_t bytes)
{
    char text[32];
    if (bytes >= 1000000)
        std::snprintf(text, sizeof(text), "%.1f MB", (double)bytes / 1e6);
    else if (bytes >= 1000)
        std::snprintf(text, sizeof(text), "%.0f kB", (double)bytes / 1e3);
    else
        std::snprintf(text, sizeof(text), "%u B", (unsigned)bytes);
    return text;
}

Progress_line::Progress_line(std::string const &label, bool wanted)
    : _label(Tarnic::escaped(label)),
      _shown(wanted && isatty(STDERR_FILENO))
{}

Progress_line::~Progress_line()
{
    if (_printed) std::fputc('\n', stderr);
}

void Progress_line::_print(std::chrono::steady_clock::time_point now)
{
    using namespace std::chrono;
    double const seconds = duration<double>(now - _start).count();
    auto const whole     = (unsigned long)seconds;
    std::fprintf(stderr, "\r%s: %lu:%02lu:%02lu, %lu frames, %.1f fps, %s\033[K", _label.c_str(),
                 whole / 3600, whole / 60 % 60, whole % 60, _frames,
                 seconds > 0 ? _frames / seconds : 0.0, byte_text(_bytes).c_str());
    std::fflush(stderr);
    _printed = true;
}

void Progress_line::update(unsigned long frames, std::uint64_t bytes)
{
    _frames = frames;
    _bytes  = bytes;
    if (!_shown) return;
    auto const now = std::chrono::steady_clock::now();
    if (now < _next) return;
    _next = now + std::chrono::seconds(1);
    _print(now);
}

void Progress_line::end()
{
    if (!_shown) return;
    _print(std::chrono::steady_clock::now());
    std::fputc('\n', stderr);
    _printed = false;
}
