// SPDX-License-Identifier: Apache-2.0
/*
 * A recording as raw frames: the bytes of each frame, one after the other,
 * and with a timestamps file, each frame's time in milliseconds on a line of
 * its own after the header "# timestamp format v2" (as mkvmerge reads it:
 * mkvmerge --timestamps 0:FILE). The timestamps file is put in place by
 * finish(), like the frames' file by its owner.
 */
#pragma once

#include "host/output_file.h"
#include "host/record/frame_sink.h"

#include <memory>

namespace Host::Record {

class Raw_sink : public Frame_sink
{
private:
    Byte_output &_out;
    std::size_t const _frame_bytes;
    std::unique_ptr<Output_file> _timestamps;

public:
    /* `timestamps`: the file of the times, or empty for none */
    Raw_sink(Byte_output &out, std::size_t frame_bytes, std::string const &timestamps);

    void write(unsigned char const *frame, std::int64_t microseconds) override;
    void finish() override;
};

} /* namespace Host::Record */
