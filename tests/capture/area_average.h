// SPDX-License-Identifier: Apache-2.0
/*
 * The reference of the fit tests: an exact area average computed in
 * doubles, independent of the service's scaler, and random pictures.
 */
#pragma once

#include "capture/view/view_layout.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace Test {

using Capture::Service::Screen_size;

inline std::vector<uint32_t> random_picture(Screen_size s, std::mt19937 &random)
{
    std::vector<uint32_t> px((size_t)s.w * s.h);
    for (uint32_t &p : px) p = random() & 0xffffff;
    return px;
}

/*
 * The exact area average of a sw x sh picture scaled to ow x oh: output
 * pixel (i, j) covers [i * sw / ow, (i + 1) * sw / ow) x ...; each screen
 * pixel counts with the area it shares with it. In doubles, rounded.
 */
inline std::vector<uint32_t> area_average(std::vector<uint32_t> const &src, Screen_size s,
                                          Screen_size o)
{
    std::vector<uint32_t> out((size_t)o.w * o.h);
    double const fx = (double)s.w / o.w, fy = (double)s.h / o.h;
    for (int j = 0; j < o.h; j++) {
        double const y0 = j * fy, y1 = (j + 1) * fy;
        for (int i = 0; i < o.w; i++) {
            double const x0 = i * fx, x1 = (i + 1) * fx;
            double sum[3] = {0, 0, 0};
            for (int y = (int)y0; y < s.h && y < y1; y++) {
                double const wy = std::min<double>(y + 1, y1) - std::max<double>(y, y0);
                for (int x = (int)x0; x < s.w && x < x1; x++) {
                    double const w   = wy * (std::min<double>(x + 1, x1) - std::max<double>(x, x0));
                    uint32_t const p = src[(size_t)y * s.w + x];
                    for (int c = 0; c < 3; c++) sum[c] += w * (p >> (8 * c) & 0xff);
                }
            }
            uint32_t v = 0;
            for (int c = 0; c < 3; c++) v |= (uint32_t)(sum[c] / (fx * fy) + 0.5) << (8 * c);
            out[(size_t)j * o.w + i] = v;
        }
    }
    return out;
}

/* the w x h rectangle at (x, y) of a picture of size `s`, black where it leaves the picture */
inline std::vector<uint32_t> cut(std::vector<uint32_t> const &src, Screen_size s, int x, int y,
                                 int w, int h)
{
    std::vector<uint32_t> out((size_t)w * h, 0);
    for (int j = 0; j < h; j++)
        for (int i = 0; i < w; i++)
            if (x + i >= 0 && x + i < s.w && y + j >= 0 && y + j < s.h)
                out[(size_t)j * w + i] = src[(size_t)(y + j) * s.w + x + i];
    return out;
}

/* the first pixel of `got` (`stride` a row) more than one step from `ref`, or "" */
inline std::string off_by_more_than_one(uint32_t const *got, unsigned stride,
                                        std::vector<uint32_t> const &ref, Screen_size o)
{
    for (int y = 0; y < o.h; y++)
        for (int x = 0; x < o.w; x++) {
            uint32_t const a = got[(size_t)y * stride + x], b = ref[(size_t)y * o.w + x];
            for (int c = 0; c < 32; c += 8) {
                int const d = (int)(a >> c & 0xff) - (int)(b >> c & 0xff);
                if (d > 1 || d < -1)
                    return "pixel " + std::to_string(x) + "," + std::to_string(y) + ": " +
                           std::to_string(a) + " instead of " + std::to_string(b);
            }
        }
    return "";
}

/* whether pixel (x, y) lies in `r` */
inline bool inside(Capture::Rect r, unsigned x, unsigned y)
{
    return (int)x >= r.x && (int)x < r.x + r.w && (int)y >= r.y && (int)y < r.y + r.h;
}

} /* namespace Test */
