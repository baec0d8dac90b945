// SPDX-License-Identifier: Apache-2.0
#include "capture/x11/x11_source.h"

#include "capture/confinement/sandbox.h"
#include "capture/view/view_target.h"
#include "capture/x11/x11_damage_rows.h"
#include "capture/x11/x11_output.h"

#include <cstring>
#include <fcntl.h>
#include <optional>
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

/*
 * Memory that the X server writes grabs into: a canvas's memfd attached
 * directly, or, on the copy path, a SysV segment laid out like it, from
 * which the fetched pixels are copied.
 */
class X11_segment
{
private:
    X11_display &_display;
    uint32_t _segment = 0;
    void *_shm_addr   = nullptr; /* the copy path's local mapping, or nullptr */

public:
    uint32_t const *const memory; /* the pixels it serves, as the service maps them */
    unsigned long const size;

    /* throws Capture_error; the caller holds the display's lock */
    X11_segment(X11_display &display, Pixels const &pixels)
        : _display(display),
          memory(pixels.base),
          size(pixels.size)
    {
        if (_display.fd_attach()) {
            /* the segment keeps its own descriptor */
            int const fd = fcntl(pixels.fd, F_DUPFD_CLOEXEC, 0);
            if (fd < 0) throw Capture_error("x11 source: cannot duplicate the buffer's descriptor");
            _segment = _display.attach_fd(fd);
            return;
        }
        int const shmid = shmget(IPC_PRIVATE, pixels.size, IPC_CREAT | 0600);
        if (shmid < 0) throw Capture_error("x11 source: cannot create a shared-memory segment");
        _shm_addr = shmat(shmid, nullptr, 0);
        if (_shm_addr == (void *)-1) _shm_addr = nullptr;
        try {
            if (!_shm_addr) throw Capture_error("x11 source: cannot map a shared-memory segment");
            _segment = _display.attach_shmid(shmid);
        } catch (...) {
            shmctl(shmid, IPC_RMID, nullptr);
            if (_shm_addr) shmdt(_shm_addr);
            throw;
        }
        /* the server holds the segment now: it need not stay named */
        shmctl(shmid, IPC_RMID, nullptr);
    }

    /* the caller holds the display's lock */
    ~X11_segment()
    {
        _display.detach(_segment);
        if (_shm_addr) shmdt(_shm_addr);
    }

    X11_segment(X11_segment const &)            = delete;
    X11_segment &operator=(X11_segment const &) = delete;

    uint32_t id() const { return _segment; }

    /* where the server wrote the pixels at `offset`: the copy segment, if there is one */
    uint32_t const *written(unsigned long offset) const
    {
        return _shm_addr ? static_cast<uint32_t const *>(_shm_addr) + offset / 4
                         : memory + offset / 4;
    }
};

class X11_target : public View_target, X11_display::Listener
{
private:
    /*
     * Rounds of fetching before a capture settles for fetching the whole
     * canvas (one request where it spans the screen's width): damage that
     * keeps arriving while the capture runs would otherwise keep it going.
     */
    enum { MAX_ROUNDS = 4 };

    std::unique_ptr<X11_connections::Lease> const _lease; /* the connection, until the end */
    X11_display &_display;
    X11_output *const _output; /* the connection's view of the monitor, or null: the root window */
    X11_window *const _window; /* the connection's hold on the window, or null */
    Position _origin{0, 0};    /* the screen's top-left corner in the drawable grabbed */
    Position _pointer_origin{0, 0}; /* the same corner on the root window */
    unsigned _drawable = 0;         /* the window's drawable that the buffer shows (its count) */

    /* the session's buffer attached from the start; a scaled view's screen copy when it has one */
    std::optional<X11_segment> _buffer_segment{}, _screen_segment{};
    X11_segment *_segment = nullptr; /* the canvas's */

    Canvas _canvas{};                        /* the current one; set under the display's lock */
    std::optional<Damage_rows> _dirty{};     /* in canvas coordinates */
    std::vector<X11_display::Grab> _grabs{}; /* room for one grab a canvas row */
    std::vector<bool> _fetched{}; /* the canvas rows the capture's latest round fetched */

    Cursor_image _cursor{}; /* the pointer as last read, when the display reads it */
    Cursor_overlay _overlay{};

    void damaged(Rect root_rect, bool before_grab) override
    {
        if (!_dirty) return;
        Rect const r =
            to_buffer(root_rect, Position{_origin.x + _canvas.area.x, _origin.y + _canvas.area.y},
                      _canvas.pixels.w, _canvas.pixels.h);
        /* drawing that the latest round already fetched needs no round of its own */
        if (before_grab && _fetched_all(r)) return;
        _dirty->add(r);
    }

