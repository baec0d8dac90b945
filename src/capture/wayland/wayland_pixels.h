// SPDX-License-Identifier: Apache-2.0
/*
 * The pixel layouts a compositor may write into a screencopy buffer, and
 * the fix-up that turns what it wrote into the capture buffer's XRGB.
 *
 * Only 32-bit layouts are taken: the compositor writes them in place, into
 * the session's buffer, and the fix-up rearranges each pixel where it lies.
 * Pure functions of their arguments; any thread.
 */
#pragma once

#include <cstdint>

namespace Capture::Service::Wayland_pixels {

/* where blue, green and red sit in a 32-bit little-endian pixel of a wl_shm format */
struct Layout
{
    uint32_t format; /* wl_shm format code */
    unsigned char b, g, r;
};

/* one pixel in `layout` as XRGB with a zero unused byte */
inline uint32_t xrgb(uint32_t pixel, Layout const &layout)
{
    return (pixel >> layout.b * 8 & 0xff) | (pixel >> layout.g * 8 & 0xff) << 8 |
           (pixel >> layout.r * 8 & 0xff) << 16;
}

/* the layout of a wl_shm format, or nullptr when it is not a 32-bit RGB one */
Layout const *layout_of(uint32_t format);

/* the format's name for messages: its fourcc, or a number */
void format_name(uint32_t format, char (&name)[16]);

/*
 * Turn a w x h block of pixels in `layout`, rows packed, into XRGB with a
 * zero unused byte; with `y_invert` the compositor wrote it bottom row
 * first, and the rows are put the right way up.
 */
void to_xrgb(uint32_t *block, unsigned w, unsigned h, Layout const &layout, bool y_invert);

} /* namespace Capture::Service::Wayland_pixels */
