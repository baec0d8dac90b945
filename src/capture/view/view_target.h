// SPDX-License-Identifier: Apache-2.0
/*
 * The base of every source's target: what a session sees of the screen.
 *
 * The base owns the session's view (capture/view/view_layout.h): which
 * part of the screen the buffer shows or how the whole screen is scaled
 * into it, what it showed last, black around the screen, and the
 * rectangles each capture reports as changed. A source fills a canvas with
 * screen pixels and tells what changed; nothing else.
 *
 * The position of capture_at(x, y) moves a crop window: crop:X,Y asked at
 * (x, y) shows the window at (X + x, Y + y), so crop:0,0 shows what the
 * position alone names. A fit view shows the whole screen at any position,
 * a region view its rectangle.
 *
 * Each capture asks the source for the screen's size first, so that a
 * screen that changed its size is followed at once; one that changes it
 * while the source fills is captured again, at its new size. The first capture, and
 * one whose layout differs from the previous one (a new position, a new
 * screen size), gives the source a new canvas, fills all of it and reports
 * the whole buffer. Later ones fill and report only what changed: crop maps
 * the changes into the buffer, fit rescales only the output pixels that
 * read them and reports those, rounded outwards. A capture in which
 * nothing changed writes no pixel.
 *
 * The canvas is the session's buffer, except for a scaled fit or region,
 * where it is the whole screen or region: the source's own copy of the
 * screen where it keeps one and the canvas is all of it, else a
 * shared-memory scratch owned by the base, made when the layout is (so a
 * capture allocates nothing), black where the region leaves the screen. A capture that fails leaves
 * the next one to fill everything anew.
 *
 * Threads: one session's thread; the hooks are called on it.
 */
#pragma once

#include "capture/view/area_scaler.h"
#include "capture/view/source.h"

#include "platform/unique_fd.h"

#include <optional>

/* the shared core exports what it declares */
#pragma GCC visibility push(default)
namespace Capture::Service {

/* where a source writes: pixel (cx, cy) shows the screen's (area.x + cx, area.y + cy) */
struct Canvas
{
    /*
     * base is the start of the mapping of fd; a null base: no memory to
     * write, the source's own screen serves (View_target::_own_screen)
     */
    Pixels pixels;
    Protocol::Rect area;      /* screen coordinates, pixels.w x pixels.h */
    Protocol::Rect on_screen; /* the part of area on the screen, in canvas coordinates */
    Screen_size screen;       /* the screen's size it was made for */
};

/* changed rectangles in screen coordinates; unused entries are all zero */
using Screen_changes = Protocol::Affected_rects;

class View_target : public Source::Target
{
private:
    /* a memfd the size of the screen, mapped */
    struct Scratch
    {
        Tarnic::Unique_fd fd{};
        uint32_t *base     = nullptr;
        unsigned long size = 0;
        std::optional<Ram_charge> charge{}; /* its size, taken from the session's budget */

        /* declared here, so that std::optional sees a constructor before the class is complete */
        Scratch();
        ~Scratch();
    };

    Pixels const _pixels;
    View_spec const _view;
    std::optional<View_layout> _layout{}; /* of the last capture that succeeded */
    Canvas _canvas{};
    std::optional<Scratch> _scratch{};
    std::optional<Area_scaler> _scaler{};
    bool _resized_while_filling = false;

    void _adopt(View_layout const &layout);
    Protocol::Affected_rects _show_all();
    Protocol::Affected_rects _show(Screen_changes const &changes);

protected:
    View_target(Pixels const &pixels, View_spec const &view) : _pixels(pixels), _view(view) {}

    Pixels const &_buffer() const { return _pixels; }

    /* from _fill: the screen changed its size, what was filled does not fit it */
    void _resized() { _resized_while_filling = true; }

    /* from _screen_size: the screen moved under the view, this capture fills everything */
    void _renew() { _layout.reset(); }

    /* the screen's size now; throws Capture_error */
    virtual Screen_size _screen_size() = 0;

    /* the source's own copy of the whole screen, rows packed, or nullptr */
    virtual uint32_t const *_own_screen() { return nullptr; }

    /* a new canvas, before it is first filled (a source may attach its memory) */
    virtual void _canvas_changed(Canvas const &) {}

    /*
     * Fill the canvas's on-screen part where the screen changed since the
     * previous fill, all of it when `whole`, and tell what changed (within
     * the canvas's area; ignored when `whole`); throws Capture_error
     */
    virtual Screen_changes _fill(Canvas const &canvas, bool whole) = 0;

    /* copy `r` (screen coordinates) of a packed screen image into the canvas */
    static void _copy_from(uint32_t const *screen, unsigned screen_w, Canvas const &canvas,
                           Protocol::Rect r);

public:
    Protocol::Affected_rects capture(Protocol::Position at) final;

    std::optional<Screen_size> last_screen() const final
    {
        return _layout ? std::optional<Screen_size>(_layout->screen) : std::nullopt;
    }
};

} /* namespace Capture::Service */

#pragma GCC visibility pop
