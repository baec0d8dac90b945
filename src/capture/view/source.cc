// SPDX-License-Identifier: Apache-2.0
#include "capture/view/source.h"

#include "capture/view/mapped_memfd.h"

#include "platform/escape.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace Capture::Service {

// Does the rectangle arithmetic that places a session's buffer on the screen, blackens what no
// screen pixel fills, and lists a source's outputs. Rectangles are half-open, so ones that merely
// touch share nothing, and the clipping helpers answer all zeros for no overlap. intersection is
// built on to_buffer, while the default outputs() runs a real one-pixel capture through the
// source's own target when the size is not known beforehand.
Source_error::~Source_error()                   = default;
Source_argument_error::~Source_argument_error() = default;
Capture_error::~Capture_error()                 = default;
Source::~Source()                               = default;
Source::Target::~Target()                       = default;

using Protocol::Affected_rects;
using Protocol::Position;
using Protocol::Rect;

Rect to_buffer(Rect r, Position at, unsigned w, unsigned h)
{
    // Widened before subtracting, since the difference of two int32_t values may not fit in one.
    // For r = {90, 40, 30, 20}, at = (100, 50) and a 15 x 100 region, the edges -10..20 and
    // -10..10 clip to {0, 0, 15, 10}.
    long long const x0 = (long long)r.x - at.x;
    long long const y0 = (long long)r.y - at.y;
    long long const x1 = x0 + r.w;
    long long const y1 = y0 + r.h;

    long long const cx0 = x0 > 0 ? x0 : 0;
    long long const cy0 = y0 > 0 ? y0 : 0;
    long long const cx1 = x1 < (long long)w ? x1 : (long long)w;
    long long const cy1 = y1 < (long long)h ? y1 : (long long)h;

    if (cx1 <= cx0 || cy1 <= cy0) return Rect{0, 0, 0, 0};
    return Rect{(int32_t)cx0, (int32_t)cy0, (int32_t)(cx1 - cx0), (int32_t)(cy1 - cy0)};
}

Rect on_screen(Position at, unsigned w, unsigned h, int screen_w, int screen_h)
{
    // Unlike to_buffer the result is not shifted: a 100 x 50 region at (-20, 10) on a 1920 x 1080
    // screen gives {0, 10, 80, 50}.
    long long const x0 = std::max<long long>(at.x, 0);
    long long const y0 = std::max<long long>(at.y, 0);
    long long const x1 = std::min<long long>((long long)at.x + w, screen_w);
    long long const y1 = std::min<long long>((long long)at.y + h, screen_h);
    if (x1 <= x0 || y1 <= y0) return Rect{0, 0, 0, 0};
    return Rect{(int32_t)x0, (int32_t)y0, (int32_t)(x1 - x0), (int32_t)(y1 - y0)};
}

Rect intersection(Rect a, Rect b)
{
    if (a.empty() || b.empty()) return Rect{0, 0, 0, 0};
    // Takes b as the region to clip to, which makes r relative to b's corner; the last line adds
    // that corner back.
    Rect const r = to_buffer(a, Position{b.x, b.y}, (unsigned)b.w, (unsigned)b.h);
    if (r.empty()) return r;
    return Rect{r.x + b.x, r.y + b.y, r.w, r.h};
}

Rect bounding_box(Rect a, Rect b)
{
    // An empty rectangle's corner must not stretch the box, so the other one is returned as it is.
    if (a.empty()) return b;
    if (b.empty()) return a;
    int32_t const x0 = a.x < b.x ? a.x : b.x;
    int32_t const y0 = a.y < b.y ? a.y : b.y;
    // These sums are made in int32_t, so the right and bottom edges of both rectangles have to fit
    // in it.
    int32_t const x1 = a.x + a.w > b.x + b.w ? a.x + a.w : b.x + b.w;
    int32_t const y1 = a.y + a.h > b.y + b.h ? a.y + a.h : b.y + b.h;
    return Rect{x0, y0, x1 - x0, y1 - y0};
}

Affected_rects whole_buffer(unsigned w, unsigned h)
{
    Affected_rects result{};
    result.rects[0] = Rect{0, 0, (int32_t)w, (int32_t)h};
    return result;
}

void black_outside(Pixels const &pixels, Rect kept)
{
    unsigned const w = pixels.w;
    for (unsigned row = 0; row < pixels.h; row++) {
        uint32_t *const line = pixels.base + (unsigned long)row * w;
        if (kept.empty() || (int)row < kept.y || (int)row >= kept.y + kept.h) {
            memset(line, 0, (unsigned long)w * 4);
            continue;
        }
        // Only the margins are cleared, so kept pixels survive. With w = 10, kept.x = 2 and kept.w
        // = 5, pixels 0-1 and 7-9 go black. The unsigned subtraction below relies on kept lying
        // within the row.
        memset(line, 0, (unsigned long)kept.x * 4);
        memset(line + kept.x + kept.w, 0, (unsigned long)(w - kept.x - kept.w) * 4);
    }
}

bool opens_at_start(std::string const &name)
{
    return name == "pattern" || name.rfind("vnc:", 0) == 0;
}

} /* namespace Capture::Service */

namespace Capture::Service {

std::string output_line(Output_description const &o)
{
    std::string line = Tarnic::escaped(o.name);
    line += ' ';
    line += std::to_string(o.place.x) + ',' + std::to_string(o.place.y);
    line += ' ';
    line += std::to_string(o.place.w) + 'x' + std::to_string(o.place.h);
    line += " scale=" + Tarnic::escaped(o.scale);
    line += " transform=" + Tarnic::escaped(o.transform);
    if (!o.more.empty()) line += ' ' + Tarnic::escaped(o.more);
    return line;
}

std::vector<Output_description> Source::outputs()
{
    std::optional<Screen_size> size = screen_size();
    if (!size) {
        /* a one-pixel buffer of the kind a session has: a capture of it learns the size */
        try {
            // Declared before the target, so the mapping outlives the target that writes into it.
            Mapped_memfd const memory("tarnic-capture-list", 4096, "a look at the screen");
            Pixels const pixels{memory.base(), memory.fd(), memory.size(), 1, 1};
            std::unique_ptr<Target> const target = this->target(pixels, View_spec{});
            target->capture(Protocol::Position{0, 0});
            // Read only after capture() has returned, because a target reports the size of its
            // last successful capture.
            size = target->last_screen();
        } catch (Capture_error const &e) {
            // Capture_error does not derive from Source_error, so it is converted to keep to the
            // one type that callers of outputs() expect.
            throw Source_error(e.what());
        }
        if (!size) throw Source_error("the source does not tell the size of its screen");
    }
    return {Output_description{"screen", Protocol::Rect{0, 0, size->w, size->h}}};
}

} /* namespace Capture::Service */
