// SPDX-License-Identifier: Apache-2.0
/*
 * Scaling a screen down by area averaging (a box filter): each output pixel
 * is the mean of the screen pixels it covers, weighted by how much of each
 * it covers, so that thin lines and text stay visible instead of being
 * skipped.
 *
 * Whole ratios (1920 x 1080 to 640 x 360 averages 3 x 3 blocks) take a fast
 * path of plain sums; other ratios use exact coverage weights, quantised
 * to 14 bits per axis so that a flat area keeps its colour exactly and any
 * other pixel is within one step of the exact mean. Both passes of those
 * run on SSE2 where the machine has it (every x86-64), a plain loop
 * elsewhere.
 *
 * All storage is taken by the constructor; scaling allocates nothing.
 * Pixels are XRGB (0x00RRGGBB); the unused byte of the output is 0. One
 * thread at a time.
 */
#pragma once

#include "capture/view/view_layout.h"

#include <cstdint>
#include <vector>

/* the shared core exports what it declares */
#pragma GCC visibility push(default)
namespace Capture::Service {

class Area_scaler
{
private:
    /* the screen pixels that one output column or row averages, and where its weights are */
    struct Span
    {
        unsigned first, count, weights;
    };

    Screen_size const _src, _out;
    unsigned _kx = 0, _ky = 0; /* the whole ratios, 0 where the ratio is not whole */
    uint64_t _reciprocal = 0;  /* 2^32 / (_kx * _ky), rounded up */
    std::vector<Span> _cols{}, _rows{};
    std::vector<uint16_t> _weights{}; /* each span's weights, summing to 1 << 14 */
    std::vector<uint16_t> _sums{};    /* whole ratios: a band's column sums, 4 a pixel */

    /* other ratios */
    std::vector<int16_t> _line{};      /* an output row's screen rows summed down, 4 a pixel */
    unsigned _col_pairs = 0;           /* the most weights a column span has, halved up */
    std::vector<uint32_t> _col_pair{}; /* each column's weights two by two, _col_pairs apart */
    std::vector<uint8_t const *> _row_ptr{}; /* the screen rows of an output row, even in number */
    std::vector<uint32_t> _row_pair{};       /* and their weights two by two */

    static void _spans(unsigned src, unsigned out, std::vector<Span> &spans,
                       std::vector<uint16_t> &weights);

    void _scale_whole(uint32_t const *src, uint32_t *dst, unsigned dst_stride, Protocol::Rect part);
    void _scale_weighted(uint32_t const *src, uint32_t *dst, unsigned dst_stride,
                         Protocol::Rect part);
    void _sum_down(unsigned pairs, size_t bytes);
    void _sum_across(unsigned first, Protocol::Rect part, uint32_t *out);

public:
    /* from a `src` screen to an `out` picture no larger than it, neither empty */
    Area_scaler(Screen_size src, Screen_size out);

    Screen_size out() const { return _out; }

    /* the output pixels that read screen rectangle `r`, rounded outwards, within the output */
    Protocol::Rect covering(Protocol::Rect r) const;

    /*
     * Write the output pixels of `part` (output coordinates, within the
     * output) from `src` (the whole screen, rows packed) into `dst`, the
     * output's top-left pixel, `dst_stride` pixels a row.
     */
    void scale(uint32_t const *src, uint32_t *dst, unsigned dst_stride, Protocol::Rect part);
};

} /* namespace Capture::Service */

#pragma GCC visibility pop
