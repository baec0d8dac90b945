// SPDX-License-Identifier: Apache-2.0
/*
 * A recording in a container, through libavformat, libavcodec and
 * libswscale: each frame is converted from XRGB to the encoder's pixel
 * layout into a frame of a small pool made at the start, encoded, and its
 * packets written with the frame's own time (milliseconds, rising).
 *
 * The encoder is the one named, else the container's default: H.264
 * (libx264 where libavcodec has it, else its first H.264 encoder) for
 * Matroska and MP4, VP9 for WebM. A quality maps to the encoder's constant
 * quality: crf where it has one (libx264 23, libvpx-vp9 32 by default), else
 * a fixed quantiser. An output that cannot seek gets a container written
 * front to back: Matroska as a live stream, MP4 in fragments.
 *
 * Errors are std::runtime_error with one line. Not thread-safe.
 */
#pragma once

#include "host/record/frame_sink.h"

#include <exception>
#include <memory>

namespace Host::Record {

class Av_container_sink : public Frame_sink
{
private:
    struct State;
    std::unique_ptr<State> _state;

public:
    Av_container_sink(Container_settings const &settings, Byte_output &out);
    ~Av_container_sink() override;

    void write(unsigned char const *frame, std::int64_t microseconds) override;
    void finish() override;
};

} /* namespace Host::Record */
