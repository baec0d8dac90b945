// SPDX-License-Identifier: Apache-2.0
#include "capture/x11/x11_cursor_overlay.h"

#include <cstring>

namespace Capture::Service {

using Protocol::Rect;

// Draws the cursor into the pixel buffer and keeps the pixels it covers, so that they can be put
// back. place() saves them in _under and their rectangle in _drawn; lift() copies them back but
// leaves _drawn set, because the next place() reports that area as changed. Lift before placing
// again, or the old cursor is saved as background.
void Cursor_overlay::lift(Pixels const &pixels)
{
    Rect const d = _drawn;
    for (int row = 0; row < d.h; row++)
        memcpy(pixels.base + (unsigned long)(d.y + row) * pixels.w + d.x,
               _under.data() + (unsigned long)row * d.w, (unsigned long)d.w * 4);
}

Rect Cursor_overlay::place(Pixels const &pixels, Cursor_image const &cursor,
                           Protocol::Position view, Rect clip)
{
    Rect const old  = _drawn;
    bool const same = _shown && cursor.x == _x && cursor.y == _y && cursor.serial == _serial;

    Rect const at_screen{cursor.x, cursor.y, (int32_t)cursor.w, (int32_t)cursor.h};
    Rect const d = intersection(to_buffer(at_screen, view, pixels.w, pixels.h), clip);

    _drawn  = d;
    _x      = cursor.x;
    _y      = cursor.y;
    _serial = cursor.serial;
    _shown  = true;

    _under.resize((unsigned long)d.w * d.h);
    for (int row = 0; row < d.h; row++) {
        uint32_t *const line = pixels.base + (unsigned long)(d.y + row) * pixels.w + d.x;
        memcpy(_under.data() + (unsigned long)row * d.w, line, (unsigned long)d.w * 4);

        /* the image's pixel for buffer column d.x + col */
        long const image_row = (long)view.y + d.y + row - cursor.y;
        // Skips the image columns cut off at the left: with view.x 100, cursor.x 90 and d.x 0,
        // reading starts at image column 10.
        uint32_t const *src =
            cursor.argb.data() + image_row * cursor.w + ((long)view.x + d.x - cursor.x);
        for (int col = 0; col < d.w; col++) line[col] = over(src[col], line[col]);
    }
    return same ? Rect{0, 0, 0, 0} : bounding_box(old, d);
}

} /* namespace Capture::Service */
