// SPDX-License-Identifier: Apache-2.0
#include "capture/sources/area_scaler.h"

#include "capture/sources/source.h"

#include <algorithm>
#include <cstring>

namespace Capture::Service {

using Protocol::Rect;

namespace {

enum : unsigned { WEIGHT_BITS = 14, LINE_BITS = 8 };

/* whole ratios whose band sums still fit 16 bits */
enum : unsigned { MAX_WHOLE_RATIO = 16 };

} /* anonymous namespace */

/*
 * Output pixel i covers the screen interval [i * src, (i + 1) * src) in
 * units of 1/out of a screen pixel, screen pixel k the interval
 * [k * out, (k + 1) * out): the overlap is k's weight. The quantised
 * weights are differences of the rounded running sum, so each span's add
 * up to 1 << WEIGHT_BITS exactly.
 */
void Area_scaler::_spans(unsigned src, unsigned out, std::vector<Span> &spans,
                         std::vector<uint16_t> &weights)
{
    spans.resize(out);
    for (unsigned i = 0; i < out; i++) {
        uint64_t const lo = (uint64_t)i * src, hi = lo + src;
        unsigned const first = (unsigned)(lo / out);
        unsigned const last  = (unsigned)((hi + out - 1) / out); /* one past */
        spans[i]             = Span{first, last - first, (unsigned)weights.size()};
        uint64_t sum = 0, quantised = 0;
        for (unsigned k = first; k < last; k++) {
            uint64_t const a = std::max<uint64_t>(lo, (uint64_t)k * out);
            uint64_t const b = std::min<uint64_t>(hi, (uint64_t)(k + 1) * out);
            sum += b - a;
            uint64_t const q = ((sum << WEIGHT_BITS) + src / 2) / src;
            weights.push_back((uint16_t)(q - quantised));
            quantised = q;
        }
    }
}

Area_scaler::Area_scaler(Screen_size src, Screen_size out) : _src(src), _out(out)
{
    unsigned const sw = (unsigned)src.w, sh = (unsigned)src.h;
    unsigned const ow = (unsigned)out.w, oh = (unsigned)out.h;
    if (sw % ow == 0 && sh % oh == 0 && sw / ow <= MAX_WHOLE_RATIO && sh / oh <= MAX_WHOLE_RATIO) {
        _kx         = sw / ow;
        _ky         = sh / oh;
        _reciprocal = ((uint64_t)1 << 32) / (_kx * _ky) + 1;
        _sums.resize((size_t)sw * 4);
        return;
    }
    _spans(sw, ow, _cols, _weights);
    _spans(sh, oh, _rows, _weights);
    _line.resize((size_t)ow * 3);
    _acc.resize((size_t)ow * 3);
}

Rect Area_scaler::covering(Rect r) const
{
    r = intersection(r, Rect{0, 0, _src.w, _src.h});
    if (r.empty()) return Rect{0, 0, 0, 0};
    auto const down = [](long long v, long long out, long long src) { return v * out / src; };
    auto const up   = [](long long v, long long out, long long src) {
        return (v * out + src - 1) / src;
    };
    int const x0 = (int)down(r.x, _out.w, _src.w), x1 = (int)up(r.x + r.w, _out.w, _src.w);
    int const y0 = (int)down(r.y, _out.h, _src.h), y1 = (int)up(r.y + r.h, _out.h, _src.h);
    return Rect{x0, y0, x1 - x0, y1 - y0};
}

void Area_scaler::scale(uint32_t const *src, uint32_t *dst, unsigned dst_stride, Rect part)
{
    part = intersection(part, Rect{0, 0, _out.w, _out.h});
    if (part.empty()) return;
    if (_kx)
        _scale_whole(src, dst, dst_stride, part);
    else
        _scale_weighted(src, dst, dst_stride, part);
}

/*
 * Whole ratios: for each output row, the bytes of its _ky screen rows are
 * summed column by column (a loop the compiler vectorises), then each
 * output pixel adds _kx of those sums per channel and divides by the block's
 * size through a reciprocal, rounding to nearest.
 */
void Area_scaler::_scale_whole(uint32_t const *src, uint32_t *dst, unsigned dst_stride, Rect part)
{
    unsigned const sw = (unsigned)_src.w, kx = _kx, ky = _ky;
    unsigned const half     = kx * ky / 2;
    size_t const first_byte = (size_t)part.x * kx * 4;
    size_t const bytes      = (size_t)part.w * kx * 4;
    uint16_t *const sums    = _sums.data() + first_byte;

    for (int oy = part.y; oy < part.y + part.h; oy++) {
        auto const *row =
            reinterpret_cast<uint8_t const *>(src + (size_t)oy * ky * sw) + first_byte;
        for (size_t i = 0; i < bytes; i++) sums[i] = row[i];
        for (unsigned r = 1; r < ky; r++) {
            row += (size_t)sw * 4;
            for (size_t i = 0; i < bytes; i++) sums[i] = (uint16_t)(sums[i] + row[i]);
        }

        uint32_t *const out = dst + (size_t)oy * dst_stride;
        uint16_t const *s   = sums;
        for (int ox = part.x; ox < part.x + part.w; ox++) {
            uint32_t b = 0, g = 0, r = 0;
            for (unsigned j = 0; j < kx; j++, s += 4) {
                b += s[0];
                g += s[1];
                r += s[2];
            }
            auto const mean = [&](uint32_t v) {
                return (uint32_t)((v + half) * _reciprocal >> 32);
            };
            out[ox] = mean(r) << 16 | mean(g) << 8 | mean(b);
        }
    }
}

/*
 * Other ratios, separably: each screen row that an output row covers is
 * averaged across into _line (8 fractional bits), weighted by the row's
 * coverage into _acc, and the sum is rounded to 8 bits.
 */
void Area_scaler::_scale_weighted(uint32_t const *src, uint32_t *dst, unsigned dst_stride,
                                  Rect part)
{
    unsigned const sw             = (unsigned)_src.w;
    uint16_t const *const weights = _weights.data();
    uint32_t *const acc           = _acc.data();
    uint16_t *const line          = _line.data();
    size_t const n                = (size_t)part.w * 3;

    for (int oy = part.y; oy < part.y + part.h; oy++) {
        Span const &rows = _rows[(unsigned)oy];
        memset(acc, 0, n * sizeof(*acc));
        for (unsigned k = 0; k < rows.count; k++) {
            uint32_t const *const row = src + (size_t)(rows.first + k) * sw;
            uint16_t *l               = line;
            for (int ox = part.x; ox < part.x + part.w; ox++, l += 3) {
                Span const &cols = _cols[(unsigned)ox];
                uint32_t b = 0, g = 0, r = 0;
                for (unsigned j = 0; j < cols.count; j++) {
                    uint32_t const p = row[cols.first + j], w = weights[cols.weights + j];
                    b += (p & 0xff) * w;
                    g += (p >> 8 & 0xff) * w;
                    r += (p >> 16 & 0xff) * w;
                }
                unsigned const shift = WEIGHT_BITS - LINE_BITS;
                l[0]                 = (uint16_t)((b + (1u << (shift - 1))) >> shift);
                l[1]                 = (uint16_t)((g + (1u << (shift - 1))) >> shift);
                l[2]                 = (uint16_t)((r + (1u << (shift - 1))) >> shift);
            }
            uint32_t const w = weights[rows.weights + k];
            for (size_t i = 0; i < n; i++) acc[i] += line[i] * w;
        }

        unsigned const shift = WEIGHT_BITS + LINE_BITS;
        uint32_t *const out  = dst + (size_t)oy * dst_stride + part.x;
        for (int i = 0; i < part.w; i++) {
            auto const channel = [&](unsigned c) {
                return std::min<uint32_t>(255, (acc[i * 3 + c] + (1u << (shift - 1))) >> shift);
            };
            out[i] = channel(2) << 16 | channel(1) << 8 | channel(0);
        }
    }
}

} /* namespace Capture::Service */
