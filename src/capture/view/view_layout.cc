// SPDX-License-Identifier: Apache-2.0
#include "capture/view/view_layout.h"

#include "capture/view/source.h"

#include <algorithm>
#include <climits>

namespace Capture::Service {

using Protocol::Position;
using Protocol::Rect;

bool View_layout::operator==(View_layout const &o) const
{
    return screen == o.screen && area == o.area && visible == o.visible && shown == o.shown &&
           scaled == o.scaled;
}

Screen_size fit_size(Screen_size screen, unsigned w, unsigned h)
{
    long long const sw = screen.w, sh = screen.h;
    /* the side that meets the buffer's edge first keeps the buffer's length; round the other */
    if (sw * h >= sh * w) return {(int)w, (int)std::max(1LL, (sh * w + sw / 2) / sw)};
    return {(int)std::max(1LL, (sw * h + sh / 2) / sh), (int)h};
}

/*
 * Crop: the canvas is the buffer at the window's corner. Fit and region
 * place a picture (the screen, or the region of it) alike: one no larger
 * than the buffer centred in a canvas that is the buffer, a larger one
 * scaled from a canvas that is the picture itself.
 */
View_layout view_layout(View_spec const &view, Protocol::Position at, Screen_size screen,
                        unsigned w, unsigned h)
{
    View_layout l{screen, {}, {}, {}, false};
    Rect const whole{0, 0, screen.w, screen.h};
    auto const clamp = [](long long v, long long room) {
        return (int)std::clamp<long long>(v, INT_MIN, INT_MAX - room);
    };

    Rect picture = whole;
    if (view.kind == View_spec::Kind::CROP) {
        l.area    = Rect{clamp((long long)view.x + at.x, w), clamp((long long)view.y + at.y, h),
                      (int)w, (int)h};
        l.visible = intersection(l.area, whole);
        l.shown   = to_buffer(whole, Position{l.area.x, l.area.y}, w, h);
        return l;
    }
    if (view.kind == View_spec::Kind::REGION) picture = Rect{view.x, view.y, view.w, view.h};
    l.visible = intersection(picture, whole);

    if (picture.w <= (int)w && picture.h <= (int)h) {
        l.area =
            Rect{clamp((long long)picture.x - (long long)(w - picture.w) / 2, w),
                 clamp((long long)picture.y - (long long)(h - picture.h) / 2, h), (int)w, (int)h};
        l.shown = to_buffer(l.visible, Position{l.area.x, l.area.y}, w, h);
        return l;
    }
    Screen_size const out = fit_size(Screen_size{picture.w, picture.h}, w, h);
    l.area                = picture;
    l.shown               = Rect{(int)(w - out.w) / 2, (int)(h - out.h) / 2, out.w, out.h};
    l.scaled              = true;
    return l;
}

} /* namespace Capture::Service */
