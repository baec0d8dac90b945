// SPDX-License-Identifier: Apache-2.0
#include "capture/x11/x11_damage_rows.h"

namespace Capture::Service {

using Protocol::Rect;

// Marks damaged rows as bits, 64 to a word (65 rows take two words), and widens the bounding
// rectangle that take() scans within.
Damage_rows::Damage_rows(unsigned w, unsigned h) : _w(w), _h(h), _rows((h + 63) / 64, 0) {}

void Damage_rows::add(Rect r)
{
    r = to_buffer(r, Protocol::Position{0, 0}, _w, _h);
    if (r.empty()) return;
    for (unsigned row = (unsigned)r.y; row < (unsigned)(r.y + r.h); row++)
        _rows[row / 64] |= 1ULL << (row % 64);
    _bounds = bounding_box(_bounds, r);
}

} /* namespace Capture::Service */
