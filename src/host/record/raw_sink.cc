// SPDX-License-Identifier: Apache-2.0
#include "host/record/raw_sink.h"

#include <cinttypes>
#include <cstdio>

using namespace Host::Record;

Raw_sink::Raw_sink(Byte_output &out, std::size_t frame_bytes, std::string const &timestamps)
    : _out(out),
      _frame_bytes(frame_bytes)
{
    if (timestamps.empty()) return;
    _timestamps                = std::make_unique<Output_file>(timestamps, false);
    static char const header[] = "# timestamp format v2\n";
    _timestamps->write(reinterpret_cast<unsigned char const *>(header), sizeof(header) - 1);
}

void Raw_sink::write(unsigned char const *frame, std::int64_t microseconds)
{
    _out.write(frame, _frame_bytes);
    if (!_timestamps) return;
    char line[48];
    int const n = std::snprintf(line, sizeof(line), "%" PRId64 ".%03" PRId64 "\n",
                                microseconds / 1000, microseconds % 1000);
    _timestamps->write(reinterpret_cast<unsigned char const *>(line), (unsigned long)n);
}

void Raw_sink::finish()
{
    if (_timestamps) _timestamps->commit();
}
