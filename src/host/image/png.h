// SPDX-License-Identifier: Apache-2.0
/*
 * PNG files of captured frames.
 *
 * A frame is 32-bit little-endian XRGB, rows packed: for every pixel the
 * bytes B, G, R and one unused byte. png_of() encodes it as an 8-bit RGB
 * PNG, throwing Png_error with a one-line reason when it cannot. Without a
 * level it writes fast (no row filter, zlib level 3: a few milliseconds a
 * frame, files a few times larger); a zlib level from 0 to max_png_level
 * with adaptive row filters gives smaller files at up to ten times the time.
 */
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace Host {

struct Png_error : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

struct Frame_format
{
    unsigned width  = 640;
    unsigned height = 480;

    unsigned long bytes() const { return (unsigned long)width * height * 4; }
};

constexpr unsigned max_png_level = 9;

/*
 * the bytes of the PNG file; `xrgb` holds format.bytes() bytes, which are
 * its working memory (no frame is left in them), `level` is <= max_png_level
 */
std::vector<unsigned char> png_of(unsigned char *xrgb, Frame_format format,
                                  std::optional<unsigned> level = std::nullopt);

} /* namespace Host */
