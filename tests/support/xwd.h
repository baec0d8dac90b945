// SPDX-License-Identifier: Apache-2.0
/*
 * What `xwd -root` dumps of a 24-bit TrueColor screen, decoded: the
 * reference the capture tests compare against.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Test {

/* a screen as xwd reports it: XRGB values, rows packed */
struct Xwd_image
{
    unsigned w = 0, h = 0;
    std::vector<uint32_t> pixels{};
    std::string error{}; /* why the dump did not decode, or empty */

    /* the pixel at (x, y), black outside the image */
    uint32_t at(int x, int y) const
    {
        if (x < 0 || y < 0 || x >= (int)w || y >= (int)h) return 0;
        return pixels[(size_t)y * w + x];
    }
};

Xwd_image read_xwd(std::string const &path);

} /* namespace Test */
