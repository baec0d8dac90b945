// SPDX-License-Identifier: Apache-2.0
#include "capture/card/pattern_source.h"

#include "capture/card/test_card.h"

namespace Capture::Service {

namespace {

class Pattern_target : public Source::Target
{
private:
    Pixels const _pixels;
    uint64_t _frame = 0;
    bool _seen      = false; /* a capture was made; _last is valid */
    Protocol::Position _last{0, 0};

public:
    explicit Pattern_target(Pixels const &pixels) : _pixels(pixels) {}

    Protocol::Affected_rects capture(Protocol::Position at) override
    {
        uint64_t const frame = _frame++;
        bool const same_view = _seen && _last.x == at.x && _last.y == at.y;
        _seen                = true;
        _last                = at;

        if (!same_view) {
            Test_card::render(frame, at, _pixels.w, _pixels.h, _pixels.base);
            return whole_buffer(_pixels.w, _pixels.h);
        }

        /* the buffer holds the previous frame: redraw only what moved or counted on */
        Protocol::Affected_rects const changed =
            Test_card::changes(frame, at, _pixels.w, _pixels.h);
        for (Protocol::Rect const &r : changed.rects)
            if (!r.empty()) Test_card::render(frame, at, _pixels.w, _pixels.h, _pixels.base, r);
        return changed;
    }
};

} /* anonymous namespace */

std::unique_ptr<Source::Target> Pattern_source::target(Pixels const &pixels, View_spec const &)
{
    return std::make_unique<Pattern_target>(pixels);
}

} /* namespace Capture::Service */
