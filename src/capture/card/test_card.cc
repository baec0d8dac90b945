// SPDX-License-Identifier: Apache-2.0
#include "capture/card/test_card.h"

#include "capture/view/source.h"

namespace Capture::Service::Test_card {

using Protocol::Affected_rects;
using Protocol::Position;
using Protocol::Rect;

namespace {

uint32_t const bar_colours[8] = {0xffffff, 0xffff00, 0x00ffff, 0x00ff00,
                                 0xff00ff, 0xff0000, 0x0000ff, 0x000000};

/* 3 x 5 digit font: five rows of three bits, the highest bit on the left */
unsigned char const font[10][5] = {
    {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1},
    {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7},
};

/* back and forth between 0 and span */
int bounce(uint64_t frame, unsigned step, unsigned span)
{
    uint64_t const p = (frame % (2 * span)) * step % (2 * span);
    return (int)(p <= span ? p : 2 * span - p);
}

/* the digit shown at index i (0 the leftmost) in frame `frame` */
unsigned digit(uint64_t frame, unsigned i)
{
    uint64_t n = frame % 100000000ULL;
    for (unsigned k = DIGITS - 1; k > i; k--) n /= 10;
    return (unsigned)(n % 10);
}

uint32_t background(int x, int y)
{
    if (y < BARS_HEIGHT) return bar_colours[x / BAR_WIDTH];
    if (y < BAND_TOP) {
        uint32_t const grey = (uint32_t)x * 255 / (WIDTH - 1);
        return grey << 16 | grey << 8 | grey;
    }
    return BAND_COLOUR;
}

bool inside(Rect const &r, int x, int y)
{
    return x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h;
}

bool digit_lit(uint64_t frame, int x, int y)
{
    Rect const all = counter(0);
    if (!inside(all, x, y)) return false;
    int const dx  = x - COUNTER_X;
    int const i   = dx / DIGIT_ADVANCE;
    int const col = (dx % DIGIT_ADVANCE) / DIGIT_CELL;
    int const row = (y - COUNTER_Y) / DIGIT_CELL;
    if (col > 2) return false; /* the gap between digits */
    return font[digit(frame, (unsigned)i)][row] & (4 >> col);
}

/* n pixels of one colour, 32 bytes a store */
void fill_pixels(uint32_t *p, long n, uint32_t colour)
{
    typedef uint32_t Octet __attribute__((vector_size(32)));
    Octet const v = {colour, colour, colour, colour, colour, colour, colour, colour};
    long i        = 0;
    for (; i + 8 <= n; i += 8) __builtin_memcpy(p + i, &v, sizeof(v));
    for (; i < n; i++) p[i] = colour;
}

} /* anonymous namespace */

Rect block(uint64_t frame)
{
    return Rect{bounce(frame, BLOCK_STEP_X, WIDTH - BLOCK_SIZE),
                bounce(frame, BLOCK_STEP_Y, BARS_HEIGHT - BLOCK_SIZE), BLOCK_SIZE, BLOCK_SIZE};
}

Rect counter(unsigned first)
{
    if (first >= DIGITS) return Rect{0, 0, 0, 0};
    return Rect{COUNTER_X + (int)first * DIGIT_ADVANCE, COUNTER_Y,
                (int)(DIGITS - first) * DIGIT_ADVANCE - DIGIT_CELL, 5 * DIGIT_CELL};
}

uint32_t pixel(uint64_t frame, int x, int y)
{
    if (x < 0 || y < 0 || x >= WIDTH || y >= HEIGHT) return 0;
    if (inside(block(frame), x, y)) return BLOCK_COLOUR;
    if (digit_lit(frame, x, y)) return DIGIT_COLOUR;
    return background(x, y);
}

void render(uint64_t frame, Position at, unsigned w, unsigned h, uint32_t *dst)
{
    render(frame, at, w, h, dst, Rect{0, 0, (int32_t)w, (int32_t)h});
}

void render(uint64_t frame, Position at, unsigned w, unsigned h, uint32_t *dst, Rect part)
{
    /*
     * Every row of a part of the card (bars, ramp, band, or off the card)
     * has the same background, so each part's background row is drawn once
     * and copied; the block and the counter's digits are then filled in as
     * runs of pixels. Only the columns [c0, c1) of the rows [r0, r1) are
     * touched.
     */
    Rect const clip = to_buffer(part, Position{0, 0}, w, h);
    if (clip.empty()) return;
    long const c0 = clip.x, c1 = (long)clip.x + clip.w;
    unsigned const r0 = (unsigned)clip.y, r1 = (unsigned)(clip.y + clip.h);

    enum { BARS, RAMP, BAND, OFF_CARD, PARTS };
    uint32_t const *background_row[PARTS] = {};

    /* the position in 64 bits: any 32-bit one, off the card by far, stays exact */
    long const ax = at.x, ay = at.y;

    /* fill screen columns [x0, x1) of one row, clipped to the columns drawn */
    auto fill = [&](uint32_t *line, long x0, long x1, uint32_t colour) {
        x0 = x0 - ax > c0 ? x0 - ax : c0;
        x1 = x1 - ax < c1 ? x1 - ax : c1;
        fill_pixels(line + x0, x1 - x0, colour);
    };

    Rect const blk = block(frame);
    unsigned shown[DIGITS];
    for (unsigned i = 0; i < DIGITS; i++) shown[i] = digit(frame, i);

    for (unsigned row = r0; row < r1; row++) {
        long const y           = ay + row;
        uint32_t *line         = dst + (unsigned long)row * w;
        bool const on          = y >= 0 && y < HEIGHT;
        int const part_of_card = !on               ? OFF_CARD
                                 : y < BARS_HEIGHT ? BARS
                                 : y < BAND_TOP    ? RAMP
                                                   : BAND;

        if (background_row[part_of_card]) {
            __builtin_memcpy(line + c0, background_row[part_of_card] + c0,
                             (unsigned long)(c1 - c0) * sizeof(uint32_t));
        } else {
            /* black off the card; each bar and the band in runs of one colour */
            long const card0 = c0 > -ax ? c0 : -ax;
            long const card1 = c1 < WIDTH - ax ? c1 : WIDTH - ax;
            if (!on || card1 <= card0) {
                fill(line, ax + c0, ax + c1, 0);
            } else {
                fill(line, ax + c0, ax + card0, 0);
                fill(line, ax + card1, ax + c1, 0);
                if (part_of_card == RAMP) {
                    for (long col = card0; col < card1; col++)
                        line[col] = background((int)(ax + col), (int)y);
                }
                for (long x = ax + card0; part_of_card != RAMP && x < ax + card1;) {
                    long const end =
                        part_of_card == BAND ? ax + card1 : (x / BAR_WIDTH + 1) * BAR_WIDTH;
                    fill(line, x, end, background((int)x, (int)y));
                    x = end;
                }
            }
        }
        if (!on) {
            background_row[part_of_card] = line;
            continue;
        }

        bool const digits_here = y >= COUNTER_Y && y < COUNTER_Y + 5 * DIGIT_CELL;
        bool const block_here  = y >= blk.y && y < blk.y + blk.h;
        if (!digits_here && !block_here) {
            background_row[part_of_card] = line;
            continue;
        }
        if (digits_here) {
            int const font_row = (int)(y - COUNTER_Y) / DIGIT_CELL;
            for (unsigned i = 0; i < DIGITS; i++) {
                unsigned char const bits = font[shown[i]][font_row];
                for (int col = 0; col < 3; col++) {
                    if (!(bits & (4 >> col))) continue;
                    long const x0 = COUNTER_X + (long)i * DIGIT_ADVANCE + col * DIGIT_CELL;
                    fill(line, x0, x0 + DIGIT_CELL, DIGIT_COLOUR);
                }
            }
        }
        if (block_here) fill(line, blk.x, blk.x + blk.w, BLOCK_COLOUR);
    }
}

Affected_rects changes(uint64_t frame, Position at, unsigned w, unsigned h)
{
    Affected_rects result{};
    if (frame == 0) return whole_buffer(w, h);

    result.rects[0] = to_buffer(bounding_box(block(frame - 1), block(frame)), at, w, h);

    unsigned first = 0;
    while (first < DIGITS && digit(frame - 1, first) == digit(frame, first)) first++;
    result.rects[1] = to_buffer(counter(first), at, w, h);

    /* keep the used entries first */
    if (result.rects[0].empty()) {
        result.rects[0] = result.rects[1];
        result.rects[1] = Rect{0, 0, 0, 0};
    }
    return result;
}

} /* namespace Capture::Service::Test_card */
