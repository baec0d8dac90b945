// SPDX-License-Identifier: Apache-2.0
#include "capture/wayland/output_transform.h"

#include "capture/view/source.h"

#include <algorithm>
#include <cstdlib>

namespace Capture::Service {

using Protocol::Rect;

char const *Output_transform::name(int transform)
{
    static char const *const names[] = {"normal",  "90",         "180",         "270",
                                        "flipped", "flipped-90", "flipped-180", "flipped-270"};
    return known(transform) ? names[transform] : "unknown";
}

Screen_size Output_transform::upright_size(int w, int h, int transform)
{
    bool const turned = transform % 2 == 1; /* 90, 270 and their flipped forms */
    return turned ? Screen_size{h, w} : Screen_size{w, h};
}

/*
 * Each transform is a map of the buffer's pixel (bx, by) to the upright
 * one: 90 turns the buffer a quarter clockwise, so that its left column
 * becomes the top row, 270 a quarter the other way; a flipped one mirrors
 * left and right after the turn. Stored bottom row first, the buffer's
 * memory row my holds its row H - 1 - my, which folds into the same map.
 */
Output_transform::Output_transform(int transform, int w, int h, bool y_invert)
    : _buffer_w(w),
      _buffer_h(h),
      _turned(transform % 2 == 1)
{
    struct Map
    {
        int a, b, c, d, e, f; /* c and f in units of W - 1 and H - 1 */
        bool c_of_h, f_of_h;
    };
    /* upright x = a bx + b by + c, y = d bx + e by + f */
    static Map const maps[] = {
        {1, 0, 0, 0, 1, 0, false, false},  /* normal */
        {0, -1, 1, 1, 0, 0, true, false},  /* 90: (H-1-by, bx) */
        {-1, 0, 1, 0, -1, 1, false, true}, /* 180: (W-1-bx, H-1-by) */
        {0, 1, 0, -1, 0, 1, false, false}, /* 270: (by, W-1-bx) */
        {-1, 0, 1, 0, 1, 0, false, false}, /* flipped: (W-1-bx, by) */
        {0, 1, 0, 1, 0, 0, false, false},  /* flipped-90: (by, bx) */
        {1, 0, 0, 0, -1, 1, false, true},  /* flipped-180: (bx, H-1-by) */
        {0, -1, 1, -1, 0, 1, true, false}, /* flipped-270: (H-1-by, W-1-bx) */
    };
    Map const &m = maps[known(transform) ? transform : 0];
    _a           = m.a;
    _b           = m.b;
    _c           = m.c * ((m.c_of_h ? h : w) - 1);
    _d           = m.d;
    _e           = m.e;
    _f           = m.f * ((m.f_of_h ? h : w) - 1);
    if (y_invert) {
        /* by = H - 1 - my */
        _c += _b * (h - 1);
        _f += _e * (h - 1);
        _b = -_b;
        _e = -_e;
    }
}

Rect Output_transform::upright(Rect r) const
{
    r = intersection(r, Rect{0, 0, _buffer_w, _buffer_h});
    if (r.w <= 0 || r.h <= 0) return Rect{};
    int const x0 = r.x, y0 = r.y, x1 = r.x + r.w - 1, y1 = r.y + r.h - 1;
    int const ux0 = _a * x0 + _b * y0 + _c, uy0 = _d * x0 + _e * y0 + _f;
    int const ux1 = _a * x1 + _b * y1 + _c, uy1 = _d * x1 + _e * y1 + _f;
    return Rect{std::min(ux0, ux1), std::min(uy0, uy1), std::abs(ux1 - ux0) + 1,
                std::abs(uy1 - uy0) + 1};
}

/*
 * The map is a turn and a mirror, so its inverse is its transpose:
 * bx = a (ux - c) + d (uy - f), by = b (ux - c) + e (uy - f). Each step
 * right or down in the upright picture is a fixed step in memory.
 */
void Output_transform::copy(uint32_t const *buffer, unsigned stride,
                            Wayland_pixels::Layout const &layout, Rect r, uint32_t *dst,
                            unsigned dst_w, unsigned dst_x, unsigned dst_y) const
{
    Screen_size const up =
        _turned ? Screen_size{_buffer_h, _buffer_w} : Screen_size{_buffer_w, _buffer_h};
    Rect const clipped = intersection(r, Rect{0, 0, up.w, up.h});
    if (clipped.w <= 0 || clipped.h <= 0) return;
    dst_x += (unsigned)(clipped.x - r.x);
    dst_y += (unsigned)(clipped.y - r.y);

    long const s     = stride;
    long const bx    = (long)_a * (clipped.x - _c) + (long)_d * (clipped.y - _f);
    long const by    = (long)_b * (clipped.x - _c) + (long)_e * (clipped.y - _f);
    long const right = _a + _b * s, down = _d + _e * s;
    uint32_t const *row_start = buffer + by * s + bx;
    for (int y = 0; y < clipped.h; y++, row_start += down) {
        uint32_t *out      = dst + (unsigned long)(dst_y + y) * dst_w + dst_x;
        uint32_t const *in = row_start;
        for (int x = 0; x < clipped.w; x++, in += right) out[x] = Wayland_pixels::xrgb(*in, layout);
    }
}

} /* namespace Capture::Service */