    bool _fetched_all(Rect const &r) const
    {
        if (r.empty()) return false;
        for (int row = r.y; row < r.y + r.h; row++)
            if (!_fetched[(unsigned)row]) return false;
        return true;
    }

    void _forget_fetched() { std::fill(_fetched.begin(), _fetched.end(), false); }

    /* the screen now: the root window, or the monitor's part of it */
    Rect _screen()
    {
        Rect const root{0, 0, (int)_display.width(), (int)_display.height()};
        return _output ? intersection(_output->find(), root) : root;
    }

    Screen_size _screen_size() override
    {
        auto guard = _display.lock();
        _display.drain_damage(true); /* a new size of the root window, if there is one */
        if (_window) {
            X11_window::Placement const p = _window->place();
            if (p.drawable != _drawable || p.origin.x != _origin.x || p.origin.y != _origin.y) {
                _drawable = p.drawable;
                _origin   = p.origin;
                _renew();
            }
            _pointer_origin = p.pointer;
            return p.size;
        }
        Rect const s    = _screen();
        _pointer_origin = Position{s.x, s.y};
        if (s.x != _origin.x || s.y != _origin.y) {
            _origin = Position{s.x, s.y};
            _renew();
        }
        return {s.w, s.h};
    }

    void _canvas_changed(Canvas const &canvas) override
    {
        auto guard = _display.lock();
        _dirty.reset();
        if (canvas.pixels.base == _buffer().base) {
            _screen_segment.reset();
            _segment = &*_buffer_segment;
        } else if (!_screen_segment || _screen_segment->memory != canvas.pixels.base ||
                   _screen_segment->size != canvas.pixels.size) {
            _segment = nullptr;
            _screen_segment.reset();
            _segment = &_screen_segment.emplace(_display, canvas.pixels);
        }
        _canvas = canvas;
        _dirty.emplace(canvas.pixels.w, canvas.pixels.h);
        _grabs.resize(canvas.pixels.h);
        _fetched.assign(canvas.pixels.h, false);
    }

    /*
     * Fetch the marked rows that lie on the screen and forget the marks;
     * their bounding rectangle. A band of whole canvas rows is contiguous
     * in it, so the server writes it in place with one request; a canvas
     * that crosses the screen's left or right edge takes a request a row.
     */
    Rect _fetch(Cursor_image *cursor)
    {
        unsigned const w = _canvas.pixels.w;
        Rect const s     = _canvas.on_screen;
        Position const view{_origin.x + _canvas.area.x, _origin.y + _canvas.area.y};
        unsigned count = 0;
        _forget_fetched();

        Rect const bounds = _dirty->take([&](unsigned first, unsigned n) {
            long a = first, b = (long)first + n;
            if (a < s.y) a = s.y;
            if (b > s.y + s.h) b = s.y + s.h;
            if (s.empty() || a >= b) return;
            std::fill(_fetched.begin() + a, _fetched.begin() + b, true);
            int const screen_x = view.x + s.x;
            if ((unsigned)s.w == w) {
                _grabs[count++] = {screen_x, view.y + (int)a, (unsigned)s.w, (unsigned)(b - a),
                                   (unsigned long)a * w * 4};
                return;
            }
            for (long row = a; row < b; row++)
                _grabs[count++] = {screen_x, view.y + (int)row, (unsigned)s.w, 1,
                                   ((unsigned long)row * w + s.x) * 4};
        });
        if (!count && !cursor) return bounds;

        _display.grab(_segment->id(), _grabs.data(), count, cursor);

        /* a screen copy written in place needs no pass: the scaler reads no unused byte */
        bool const in_place_copy =
            _canvas.pixels.base != _buffer().base && _segment->written(0) == _canvas.pixels.base;
        for (unsigned i = 0; i < count && !in_place_copy; i++) {
            X11_display::Grab const &g = _grabs[i];
            store_xrgb(_canvas.pixels.base + g.offset / 4, _segment->written(g.offset),
                       (unsigned long)g.w * g.h);
        }
        return bounds;
    }

