// SPDX-License-Identifier: Apache-2.0
/*
 * The animated test card of the `pattern` source.
 *
 * A 640 x 480 screen, the size of the plug-in's buffer, so that a capture
 * at (0, 0) shows all of it: eight colour bars (white, yellow, cyan, green,
 * magenta, red, blue, black; 80 pixels wide, 320 high), a grey ramp below
 * them (64 high, black on the left to white on the right), and a dark band
 * at the bottom that shows the frame number (modulo 10^8, eight digits of a
 * 3 x 5 font, each cell 10 pixels). An orange 48 x 48 block bounces over
 * the bars, eight pixels a frame horizontally and six vertically.
 *
 * Everything is a pure function of the frame number: frame N always looks
 * the same, and every frame differs from the one before (its counter).
 * Pixels are XRGB values (0x00RRGGBB); outside the card they are black.
 */
#pragma once

#include "capture/vocabulary/protocol.h"

namespace Capture::Service::Test_card {

enum : int {
    WIDTH  = 640,
    HEIGHT = 480,

    BAR_WIDTH   = 80,
    BARS_HEIGHT = 320,
    RAMP_TOP    = 320,
    BAND_TOP    = 384,

    BLOCK_SIZE   = 48,
    BLOCK_STEP_X = 8,
    BLOCK_STEP_Y = 6,

    DIGITS        = 8,
    DIGIT_CELL    = 10,
    DIGIT_ADVANCE = 4 * DIGIT_CELL,
    COUNTER_X     = 24,
    COUNTER_Y     = BAND_TOP + (HEIGHT - BAND_TOP - 5 * DIGIT_CELL) / 2,
};

enum : uint32_t {
    BLOCK_COLOUR = 0xff8000,
    BAND_COLOUR  = 0x202020,
    DIGIT_COLOUR = 0xffffff,
};

/* the block's square in frame `frame` */
Protocol::Rect block(uint64_t frame);

/* the counter's digits from index `first` (0 the leftmost) to the last */
Protocol::Rect counter(unsigned first = 0);

/* the colour at screen position (x, y) in frame `frame` */
uint32_t pixel(uint64_t frame, int x, int y);

/* the region of w x h pixels at (x, y) of frame `frame`, rows packed into `dst` */
void render(uint64_t frame, Protocol::Position at, unsigned w, unsigned h, uint32_t *dst);

/* the same, but only the pixels of `part` (buffer coordinates); the rest of `dst` is kept */
void render(uint64_t frame, Protocol::Position at, unsigned w, unsigned h, uint32_t *dst,
            Protocol::Rect part);

/*
 * What changed in the region between frame `frame` - 1 and `frame` (frame
 * above 0): the block's old and new squares, and the digits from the first
 * that differs. In buffer coordinates, clipped; empty entries are zero.
 */
Protocol::Affected_rects changes(uint64_t frame, Protocol::Position at, unsigned w, unsigned h);

} /* namespace Capture::Service::Test_card */
