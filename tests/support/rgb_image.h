// SPDX-License-Identifier: Apache-2.0
/*
 * RGB pictures of the wayland tests and benchmarks: what grim's PPM gives,
 * random pictures to show, and a PNG of one (uncompressed, so that it needs
 * no library) for a compositor's background.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Test {

/* an RGB picture, rows packed */
struct Rgb_image
{
    unsigned w = 0, h = 0;
    std::vector<unsigned char> rgb{};

    /* the pixel as XRGB, black outside */
    uint32_t xrgb(long long x, long long y) const
    {
        if (x < 0 || y < 0 || x >= w || y >= h) return 0;
        unsigned char const *p = &rgb[((size_t)y * w + (size_t)x) * 3];
        return (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2];
    }

    /* the region at (x, y) of w x h as XRGB, rows packed */
    std::vector<uint32_t> region(int x, int y, unsigned rw, unsigned rh) const;

    bool operator==(Rgb_image const &o) const { return w == o.w && h == o.h && rgb == o.rgb; }
};

/* a PNG of the picture, with stored deflate blocks */
std::string png_of(Rgb_image const &image);

/* a picture of random pixels */
Rgb_image random_picture(unsigned w, unsigned h, unsigned seed);

} /* namespace Test */
