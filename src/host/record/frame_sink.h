// SPDX-License-Identifier: Apache-2.0
/*
 * Where a recording's frames go, and the bytes a sink writes.
 *
 * A Frame_sink takes 640x480 XRGB frames (bytes B, G, R, unused), each with
 * the time it was captured, in microseconds since the first frame (rising),
 * and writes them out: raw frames, or a container through the containers
 * module. finish() ends the file (a container's index and trailer) so that
 * it plays to its last frame; a sink destroyed without it leaves a file cut
 * off wherever the writing stopped.
 *
 * A Byte_output is the file a sink writes to; the host owns it (where the
 * file goes, when it is renamed into place, how much disk is kept back for
 * the end). A sink's byte count is what reached its Byte_output.
 *
 * The interface is shared with the containers module, so it holds only
 * standard types; failures are std::runtime_error with one line for the user.
 * Not thread-safe.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Host::Record {

class Byte_output
{
public:
    virtual ~Byte_output() = default;

    /* all of `bytes`, or throws */
    virtual void write(unsigned char const *bytes, std::size_t n) = 0;

    /* false for a pipe or a terminal: a sink then only appends */
    virtual bool seekable() const = 0;

    /* as lseek(2) with SEEK_SET, SEEK_CUR or SEEK_END: the new offset, or throws */
    virtual std::int64_t seek(std::int64_t offset, int whence) = 0;

    /* the file's size so far */
    virtual std::int64_t size() const = 0;
};

class Frame_sink
{
public:
    virtual ~Frame_sink() = default;

    virtual void write(unsigned char const *frame, std::int64_t microseconds) = 0;
    virtual void finish()                                                     = 0;
};

/* what a container is made of: every name as libavformat and libavcodec know it */
struct Container_settings
{
    std::string format;  /* "matroska", "mp4", "webm" */
    std::string codec;   /* an encoder's name; empty: the format's default */
    int quality    = -1; /* the encoder's constant quality; -1: its default */
    double fps     = 0;  /* the rate asked for, a hint to the encoder; 0: none */
    unsigned width = 640, height = 480;
};

/*
 * The containers module's entry: a sink writing `settings`'s container to
 * `out` (which outlives it); the caller owns it. Throws std::runtime_error.
 */
using Container_sink_entry = Frame_sink *(Container_settings const &settings, Byte_output &out);

inline constexpr char container_sink_entry_name[] = "tarnic_container_sink";

} /* namespace Host::Record */

/* the containers module defines the entry, the one symbol it exports */
extern "C" __attribute__((visibility("default")))
Host::Record::Container_sink_entry tarnic_container_sink;
