// SPDX-License-Identifier: Apache-2.0
#include "capture/view/view_target.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace Capture::Service {

using Protocol::Affected_rects;
using Protocol::Position;
using Protocol::Rect;

// Turns what a source reads of the screen into the session's buffer. capture works out the layout,
// _adopt prepares canvas, scaler and scratch when that layout is new, the source's _fill writes
// the canvas, and _show_all or _show finishes the buffer and names the rectangles to report. An
// unscaled canvas is the buffer itself, so a fill lands there directly; a scaled one passes
// through _scaler. An empty _layout makes the next capture start over.
View_target::Scratch::Scratch() = default;

View_target::Scratch::~Scratch()
{
    // base stays null until the mapping has succeeded, so a scratch given up half made has nothing
    // to unmap.
    if (base) munmap(base, size);
}

void View_target::_adopt(View_layout const &layout)
{
    Screen_size const screen = layout.screen;
    Screen_size const area{layout.area.w, layout.area.h};
    _canvas.area   = layout.area;
    _canvas.screen = screen;
    _canvas.pixels = _pixels;
    _scaler.reset();

    if (!layout.scaled) {
        _scratch.reset();
    } else {
        bool const whole_screen = layout.area == Rect{0, 0, screen.w, screen.h};
        std::string const what  = whole_screen ? "screen" : "region";
        std::string const size  = std::to_string(area.w) + "x" + std::to_string(area.h);
        if (area.w > (int)Protocol::MAX_AREA || area.h > (int)Protocol::MAX_AREA)
            throw Capture_error("a " + size + " " + what + " is too large to fit (at most " +
                                std::to_string(Protocol::MAX_AREA) + " on each side)");
        _scaler.emplace(area, Screen_size{layout.shown.w, layout.shown.h});

        unsigned long const bytes = (unsigned long)area.w * area.h * 4;
        // The null base tells the source to write nothing; the scaler reads the source's screen in
        // place. That needs a whole-screen canvas: the scaler is given only the area's size, which
        // a region inside a wider screen does not match.
        if (_own_screen() && whole_screen) {
            _scratch.reset();
            _canvas.pixels = Pixels{nullptr, -1, 0, (unsigned)area.w, (unsigned)area.h};
        } else {
            // A scratch of the same byte count is kept even for another shape: 200x100 and 100x200
            // both take 80000 bytes.
            if (!_scratch || _scratch->size != bytes) {
                _scratch.reset();
                Scratch &s = _scratch.emplace();

                /* the screen's size is the peer's to choose: the copy is charged like the buffer */
                if (_pixels.budget) {
                    std::optional<Ram_charge> charge = _pixels.budget->charge(bytes);
                    if (charge) s.charge.emplace(std::move(*charge));
                    if (!s.charge) {
                        _scratch.reset();
                        throw Capture_error("the RAM budget cannot hold a copy of the " + size +
                                            " " + what + " for the view");
                    }
                }
                s.fd.reset(memfd_create("tarnic-capture-screen", MFD_CLOEXEC));
                void *map = MAP_FAILED;
                // The bytes ftruncate adds read as zero, so a new scratch is already black; only a
                // reused one needs the memset below.
                if (s.fd && ftruncate(s.fd.get(), (off_t)bytes) == 0)
                    map = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, s.fd.get(), 0);
                if (map == MAP_FAILED) {
                    // The text is taken first, since closing the descriptor in the reset may
                    // change errno.
                    std::string const why = strerror(errno);
                    _scratch.reset();
                    throw Capture_error("no memory for a copy of the " + what + " (" + why + ")");
                }
                s.base = static_cast<uint32_t *>(map);
                s.size = bytes;
            } else if (!(layout.visible == layout.area)) {
                /* what lies outside the screen is never filled: black from the start */
                memset(_scratch->base, 0, bytes);
            }
            _canvas.pixels = Pixels{_scratch->base, _scratch->fd.get(), bytes, (unsigned)area.w,
                                    (unsigned)area.h};
        }
    }
    // A 100x50 region at (-10, 0) has screen columns 0 to 89 visible, which become (10, 0, 90, 50)
    // in the canvas.
    _canvas.on_screen = to_buffer(layout.visible, Position{_canvas.area.x, _canvas.area.y},
                                  (unsigned)_canvas.area.w, (unsigned)_canvas.area.h);
    _canvas_changed(_canvas);
}

