// SPDX-License-Identifier: Apache-2.0
#include "capture/wayland/wayland_pixels.h"

#include <cstdio>
#include <wayland-client-protocol.h>

namespace Capture::Service::Wayland_pixels {

namespace {

/* the formats' names list the components from the most significant byte down */
Layout const layouts[] = {
    {WL_SHM_FORMAT_XRGB8888, 0, 1, 2}, {WL_SHM_FORMAT_ARGB8888, 0, 1, 2},
    {WL_SHM_FORMAT_XBGR8888, 2, 1, 0}, {WL_SHM_FORMAT_ABGR8888, 2, 1, 0},
    {WL_SHM_FORMAT_RGBX8888, 1, 2, 3}, {WL_SHM_FORMAT_RGBA8888, 1, 2, 3},
    {WL_SHM_FORMAT_BGRX8888, 3, 2, 1}, {WL_SHM_FORMAT_BGRA8888, 3, 2, 1},
};

bool is_xrgb(Layout const &l) { return l.b == 0 && l.g == 1 && l.r == 2; }

/* `n` pixels of `src` in `l` as XRGB into `dst`; the two may be the same */
void convert(uint32_t *dst, uint32_t const *src, unsigned n, Layout const &l)
{
    if (is_xrgb(l)) {
        for (unsigned i = 0; i < n; i++) dst[i] = src[i] & 0x00ffffff;
        return;
    }
    for (unsigned i = 0; i < n; i++) dst[i] = xrgb(src[i], l);
}

} /* anonymous namespace */

Layout const *layout_of(uint32_t format)
{
    for (Layout const &l : layouts)
        if (l.format == format) return &l;
    return nullptr;
}

void format_name(uint32_t format, char (&name)[16])
{
    /* the two oldest formats have small numbers instead of fourccs */
    bool printable = format > 0xffff;
    for (int i = 0; printable && i < 4; i++) {
        char const c = (char)(format >> i * 8);
        printable    = c >= ' ' && c <= '~';
    }
    if (printable)
        snprintf(name, sizeof(name), "%c%c%c%c", (char)format, (char)(format >> 8),
                 (char)(format >> 16), (char)(format >> 24));
    else
        snprintf(name, sizeof(name), "%u", format);
}

void to_xrgb(uint32_t *block, unsigned w, unsigned h, Layout const &layout, bool y_invert)
{
    if (!y_invert) {
        convert(block, block, w * h, layout);
        return;
    }

    /* swap the rows from both ends inwards, converting each on the way */
    for (unsigned top = 0, bottom = h; top < bottom--; top++) {
        uint32_t *const a = block + (unsigned long)top * w;
        uint32_t *const b = block + (unsigned long)bottom * w;
        if (a == b) {
            convert(a, a, w, layout);
            break;
        }
        for (unsigned i = 0; i < w; i++) {
            uint32_t const upper = a[i];
            convert(a + i, b + i, 1, layout);
            convert(b + i, &upper, 1, layout);
        }
    }
}

} /* namespace Capture::Service::Wayland_pixels */
