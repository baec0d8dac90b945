// SPDX-License-Identifier: Apache-2.0
#include "capture/portal/stream_source.h"

#include "capture/sources/view_target.h"

namespace Capture::Service {

using Protocol::Rect;

namespace {

// One session's view of the shared cast. Holding the shared_ptr keeps the stream running as long
// as a target exists.
class Stream_target : public View_target
{
private:
    std::shared_ptr<Cast> const _cast;
    uint64_t _seen = 0; /* the picture the canvas holds, 0 for none */

    Screen_size _screen_size() override
    {
        Screen_size size;
        // _seen is left as it was: a size query must not use up changes that the next _fill has
        // yet to copy.
        _cast->stream->read(_seen, [&](Pipewire_stream::Picture const &p, Rect) {
            size = Screen_size{(int)p.w, (int)p.h};
        });
        return size;
    }

    /* what renewed the picture since the canvas got the previous one: nothing on a still screen */
    Screen_changes _fill(Canvas const &canvas, bool whole) override
    {
        Screen_changes changes{};
        _cast->stream->read(_seen, [&](Pipewire_stream::Picture const &p, Rect renewed) {
            Rect const r = whole ? Rect{0, 0, (int32_t)p.w, (int32_t)p.h} : renewed;
            _copy_from(p.px.data(), p.w, canvas, r);
            changes.rects[0] = r;
            // Moved on once the pixels are copied, so the next read reports what changed after
            // this picture.
            _seen            = p.seq;
        });
        return changes;
    }

public:
    Stream_target(std::shared_ptr<Cast> cast, Pixels const &pixels, View_spec const &view)
        : View_target(pixels, view),
          _cast(std::move(cast))
    {}
};

} /* anonymous namespace */

std::unique_ptr<Source::Target> Stream_source::target(Pixels const &pixels, View_spec const &view)
{
    // Held while the cast starts, so sessions arriving together share one cast instead of starting
    // two; the later ones wait, even for a person answering the desktop.
    std::lock_guard<std::mutex> guard(_mutex);
    std::shared_ptr<Cast> cast = _cast.lock();
    if (!cast || cast->stream->ended()) {
        cast  = _start_cast(pixels.budget);
        // Targets of an ended cast keep it alive through their own pointers, while new sessions
        // get this one.
        _cast = cast;
    }
    return std::make_unique<Stream_target>(std::move(cast), pixels, view);
}

} /* namespace Capture::Service */
