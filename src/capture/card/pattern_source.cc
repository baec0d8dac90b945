// SPDX-License-Identifier: Apache-2.0
#include "capture/card/pattern_source.h"

#include "capture/card/test_card.h"
#include "capture/view/view_target.h"

namespace Capture::Service {

namespace {

class Pattern_target : public View_target
{
private:
    uint64_t _frame = 0;

    Screen_size _screen_size() override { return {Test_card::WIDTH, Test_card::HEIGHT}; }

    Screen_changes _fill(Canvas const &canvas, bool whole) override
    {
        // Counted on whole fills too, so the next partial fill compares with `frame` - 1, which is
        // what the buffer then holds.
        uint64_t const frame = _frame++;
        Pixels const &p      = canvas.pixels;
        Protocol::Position const at{canvas.area.x, canvas.area.y};
        if (whole) {
            Test_card::render(frame, at, p.w, p.h, p.base);
            return Screen_changes{};
        }

        /* the canvas holds the previous frame: redraw only what moved or counted on */
        Screen_changes changed = Test_card::changes(frame, at, p.w, p.h);
        for (Protocol::Rect &r : changed.rects) {
            // An empty entry stays all zero; shifting it would give it a position.
            if (r.empty()) continue;
            Test_card::render(frame, at, p.w, p.h, p.base, r);
            // Shifted only after the drawing, since render() takes buffer coordinates while the
            // result is in screen ones. With the canvas at (40, 0), frame 1's block path is drawn
            // at x 0, 16 wide, and reported at x 40.
            r.x += at.x;
            r.y += at.y;
        }
        return changed;
    }

public:
    Pattern_target(Pixels const &pixels, View_spec const &view) : View_target(pixels, view) {}
};

} /* anonymous namespace */

std::unique_ptr<Source::Target> Pattern_source::target(Pixels const &pixels, View_spec const &view)
{
    return std::make_unique<Pattern_target>(pixels, view);
}

} /* namespace Capture::Service */
