// SPDX-License-Identifier: Apache-2.0
/*
 * The pointer drawn into a session's buffer over the captured screen.
 *
 * The image is premultiplied ARGB (as XFixes gives it), composed over the
 * screen's pixels; the overlay keeps the screen pixels it covers, so that
 * the next capture can put them back before the screen is fetched again.
 * Each capture therefore runs: lift() before any pixel of the buffer is
 * written, then place() once the fetched rows are in.
 *
 * Storage grows with the largest pointer seen, not per capture. One
 * session's thread at a time.
 */
#pragma once

#include "capture/view/source.h"

#include <vector>

namespace Capture::Service {

/* the pointer as the server shows it: its image and where its top-left corner is */
struct Cursor_image
{
    int x = 0, y = 0; /* screen coordinates */
    unsigned w = 0, h = 0;
    uint32_t serial = 0;          /* changes with the image */
    std::vector<uint32_t> argb{}; /* w * h, premultiplied */
};

class Cursor_overlay
{
private:
    Protocol::Rect _drawn{0, 0, 0, 0}; /* where the pointer is in the buffer */
    std::vector<uint32_t> _under{};    /* the screen's pixels there, rows packed */
    int _x = 0, _y = 0;                /* the image drawn: its place and serial */
    uint32_t _serial = 0;
    bool _shown      = false;

public:
    /* put the screen's pixels back where the pointer is */
    void lift(Pixels const &pixels);

    /* forget the pointer without touching the buffer (the whole buffer is redrawn) */
    void drop()
    {
        _drawn = Protocol::Rect{0, 0, 0, 0};
        _shown = false;
    }

    /*
     * Draw `cursor` over the buffer, a region at `view`, only within `clip`
     * (the screen's part, in buffer coordinates). Returns what changed
     * because the pointer moved or changed its image: the old and the new
     * place; empty when it stayed.
     */
    Protocol::Rect place(Pixels const &pixels, Cursor_image const &cursor, Protocol::Position view,
                         Protocol::Rect clip);
};

/* one premultiplied ARGB pixel over an XRGB one */
inline uint32_t over(uint32_t argb, uint32_t xrgb)
{
    unsigned const keep = 255 - (argb >> 24);
    uint32_t out        = 0;
    for (unsigned shift = 0; shift < 24; shift += 8) {
        unsigned const c = (argb >> shift & 0xff) + ((xrgb >> shift & 0xff) * keep + 127) / 255;
        out |= (c > 255 ? 255u : c) << shift;
    }
    return out;
}

} /* namespace Capture::Service */
