// SPDX-License-Identifier: Apache-2.0
/*
 * JPEG files of captured frames, through libjpeg-turbo.
 *
 * jpeg_of() encodes a 32-bit little-endian XRGB frame (bytes B, G, R,
 * unused; rows packed) as a baseline JPEG of the given quality (1 to
 * max_jpeg_quality), 4:2:0 subsampled as cameras and grim write them; the
 * library reads the BGRX rows as they are, without a conversion pass.
 * Throws Jpeg_error with a one-line reason when it cannot.
 */
#pragma once

#include "host/image/png.h"

#include <stdexcept>
#include <vector>

namespace Host {

struct Jpeg_error : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

constexpr unsigned max_jpeg_quality     = 100;
constexpr unsigned default_jpeg_quality = 90;

std::vector<unsigned char> jpeg_of(unsigned char const *xrgb, Frame_format format,
                                   unsigned quality);

} /* namespace Host */
