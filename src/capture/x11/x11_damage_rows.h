// SPDX-License-Identifier: Apache-2.0
/*
 * What one x11 session has not yet fetched of its region (the x11 source
 * fetches whole rows): the rows touched by damage since its previous capture
 * and their bounding rectangle, in buffer coordinates.
 *
 * The x11 source fetches whole rows, so a row is the unit of work; the
 * bounding rectangle is what the capture reports as changed. Storage is
 * taken once, for the buffer's height; marking and taking allocate nothing.
 * Not thread-safe: the source's lock guards it.
 */
#pragma once

#include "capture/view/source.h"

#include <cstdint>
#include <vector>

namespace Capture::Service {

class Damage_rows
{
private:
    unsigned const _w, _h;
    std::vector<uint64_t> _rows; /* one bit a row */
    Protocol::Rect _bounds{0, 0, 0, 0};

public:
    Damage_rows(unsigned w, unsigned h);

    /* mark `r`, clipped to the buffer */
    void add(Protocol::Rect r);

    void add_all() { add(Protocol::Rect{0, 0, (int32_t)_w, (int32_t)_h}); }

    bool empty() const { return _bounds.empty(); }

    /*
     * Call `band(first_row, count)` for each run of marked rows, top to
     * bottom, and forget them; returns their bounding rectangle.
     */
    template <typename Fn>
    Protocol::Rect take(Fn const &band);
};

template <typename Fn>
Protocol::Rect Damage_rows::take(Fn const &band)
{
    Protocol::Rect const bounds = _bounds;
    if (bounds.empty()) return bounds;

    unsigned row = (unsigned)bounds.y, end = (unsigned)(bounds.y + bounds.h);
    while (row < end) {
        uint64_t const word = _rows[row / 64] >> (row % 64);
        if (!word) {
            row = (row / 64 + 1) * 64;
            continue;
        }
        unsigned const first = row + (unsigned)__builtin_ctzll(word);
        if (first >= end) break;
        unsigned last = first;
        while (last < end && (_rows[last / 64] >> (last % 64) & 1)) last++;
        band(first, last - first);
        row = last;
    }
    for (unsigned i = (unsigned)bounds.y / 64; i <= (end - 1) / 64; i++) _rows[i] = 0;
    _bounds = Protocol::Rect{0, 0, 0, 0};
    return bounds;
}

} /* namespace Capture::Service */
