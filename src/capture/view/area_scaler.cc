// SPDX-License-Identifier: Apache-2.0
#include "capture/view/area_scaler.h"

#include "capture/view/source.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Capture::Service {

using Protocol::Rect;

namespace {

/* the weights' fractional bits, and those of a column of screen rows summed down */
enum : unsigned { WEIGHT_BITS = 14, LINE_BITS = 7 };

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
    unsigned most_cols = 0, most_rows = 0;
    for (Span const &c : _cols) most_cols = std::max(most_cols, c.count);
    for (Span const &r : _rows) most_rows = std::max(most_rows, r.count);
    _col_pairs = (most_cols + 1) / 2;
    _col_pair.assign((size_t)ow * _col_pairs, 0);
    for (unsigned i = 0; i < ow; i++)
        for (unsigned j = 0; j < _cols[i].count; j++)
            _col_pair[i * _col_pairs + j / 2] |= (uint32_t)_weights[_cols[i].weights + j]
                                                 << (16 * (j % 2));
    /* a column's last pair may reach one pixel past the screen, with weight 0 */
    _line.assign((size_t)(sw + 1) * 4, 0);
    _row_ptr.resize(most_rows + 1);
    _row_pair.resize((most_rows + 1) / 2);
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
 * size, rounding to nearest: through a reciprocal, or on SSE2 in floats,
 * four channels at once.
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
#if defined(__SSE2__)
        /*
         * A pixel's four channel sums at once; (sum + half + 0.5) / (kx * ky)
         * in floats truncates to what the integer division gives, as the
         * exact quotient stays half a step of 1 / (kx * ky) off an integer
         */
        __m128i const zero = _mm_setzero_si128();
        __m128 const round = _mm_set1_ps((float)half + 0.5f);
        __m128 const scale = _mm_set1_ps(1.0f / (float)(kx * ky));
        for (int ox = part.x; ox < part.x + part.w; ox++) {
            __m128i sum = _mm_setzero_si128();
            for (unsigned j = 0; j < kx; j++, s += 4)
                sum = _mm_add_epi16(sum, _mm_loadl_epi64(reinterpret_cast<__m128i const *>(s)));
            __m128 const mean = _mm_mul_ps(
                _mm_add_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(sum, zero)), round), scale);
            __m128i const bytes32 = _mm_cvttps_epi32(mean);
            __m128i const bytes16 = _mm_packs_epi32(bytes32, bytes32);
            out[ox] = (uint32_t)_mm_cvtsi128_si32(_mm_packus_epi16(bytes16, bytes16)) & 0xffffff;
        }
#else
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
#endif
    }
}

/*
 * Other ratios, separably, each output row in two passes: its screen rows
 * are summed down by their coverage into _line (LINE_BITS fractional
 * bits), then each output pixel sums its span of _line across by the
 * columns' coverage and rounds to 8 bits. Summing down first reads every
 * screen row once for each output row it falls in (once or twice) and
 * leaves the pass across, whose spans differ from pixel to pixel, to the
 * output rows alone. Both passes take their weights two at a time, as
 * SSE2's multiply-add of 16-bit pairs does; an odd count's last pair has
 * weight 0.
 */
void Area_scaler::_scale_weighted(uint32_t const *src, uint32_t *dst, unsigned dst_stride,
                                  Rect part)
{
    unsigned const sw    = (unsigned)_src.w;
    unsigned const first = _cols[(unsigned)part.x].first;
    Span const &last     = _cols[(unsigned)(part.x + part.w - 1)];
    size_t const bytes   = (size_t)(last.first + last.count - first) * 4;

    for (int oy = part.y; oy < part.y + part.h; oy++) {
        Span const &rows     = _rows[(unsigned)oy];
        unsigned const pairs = (rows.count + 1) / 2;
        for (unsigned k = 0; k < pairs * 2; k++) {
            bool const in = k < rows.count;
            _row_ptr[k]   = reinterpret_cast<uint8_t const *>(
                src + (size_t)(rows.first + (in ? k : 0)) * sw + first);
            uint32_t const w = in ? _weights[rows.weights + k] : 0;
            _row_pair[k / 2] = k % 2 ? _row_pair[k / 2] | w << 16 : w;
        }
        _sum_down(pairs, bytes);
        _sum_across(first, part, dst + (size_t)oy * dst_stride + part.x);
    }
}