Affected_rects View_target::_show_all()
{
    black_outside(_pixels, _layout->shown);
    if (_scaler) {
        Rect const shown             = _layout->shown;
        uint32_t const *const screen = _scratch ? _scratch->base : _own_screen();
        // The scaler's rectangles count from the corner of shown, so the destination starts there
        // while the row stride stays the buffer's width.
        _scaler->scale(screen, _pixels.base + (size_t)shown.y * _pixels.w + shown.x, _pixels.w,
                       Rect{0, 0, shown.w, shown.h});
    }
    return whole_buffer(_pixels.w, _pixels.h);
}

Affected_rects View_target::_show(Screen_changes const &changes)
{
    Affected_rects result{};
    unsigned used    = 0;
    Rect const shown = _layout->shown;
    for (Rect const &c : changes.rects) {
        if (c.empty()) continue;
        Rect b;
        if (!_scaler) {
            b = to_buffer(c, Position{_canvas.area.x, _canvas.area.y}, _pixels.w, _pixels.h);
        } else {
            // Changes come in screen coordinates, the scaler counts from the canvas's corner: with
            // area.x 100, a change at x 130 starts at 30.
            Rect const o =
                _scaler->covering(Rect{c.x - _canvas.area.x, c.y - _canvas.area.y, c.w, c.h});
            uint32_t const *const screen = _scratch ? _scratch->base : _own_screen();
            _scaler->scale(screen, _pixels.base + (size_t)shown.y * _pixels.w + shown.x, _pixels.w,
                           o);
            b = Rect{o.x + shown.x, o.y + shown.y, o.w, o.h};
        }
        if (!b.empty()) result.rects[used++] = b;
    }
    return result;
}

Affected_rects View_target::capture(Position at)
{
    for (unsigned attempt = 0;; attempt++) {
        // Asked before the layouts are compared, because the source may call _renew here and empty
        // _layout.
        Screen_size const screen = _screen_size();
        View_layout const layout = view_layout(_view, at, screen, _pixels.w, _pixels.h);
        bool const whole         = !_layout || !(*_layout == layout);
        // If _adopt or _fill throws, _layout stays empty and the next capture takes the whole
        // path.
        _layout.reset(); /* until this capture succeeds */
        if (whole) _adopt(layout);
        _resized_while_filling       = false;
        Screen_changes const changes = _fill(_canvas, whole);

        /* the screen changed its size while it was read: show it as it is now */
        if (_resized_while_filling) {
            // _layout is still empty, so the second pass adopts and fills everything, whatever the
            // size is now.
            if (attempt == 0) continue;
            /* again: black for now, everything anew next time */
            memset(_pixels.base, 0, (size_t)_pixels.w * _pixels.h * 4);
            return whole_buffer(_pixels.w, _pixels.h);
        }
        _layout = layout;
        return whole ? _show_all() : _show(changes);
    }
}

void View_target::_copy_from(uint32_t const *screen, unsigned screen_w, Canvas const &canvas,
                             Rect r)
{
    uint32_t *const base = canvas.pixels.base;
    if (!base || base == screen) return;
    Rect const s = canvas.on_screen;
    // The clip keeps the copy inside both images, given a screen of at least canvas.screen; with
    // area.x -20, screen column 0 lands in canvas column 20.
    r            = intersection(r, Rect{s.x + canvas.area.x, s.y + canvas.area.y, s.w, s.h});
    if (r.empty()) return;
    unsigned const w = canvas.pixels.w;
    for (int row = r.y; row < r.y + r.h; row++)
        memcpy(base + (size_t)(row - canvas.area.y) * w + (r.x - canvas.area.x),
               screen + (size_t)row * screen_w + r.x, (size_t)r.w * 4);
}

} /* namespace Capture::Service */
