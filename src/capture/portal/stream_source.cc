// SPDX-License-Identifier: Apache-2.0
#include "capture/portal/stream_source.h"

#include "capture/view/view_target.h"

namespace Capture::Service {

using Protocol::Rect;

namespace {

/* how often the closer looks whether the sessions of an open cast have left */
constexpr std::chrono::milliseconds IN_USE_POLL{500};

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

Stream_source::~Stream_source()
{
    {
        std::lock_guard<std::mutex> guard(_mutex);
        _closing = true;
    }
    _wake.notify_all();
    if (_closer.joinable()) _closer.join();
}

std::unique_ptr<Source::Target> Stream_source::target(Pixels const &pixels, View_spec const &view)
{
    std::lock_guard<std::mutex> guard(_mutex);
    if (!_cast || _cast->stream->ended()) {
        _cast.reset(); /* the ended cast's portal session closes before the next one opens */
        _cast = _start_cast(pixels.budget);
    }
    if (!_closer.joinable()) _closer = std::thread([this] { _close_lingering(); });
    _handed_out++;
    _wake.notify_all();
    return std::make_unique<Stream_target>(_cast, pixels, view);
}

std::vector<Output_description> Stream_source::outputs()
{
    std::vector<Output_description> list = Source::outputs(); /* the capture leaves a cast open */
    std::lock_guard<std::mutex> guard(_mutex);
    if (_cast && list.size() == 1) {
        list[0].transform = _cast->stream->transform_name();
        _describe(*_cast, list[0]);
    }
    return list;
}

/*
 * The closer's loop. Targets are made only under _mutex, so a cast that
 * only the source holds there gains no session until the closer lets go.
 */
void Stream_source::_close_lingering()
{
    using Clock = std::chrono::steady_clock;
    std::unique_lock<std::mutex> lock(_mutex);
    unsigned long seen = _handed_out;
    Clock::time_point idle_since{};
    bool idle = false;
    while (!_closing) {
        if (!_cast) {
            _wake.wait(lock);
            continue;
        }
        if (_cast.use_count() > 1 || seen != _handed_out) {
            seen = _handed_out;
            idle = false;
            _wake.wait_for(lock, IN_USE_POLL);
            continue;
        }
        Clock::time_point const now = Clock::now();
        if (!idle) idle_since = now;
        idle = true;
        if (!_cast->stream->ended() &&
            now - idle_since < std::chrono::milliseconds(CAST_LINGER_MS)) {
            _wake.wait_until(lock, idle_since + std::chrono::milliseconds(CAST_LINGER_MS));
            continue;
        }
        idle = false;
        {
            std::shared_ptr<Cast> gone = std::move(_cast);
            lock.unlock();
            gone.reset(); /* closed outside the lock: it waits for PipeWire and the portal */
        }
        lock.lock();
    }
}

} /* namespace Capture::Service */
