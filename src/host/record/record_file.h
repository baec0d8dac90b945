// SPDX-License-Identifier: Apache-2.0
/*
 * The file a recording writes: an Output_file (made beside the target and
 * renamed into place, or stdout, or a FIFO) that a container can seek in,
 * and that keeps disk space back for its end.
 *
 * While a regular file grows, a reserve of `reserve_bytes` beyond its end is
 * kept allocated (fallocate, without changing the size). When the reserve
 * can no longer be renewed the disk is all but full: low_on_space() tells
 * the recording to stop, and what is still to come (the frame at hand, the
 * container's index) is written into the reserve, so that the file is whole
 * and plays to its last frame. commit() gives back what the reserve kept
 * unused. A file system without fallocate keeps no reserve, and a full disk
 * there fails the recording.
 *
 * Throws Vfs_error with one line. Not thread-safe.
 */
#pragma once

#include "host/output_file.h"
#include "host/record/frame_sink.h"

namespace Host::Record {

/* enough for a buffered cluster, a raw frame and the index of an hour of frames */
inline constexpr std::int64_t reserve_bytes = 8 << 20;

class Record_file : public Byte_output
{
private:
    Output_file _out;
    bool const _seekable;
    std::int64_t _position = 0, _size = 0;
    std::int64_t _reserved_until = 0; /* the reserve ends here; 0: none */
    bool _reserving              = true;
    bool _low_on_space           = false;

    void _renew_reserve();

public:
    explicit Record_file(std::string const &name);

    void write(unsigned char const *bytes, std::size_t n) override;
    bool seekable() const override { return _seekable; }
    std::int64_t seek(std::int64_t offset, int whence) override;
    std::int64_t size() const override { return _size; }

    bool low_on_space() const { return _low_on_space; }

    /* flush, give back the reserve and put the file in place */
    void commit();

    std::string shown() const { return _out.shown(); }
};

} /* namespace Host::Record */
