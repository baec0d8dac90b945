// SPDX-License-Identifier: Apache-2.0
/*
 * How an output's picture lies in a screencopy buffer of the whole output,
 * and the copy that puts it upright.
 *
 * A compositor renders an output into a buffer of the output's mode and
 * the output turns it by its transform (wl_output.transform) on the way to
 * the eye; the buffer may also be stored bottom row first (the frame's
 * y-invert flag). The upright picture is what the eye sees: the output's
 * physical pixels, the mode's width and height swapped by a quarter turn.
 * The scale plays no part here: it only says how large the compositor
 * draws, never how many pixels there are.
 *
 * Pure values and functions; any thread.
 */
#pragma once

#include "capture/view/view_layout.h"
#include "capture/vocabulary/protocol.h"
#include "capture/wayland/wayland_pixels.h"

#include <cstdint>

namespace Capture::Service {

class Output_transform
{
private:
    /* upright (ux, uy) of buffer (bx, by): ux = a bx + b by + c, uy = d bx + e by + f */
    int _a = 1, _b = 0, _c = 0, _d = 0, _e = 1, _f = 0;
    int _buffer_w = 0, _buffer_h = 0;
    bool _turned = false;

public:
    enum : int { HIGHEST = 7 }; /* wl_output's transforms are 0 (normal) to 7 (flipped-270) */

    /* whether the transform number is one this code knows */
    static bool known(int transform) { return transform >= 0 && transform <= HIGHEST; }

    /*
     * its name as wl_output's enumeration has it: "normal", "90", ...,
     * "flipped-270", turning counter-clockwise (sway's `transform 90` turns
     * clockwise and is 270 here)
     */
    static char const *name(int transform);

    /* the upright size of a w x h mode */
    static Screen_size upright_size(int w, int h, int transform);

    /* for a buffer of the whole w x h mode, `transform` known, bottom row first with `y_invert` */
    Output_transform(int transform, int w, int h, bool y_invert);

    /* the upright rectangle that the buffer's rectangle `r` (memory coordinates) shows */
    Protocol::Rect upright(Protocol::Rect r) const;

    /*
     * Copy the upright picture's rectangle `r` (within the upright size)
     * from `buffer` (rows `stride` pixels apart, in `layout`) as XRGB into
     * `dst` at (dst_x, dst_y), whose rows are `dst_w` pixels apart
     */
    void copy(uint32_t const *buffer, unsigned stride, Wayland_pixels::Layout const &layout,
              Protocol::Rect r, uint32_t *dst, unsigned dst_w, unsigned dst_x,
              unsigned dst_y) const;
};

} /* namespace Capture::Service */
