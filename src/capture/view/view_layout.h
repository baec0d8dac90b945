// SPDX-License-Identifier: Apache-2.0
/*
 * Where a view puts the screen in a session's buffer: pure geometry.
 *
 * A layout says which screen rectangle the source fills (the canvas) and
 * where the screen appears in the buffer. For crop:X,Y asked at (x, y) the
 * canvas is the buffer itself, showing the window at (X + x, Y + y). For fit
 * the whole screen is shown wherever a client asks: a screen no larger than
 * the buffer is centred unscaled (a canvas that is the buffer again, its
 * corner left of and above the screen), a larger one is scaled down into
 * the centred `shown` rectangle from a canvas of the whole screen. A region
 * is placed the same way as if it were the screen: centred unscaled in a
 * canvas that is the buffer, or scaled from a canvas that is the region;
 * either way only its part on the screen is shown, the rest is black.
 *
 * Pure values; any thread.
 */
#pragma once

#include "capture/view/view.h"
#include "capture/vocabulary/protocol.h"

/* the shared core exports what it declares */
#pragma GCC visibility push(default)
namespace Capture::Service {

struct Screen_size
{
    int w = 0, h = 0;

    bool operator==(Screen_size const &) const = default;
};

struct View_layout
{
    Screen_size screen{};
    Protocol::Rect area{};    /* the canvas, in screen coordinates */
    Protocol::Rect visible{}; /* what of the canvas shows the screen, in screen coordinates */
    Protocol::Rect shown{};   /* the canvas's picture in the buffer, in buffer coordinates */
    bool scaled = false;      /* the canvas is the whole area, scaled into `shown` */

    bool operator==(View_layout const &) const;
};

/* the layout of `view` asked at `at` for a screen of `screen` and a w x h buffer */
View_layout view_layout(View_spec const &view, Protocol::Position at, Screen_size screen,
                        unsigned w, unsigned h);

/* the scaled size of a larger screen or region in a w x h buffer: aspect kept, at least 1 x 1 */
Screen_size fit_size(Screen_size screen, unsigned w, unsigned h);

} /* namespace Capture::Service */

#pragma GCC visibility pop