    /*
     * Late damage. The server sends a damage event when it draws, but the
     * event may still be on its way when a capture starts: going by the
     * events at hand alone could leave a row stale. So every capture ends
     * with a round trip whose reply follows the events of all drawing done
     * before it: the grab of the rows already known to be damaged, or, when
     * none are, a bare round trip. The events that came in ahead of that
     * reply are then taken in, and their rows fetched in another round,
     * unless the drawing they report came before the server carried out the
     * round's grab and lies in rows that round fetched.
     * A grab serves as the barrier rather than a round trip before the
     * grab, because the usual capture (events already read, a few rows
     * changed) then costs one round trip, not two. Rows fetched in an
     * earlier round that were damaged again are fetched again, so the frame
     * is the screen at the moment of the last round. The pointer, when it
     * is drawn, is read along with the first round. On a connection that
     * sessions share, a capture with nothing to fetch waits for its bare
     * round trip without the display's lock, so that they wait at once.
     */
    /*
     * A grab that raced a new size of the screen fails, the new size still
     * on its way: after a round trip that brings it, the capture is tried
     * once more, and then sees the new size.
     */
    Screen_changes _fill(Canvas const &canvas, bool whole) override
    {
        try {
            return _fill_once(canvas, whole);
        } catch (Capture_error const &) {
            unsigned const sent = _display.send_barrier();
            auto guard          = _display.lock();
            _display.barrier(sent);
            _display.drain_damage(true);
        }
        return _fill_once(canvas, true);
    }

    Screen_changes _fill_once(Canvas const &canvas, bool whole)
    {
        unsigned const sent = _display.send_barrier();
        auto guard          = _display.lock();
        bool waited         = false;
        /* the reply is taken or let go, also when a grab fails */
        struct Barrier_reply
        {
            X11_display &display;
            unsigned sent;
            bool const &waited;
            ~Barrier_reply()
            {
                if (!waited) display.drop(sent);
            }
        } const reply{_display, sent, waited};
        _display.drain_damage(true);
        bool const pointer = _display.cursor();
        if (!whole && !pointer && _display.tracks_damage() && _dirty->empty() &&
            _display.shared()) {
            /* nothing known to fetch: the barrier decides, waited for with the lock free */
            guard.unlock();
            waited = true;
            _display.barrier(sent);
            guard.lock();
            _display.drain_damage(true);
        }
        bool const moved_on =
            _window ? _window->outdated()
                    : !_output && !(Screen_size{(int)_display.width(), (int)_display.height()} ==
                                    canvas.screen);
        if (moved_on) {
            _resized();
            return Screen_changes{};
        }

        if (pointer && whole) _overlay.drop();
        if (pointer && !whole) _overlay.lift(canvas.pixels);
        if (whole || !_display.tracks_damage()) _dirty->add_all();

        Rect changed{0, 0, 0, 0};
        for (unsigned round = 0;; round++) {
            Cursor_image *const cursor = pointer && round == 0 ? &_cursor : nullptr;
            if (round == MAX_ROUNDS) {
                _dirty->add_all();
                changed = bounding_box(changed, _fetch(cursor));
                break;
            }
            if (_dirty->empty() && !cursor) {
                if (waited) break;
                waited = true;
                _display.barrier(sent);
            } else {
                changed = bounding_box(changed, _fetch(cursor));
            }
            if (!_display.tracks_damage()) break;
            _display.drain_damage(false);
            if (_dirty->empty()) break;
        }
        /* later drawing, before another session's grab, is news to this one */
        _forget_fetched();
        Position const view{canvas.area.x, canvas.area.y};
        if (pointer) {
            /* the pointer's place on the root window, seen from the screen's corner */
            Cursor_image &c = _cursor;
            c.x -= _pointer_origin.x;
            c.y -= _pointer_origin.y;
            changed =
                bounding_box(changed, _overlay.place(canvas.pixels, c, view, canvas.on_screen));
            c.x += _pointer_origin.x;
            c.y += _pointer_origin.y;
        }
        Screen_changes result{};
        if (!changed.empty())
            result.rects[0] = Rect{changed.x + view.x, changed.y + view.y, changed.w, changed.h};
        /* no word of what changed: all of it */
        if (!_display.tracks_damage()) result.rects[0] = canvas.area;
        return result;
    }

public:
    X11_target(std::unique_ptr<X11_connections::Lease> lease, Pixels const &pixels,
               View_spec const &view)
        : View_target(pixels, view),
          _lease(std::move(lease)),
          _display(_lease->display()),
          _output(_lease->output()),
          _window(_lease->window())
    {
        auto guard = _display.lock();
        _buffer_segment.emplace(_display, pixels);
        _display.listen(*this);
    }

