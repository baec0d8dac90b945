// SPDX-License-Identifier: Apache-2.0
#include "capture/x11/x11_source.h"

#include "capture/x11/x11_damage_rows.h"

#include <cstring>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

namespace Capture::Service {

using Protocol::Affected_rects;
using Protocol::Position;
using Protocol::Rect;

namespace {

/*
 * dst = src with the unused byte of each pixel cleared, 16 bytes at a time
 * (the server copies whatever its framebuffer holds there). dst may be src.
 */
void store_xrgb(uint32_t *dst, uint32_t const *src, unsigned long n)
{
    typedef uint32_t Quad __attribute__((vector_size(16)));
    Quad const mask = {0xffffff, 0xffffff, 0xffffff, 0xffffff};
    unsigned long i = 0;
    for (; i + 8 <= n; i += 8) {
        Quad a, b;
        memcpy(&a, src + i, sizeof(a));
        memcpy(&b, src + i + 4, sizeof(b));
        a &= mask;
        b &= mask;
        memcpy(dst + i, &a, sizeof(a));
        memcpy(dst + i + 4, &b, sizeof(b));
    }
    for (; i < n; i++) dst[i] = src[i] & 0xffffff;
}

class X11_target : public Source::Target, X11_display::Listener
{
private:
    /*
     * Rounds of fetching before a capture settles for fetching the whole
     * region (one request where it spans the screen's width): damage that
     * keeps arriving while the capture runs would otherwise keep it going.
     */
    enum { MAX_ROUNDS = 4 };

    X11_display &_display;
    Pixels const _pixels;
    uint32_t _segment = 0;
    int _shmid        = -1;      /* the copy path's segment, or -1 */
    void *_shm_addr   = nullptr; /* its local mapping */

    Damage_rows _dirty;
    std::vector<X11_display::Grab> _grabs; /* room for one grab a row */
    bool _seen = false;                    /* a capture was made at _view */
    Position _view{0, 0};

    Cursor_image _cursor{}; /* the pointer as last read, when the display reads it */
    Cursor_overlay _overlay{};

    /* the part of the region at _view that lies on the screen, in buffer coordinates */
    Rect _on_screen{0, 0, 0, 0};

    void _release_shm()
    {
        if (_shm_addr) shmdt(_shm_addr);
        _shm_addr = nullptr;
    }

    void damaged(Rect screen_rect) override
    {
        if (_seen) _dirty.add(to_buffer(screen_rect, _view, _pixels.w, _pixels.h));
    }

    /* a new position: black around the screen's part, and all of it to fetch */
    void _move_to(Position at)
    {
        unsigned const w = _pixels.w, h = _pixels.h;
        _view = at;
        _seen = true;
        _on_screen =
            to_buffer(Rect{0, 0, (int32_t)_display.width(), (int32_t)_display.height()}, at, w, h);

        black_outside(_pixels, _on_screen);
        _dirty.add_all();
    }

    /*
     * Fetch the marked rows that lie on the screen and forget the marks;
     * their bounding rectangle. A band of whole buffer rows is contiguous in
     * the buffer, so the server writes it in place with one request; a
     * region that crosses the screen's left or right edge takes a request a
     * row.
     */
    Rect _fetch(Cursor_image *cursor)
    {
        unsigned const w = _pixels.w;
        Rect const s     = _on_screen;
        unsigned count   = 0;

        Rect const bounds = _dirty.take([&](unsigned first, unsigned n) {
            long a = first, b = (long)first + n;
            if (a < s.y) a = s.y;
            if (b > s.y + s.h) b = s.y + s.h;
            if (s.empty() || a >= b) return;
            int const screen_x = _view.x + s.x;
            if ((unsigned)s.w == w) {
                _grabs[count++] = {screen_x, _view.y + (int)a, (unsigned)s.w, (unsigned)(b - a),
                                   (unsigned long)a * w * 4};
                return;
            }
            for (long row = a; row < b; row++)
                _grabs[count++] = {screen_x, _view.y + (int)row, (unsigned)s.w, 1,
                                   ((unsigned long)row * w + s.x) * 4};
        });
        if (!count && !cursor) return bounds;

        _display.grab(_segment, _grabs.data(), count, cursor);

        /* the fetched pixels, from the copy segment where there is one */
        for (unsigned i = 0; i < count; i++) {
            X11_display::Grab const &g = _grabs[i];
            auto *const dst            = _pixels.base + g.offset / 4;
            auto const *src =
                _shm_addr ? static_cast<uint32_t const *>(_shm_addr) + g.offset / 4 : dst;
            store_xrgb(dst, src, (unsigned long)g.w * g.h);
        }
        return bounds;
    }

public:
    X11_target(X11_display &display, Pixels const &pixels)
        : _display(display),
          _pixels(pixels),
          _dirty(pixels.w, pixels.h),
          _grabs(pixels.h)
    {
        auto guard = _display.lock();

        if (_display.fd_attach()) {
            /* the session keeps its own descriptor */
            int const fd = fcntl(pixels.fd, F_DUPFD_CLOEXEC, 0);
            if (fd < 0) throw Capture_error("x11 source: cannot duplicate the buffer's descriptor");
            _segment = _display.attach_fd(fd);
        } else {
            _shmid = shmget(IPC_PRIVATE, pixels.size, IPC_CREAT | 0600);
            if (_shmid < 0)
                throw Capture_error("x11 source: cannot create a shared-memory segment");
            _shm_addr = shmat(_shmid, nullptr, 0);
            if (_shm_addr == (void *)-1) _shm_addr = nullptr;
            try {
                if (!_shm_addr)
                    throw Capture_error("x11 source: cannot map a shared-memory segment");
                _segment = _display.attach_shmid(_shmid);
            } catch (...) {
                shmctl(_shmid, IPC_RMID, nullptr);
                _release_shm();
                throw;
            }
            /* the server holds the segment now: it need not stay named */
            shmctl(_shmid, IPC_RMID, nullptr);
        }
        _display.listen(*this);
    }