/* _line's first `bytes` values: the rows of _row_ptr weighted by _row_pair, rounded */
void Area_scaler::_sum_down(unsigned pairs, size_t bytes)
{
    uint8_t const *const *const rows = _row_ptr.data();
    uint32_t const *const weights    = _row_pair.data();
    int16_t *const line              = _line.data();
    unsigned const shift             = WEIGHT_BITS - LINE_BITS;
    size_t i                         = 0;
#if defined(__SSE2__)
    __m128i const zero = _mm_setzero_si128(), half = _mm_set1_epi32(1 << (shift - 1));
    for (; i + 16 <= bytes; i += 16) {
        __m128i sum[4] = {zero, zero, zero, zero};
        for (unsigned p = 0; p < pairs; p++) {
            __m128i const a = _mm_loadu_si128(reinterpret_cast<__m128i const *>(rows[2 * p] + i));
            __m128i const b =
                _mm_loadu_si128(reinterpret_cast<__m128i const *>(rows[2 * p + 1] + i));
            __m128i const w  = _mm_set1_epi32((int)weights[p]);
            __m128i const lo = _mm_unpacklo_epi8(a, b), hi = _mm_unpackhi_epi8(a, b);
            /* 16-bit pairs (a byte, the byte under it) times (its weight, the other's) */
            sum[0] = _mm_add_epi32(sum[0], _mm_madd_epi16(_mm_unpacklo_epi8(lo, zero), w));
            sum[1] = _mm_add_epi32(sum[1], _mm_madd_epi16(_mm_unpackhi_epi8(lo, zero), w));
            sum[2] = _mm_add_epi32(sum[2], _mm_madd_epi16(_mm_unpacklo_epi8(hi, zero), w));
            sum[3] = _mm_add_epi32(sum[3], _mm_madd_epi16(_mm_unpackhi_epi8(hi, zero), w));
        }
        for (__m128i &v : sum) v = _mm_srli_epi32(_mm_add_epi32(v, half), (int)shift);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(line + i), _mm_packs_epi32(sum[0], sum[1]));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(line + i + 8),
                         _mm_packs_epi32(sum[2], sum[3]));
    }
#endif
    for (; i < bytes; i++) {
        uint32_t sum = 0;
        for (unsigned p = 0; p < pairs; p++)
            sum += rows[2 * p][i] * (weights[p] & 0xffff) + rows[2 * p + 1][i] * (weights[p] >> 16);
        line[i] = (int16_t)((sum + (1u << (shift - 1))) >> shift);
    }
}

/* output pixels `part.x` on of one row into `out`, from _line, whose pixel 0 is screen column
 * `first` */
void Area_scaler::_sum_across(unsigned first, Rect part, uint32_t *out)
{
    unsigned const shift = WEIGHT_BITS + LINE_BITS;
#if defined(__SSE2__)
    __m128i const half = _mm_set1_epi32(1 << (shift - 1));
#endif
    for (int i = 0; i < part.w; i++) {
        unsigned const ox             = (unsigned)(part.x + i);
        Span const &cols              = _cols[ox];
        int16_t const *l              = _line.data() + (size_t)(cols.first - first) * 4;
        uint32_t const *const weights = _col_pair.data() + (size_t)ox * _col_pairs;
        unsigned const pairs          = (cols.count + 1) / 2;
#if defined(__SSE2__)
        __m128i sum = _mm_setzero_si128();
        for (unsigned p = 0; p < pairs; p++, l += 8) {
            /* two pixels' channels as pairs (b0 b1 g0 g1 r0 r1 x0 x1) times their weights */
            __m128i const v = _mm_loadu_si128(reinterpret_cast<__m128i const *>(l));
            sum = _mm_add_epi32(sum, _mm_madd_epi16(_mm_unpacklo_epi16(v, _mm_srli_si128(v, 8)),
                                                    _mm_set1_epi32((int)weights[p])));
        }
        sum    = _mm_srli_epi32(_mm_add_epi32(sum, half), (int)shift);
        sum    = _mm_packs_epi32(sum, sum);
        out[i] = (uint32_t)_mm_cvtsi128_si32(_mm_packus_epi16(sum, sum)) & 0xffffff;
#else
        uint32_t sum[3] = {0, 0, 0};
        for (unsigned p = 0; p < pairs; p++, l += 8)
            for (unsigned c = 0; c < 3; c++)
                sum[c] += (uint32_t)l[c] * (weights[p] & 0xffff) +
                          (uint32_t)l[4 + c] * (weights[p] >> 16);
        auto const channel = [&](unsigned c) {
            return std::min<uint32_t>(255, (sum[c] + (1u << (shift - 1))) >> shift);
        };
        out[i] = channel(2) << 16 | channel(1) << 8 | channel(0);
#endif
    }
}

} /* namespace Capture::Service */