    ~X11_target() override
    {
        auto guard = _display.lock();
        _display.unlisten(*this);
        _screen_segment.reset();
        _buffer_segment.reset();
    }

    X11_target(X11_target const &)            = delete;
    X11_target &operator=(X11_target const &) = delete;
};

} /* anonymous namespace */

/* a window id: hexadecimal after 0x, else decimal; 0 for anything else */
uint32_t window_id(std::string const &text)
{
    bool const hex         = text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0;
    std::string const part = hex ? text.substr(2) : text;
    if (part.empty() || part.size() > 10) return 0;
    uint64_t value = 0;
    for (char c : part) {
        int const digit = c >= '0' && c <= '9'          ? c - '0'
                          : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                        : -1;
        if (digit < 0) return 0;
        value = value * (hex ? 16 : 10) + (unsigned)digit;
    }
    return value <= UINT32_MAX ? (uint32_t)value : 0;
}

/* "DISPLAY[,cursor][,output=NAME|,window=ID|,window-name=TEXT]", the options in any order */
struct X11_argument
{
    std::string display{};
    bool cursor = false;
    std::string output{};
    Window_choice window{};

    explicit X11_argument(std::string const &argument)
    {
        size_t comma = argument.find(',');
        display      = argument.substr(0, comma);
        while (comma != std::string::npos) {
            size_t const next        = argument.find(',', comma + 1);
            std::string const option = argument.substr(comma + 1, next - comma - 1);
            if (option == "cursor")
                cursor = true;
            else if (option.rfind("output=", 0) == 0 && option.size() > 7)
                output = option.substr(7);
            else if (option.rfind("window=", 0) == 0 && window_id(option.substr(7)))
                window.id = window_id(option.substr(7));
            else if (option.rfind("window-name=", 0) == 0 && option.size() > 12)
                window.title = option.substr(12);
            else
                throw Source_argument_error(
                    "x11 source: unknown option '" + option +
                    "' (x11:DISPLAY,cursor,output=NAME|window=ID|window-name=TEXT)");
            comma = next;
        }
        if ((window.id && !window.title.empty()) || (window.chosen() && !output.empty()))
            throw Source_argument_error(
                "x11 source: output=, window= and window-name= choose one screen: give one");
    }
};

X11_source::X11_source(std::string const &argument) : X11_source(X11_argument(argument)) {}

X11_source::X11_source(X11_argument const &argument)
    : _connections(argument.display, argument.cursor, argument.output, argument.window)
{}

X11_source::~X11_source() = default;

std::unique_ptr<Source::Target> X11_source::target(Pixels const &pixels, View_spec const &view)
{
    return std::make_unique<X11_target>(_connections.lease(), pixels, view);
}

void X11_source::sandbox_needs(Sandbox::Rules &rules) const
{
    char const *const file = getenv("XAUTHORITY");
    char const *const home = getenv("HOME");
    std::string const path = file && *file ? std::string(file)
                             : home        ? std::string(home) + "/.Xauthority"
                                           : std::string();
    if (!path.empty() && access(path.c_str(), R_OK) == 0) rules.read.push_back(path);
}

std::vector<Output_description> X11_source::outputs()
{
    X11_display &display                 = _connections.first().display;
    auto const lock                      = display.lock();
    std::vector<Output_description> list = X11_output::monitors(display);
    if (list.empty())
        list.push_back(
            Output_description{"screen", Rect{0, 0, (int)display.width(), (int)display.height()}});
    return list;
}

std::string X11_source::description() const
{
    X11_display const &display     = _connections.first().display;
    X11_output const *const output = _connections.first().output.get();
    X11_window const *const window = _connections.first().window.get();
    std::string screen = std::to_string(display.width()) + "x" + std::to_string(display.height());
    if (output) {
        Rect const monitor = output->last();
        screen             = std::to_string(monitor.w) + "x" + std::to_string(monitor.h) + " at " +
                 std::to_string(monitor.x) + "," + std::to_string(monitor.y);
    }
    if (window) {
        Screen_size const size = window->last_size();
        screen                 = std::to_string(size.w) + "x" + std::to_string(size.h) +
                 (window->composite() ? ", composite" : ", from the screen");
    }
    return "x11 " + (display.name().empty() ? std::string("$DISPLAY") : display.name()) +
           (output ? " output " + output->name() : "") +
           (window ? " window " + window->choice().text() : "") + " (" + screen +
           (display.fd_attach() ? ", memfd attached" : ", copied") +
           (display.tracks_damage() ? ", damage tracked" : "") + ")";
}

} /* namespace Capture::Service */