    ~X11_target() override
    {
        {
            auto guard = _display.lock();
            _display.unlisten(*this);
            _display.detach(_segment);
        }
        _release_shm();
    }

    X11_target(X11_target const &)            = delete;
    X11_target &operator=(X11_target const &) = delete;

    /*
     * Late damage. The server sends a damage event when it draws, but the
     * event may still be on its way when a capture starts: going by the
     * events at hand alone could leave a row stale. So every capture ends
     * with a round trip whose reply follows the events of all drawing done
     * before it: the grab of the rows already known to be damaged, or, when
     * none are, a bare round trip. The events that came in ahead of that
     * reply are then taken in, and their rows fetched in another round.
     * A grab serves as the barrier rather than a round trip before the
     * grab, because the usual capture (events already read, a few rows
     * changed) then costs one round trip, not two. Rows fetched in an
     * earlier round that were damaged again are fetched again, so the frame
     * is the screen at the moment of the last round. The pointer, when it
     * is drawn, is read along with the first round.
     */
    Affected_rects capture(Position at) override
    {
        auto guard = _display.lock();
        _display.drain_damage(true);

        bool const whole   = !_seen || at.x != _view.x || at.y != _view.y;
        bool const pointer = _display.cursor();
        if (pointer && whole) _overlay.drop();
        if (pointer && !whole) _overlay.lift(_pixels);
        if (whole) _move_to(at);
        if (!_display.tracks_damage()) _dirty.add_all();

        Rect changed{0, 0, 0, 0};
        for (unsigned round = 0;; round++) {
            Cursor_image *const cursor = pointer && round == 0 ? &_cursor : nullptr;
            if (round == MAX_ROUNDS) {
                _dirty.add_all();
                changed = bounding_box(changed, _fetch(cursor));
                break;
            }
            if (_dirty.empty() && !cursor) {
                if (round > 0) break;
                _display.barrier();
            } else {
                changed = bounding_box(changed, _fetch(cursor));
            }
            if (!_display.tracks_damage()) break;
            _display.drain_damage(false);
            if (_dirty.empty()) break;
        }
        if (pointer)
            changed = bounding_box(changed, _overlay.place(_pixels, _cursor, _view, _on_screen));

        if (whole || !_display.tracks_damage()) return whole_buffer(_pixels.w, _pixels.h);
        Affected_rects result{};
        result.rects[0] = changed;
        return result;
    }
};

/* "DISPLAY[,cursor]": the display's part */
std::string display_of(std::string const &argument)
{
    return argument.substr(0, argument.find(','));
}

/* the options' part: whether the pointer is wanted */
bool cursor_wanted(std::string const &argument)
{
    size_t const comma = argument.find(',');
    if (comma == std::string::npos) return false;
    std::string const option = argument.substr(comma + 1);
    if (option != "cursor")
        throw Source_error("x11 source: unknown option '" + option + "' (x11:DISPLAY,cursor)");
    return true;
}

} /* anonymous namespace */

X11_source::X11_source(std::string const &argument)
    : _display(display_of(argument), cursor_wanted(argument))
{}

std::unique_ptr<Source::Target> X11_source::target(Pixels const &pixels, View_spec const &)
{
    return std::make_unique<X11_target>(_display, pixels);
}

std::string X11_source::description() const
{
    return "x11 " + (_display.name().empty() ? std::string("$DISPLAY") : _display.name()) + " (" +
           std::to_string(_display.width()) + "x" + std::to_string(_display.height()) +
           (_display.fd_attach() ? ", memfd attached" : ", copied") +
           (_display.tracks_damage() ? ", damage tracked" : "") + ")";
}

} /* namespace Capture::Service */
