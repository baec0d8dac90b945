// SPDX-License-Identifier: Apache-2.0
#include "capture/wayland/wayland_source.h"

#include "capture/view/view_target.h"
#include "capture/wayland/wayland_pixels.h"

#include "wlr-screencopy-unstable-v1-client-protocol.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>
#include <wayland-client.h>

namespace Capture::Service {

using Protocol::Position;
using Protocol::Rect;
using Wait = Wayland_connection::Wait;

namespace {

char const *const prefix = wayland_message_prefix;

/* how long the compositor may take to render the picture of a copy */
enum : int { FRAME_TIMEOUT_MS = 5000 };

[[noreturn]] void fail(std::string const &why) { throw Capture_error(prefix + why); }

/*
 * "NAME[,OUTPUT[,cursor]]" after "wayland:", with NAME resolved to the
 * socket's path; an empty OUTPUT before ",cursor" is the first output
 */
Wayland_address parse_address(std::string const &spec, bool &cursor)
{
    auto refuse = [](std::string const &why) { throw Source_error(prefix + why); };

    Wayland_address address;
    std::string name   = spec;
    size_t const comma = spec.find(',');
    cursor             = false;
    if (comma != std::string::npos) {
        name                          = spec.substr(0, comma);
        address.output                = spec.substr(comma + 1);
        std::string const with_cursor = ",cursor";
        if (address.output.size() >= with_cursor.size() &&
            address.output.compare(address.output.size() - with_cursor.size(), with_cursor.size(),
                                   with_cursor) == 0) {
            address.output.resize(address.output.size() - with_cursor.size());
            cursor = true;
        } else if (address.output.empty()) {
            refuse("no output name after the comma (wayland:NAME,OUTPUT)");
        }
    }
    if (name.empty()) {
        char const *const env = getenv("WAYLAND_DISPLAY");
        if (!env || !*env) refuse("no socket given and WAYLAND_DISPLAY is not set");
        name = env;
    }
    if (name[0] == '/') {
        address.socket = name;
        return address;
    }
    char const *const runtime_dir = getenv("XDG_RUNTIME_DIR");
    if (!runtime_dir || !*runtime_dir)
        refuse("XDG_RUNTIME_DIR is not set, so the socket '" + name + "' cannot be found");
    address.socket = std::string(runtime_dir) + "/" + name;
    return address;
}

/*
 * One zwlr_screencopy_frame_v1 and what the compositor told about it. A
 * frame into the session's buffer that is destroyed before it finished is
 * withdrawn (see withdraw), so that the compositor never writes into the
 * buffer after the capture that asked for it.
 */
struct Frame
{
    struct Offer
    {
        uint32_t format, w, h, stride;
    };

    Wayland_connection &conn;
    bool const guarded; /* it writes the session's buffer */
    zwlr_screencopy_frame_v1 *proxy = nullptr;
    std::vector<Offer> offers{};
    bool offers_done = false, ready = false, failed = false, damaged = false;
    uint32_t flags = 0;
    Rect damage{}; /* the bounding box of the damage events, in buffer coordinates */

    /* `cursor`: with the cursor drawn in */
    Frame(Wayland_connection &conn, Rect const &region, bool guarded, bool cursor)
        : conn(conn),
          guarded(guarded)
    {
        proxy = zwlr_screencopy_manager_v1_capture_output_region(conn.manager(), cursor ? 1 : 0,
                                                                 conn.output().proxy, region.x,
                                                                 region.y, region.w, region.h);
        zwlr_screencopy_frame_v1_add_listener(proxy, &events, this);
    }

    ~Frame()
    {
        if (proxy && guarded && !finished()) withdraw();
        if (proxy) zwlr_screencopy_frame_v1_destroy(proxy);
    }

    Frame(Frame const &)            = delete;
    Frame &operator=(Frame const &) = delete;

    bool finished() const { return ready || failed; }

    /*
     * Destroy the frame on the compositor's side but keep our proxy until
     * a round trip has passed: events the compositor sent before it saw
     * the destroy still reach us, so afterwards we know for sure whether
     * it wrote the buffer (ready) or never will.
     */
    Wait withdraw()
    {
        auto *const p = reinterpret_cast<wl_proxy *>(proxy);
        wl_proxy_marshal_flags(p, ZWLR_SCREENCOPY_FRAME_V1_DESTROY, nullptr,
                               wl_proxy_get_version(p), 0);
        Wait const result = conn.sync();
        wl_proxy_destroy(p);
        proxy = nullptr;
        return result;
    }

    /* the first offer of a layout this source takes; throws Capture_error when there is none */
    Offer const &usable_offer() const
    {
        std::string formats;
        for (Offer const &o : offers) {
            if (Wayland_pixels::layout_of(o.format)) return o;
            char name[16];
            Wayland_pixels::format_name(o.format, name);
            formats += (formats.empty() ? "" : ", ") + std::string(name);
        }
        if (formats.empty()) fail("the compositor offers no wl_shm buffer for screencopy");
        fail("the compositor offers only the pixel format " + formats +
             " for screencopy, which this source cannot convert (it takes 32-bit RGB)");
    }

    static void on_buffer(void *data, zwlr_screencopy_frame_v1 *, uint32_t format, uint32_t w,
                          uint32_t h, uint32_t stride)
    {
        static_cast<Frame *>(data)->offers.push_back(Offer{format, w, h, stride});
    }

    static void on_flags(void *data, zwlr_screencopy_frame_v1 *, uint32_t flags)
    {
        static_cast<Frame *>(data)->flags = flags;
    }

    static void on_ready(void *data, zwlr_screencopy_frame_v1 *, uint32_t, uint32_t, uint32_t)
    {
        static_cast<Frame *>(data)->ready = true;
    }

    static void on_failed(void *data, zwlr_screencopy_frame_v1 *)
    {
        static_cast<Frame *>(data)->failed = true;
    }

    static void on_damage(void *data, zwlr_screencopy_frame_v1 *, uint32_t x, uint32_t y,
                          uint32_t w, uint32_t h)
    {
        auto &f = *static_cast<Frame *>(data);
        if (!w || !h || x > INT_MAX || y > INT_MAX || w > INT_MAX || h > INT_MAX) return;
        /* beyond any buffer: what lies outside the region is clipped away later */
        unsigned const max = Protocol::MAX_AREA;
        Rect const r{(int32_t)std::min(x, max), (int32_t)std::min(y, max),
                     (int32_t)std::min(w, max), (int32_t)std::min(h, max)};
        f.damage  = bounding_box(f.damaged ? f.damage : Rect{}, r);
        f.damaged = true;
    }

    static void on_linux_dmabuf(void *, zwlr_screencopy_frame_v1 *, uint32_t, uint32_t, uint32_t) {}

    static void on_buffer_done(void *data, zwlr_screencopy_frame_v1 *)
    {
        static_cast<Frame *>(data)->offers_done = true;
    }

    static constexpr zwlr_screencopy_frame_v1_listener events = {
        on_buffer, on_flags, on_ready, on_failed, on_damage, on_linux_dmabuf, on_buffer_done};
};

/* a wl_buffer in a pool, made anew only when the frame wants another shape */
class Shm_buffer
{
private:
    wl_buffer *_buffer = nullptr;
    long _offset       = 0;
    Frame::Offer _offer{};

public:
    ~Shm_buffer() { reset(); }

    void reset()
    {
        if (_buffer) wl_buffer_destroy(_buffer);
        _buffer = nullptr;
    }

    wl_buffer *get(wl_shm_pool *pool, long offset, Frame::Offer const &o)
    {
        bool const same = _buffer && _offset == offset && _offer.format == o.format &&
                          _offer.w == o.w && _offer.h == o.h && _offer.stride == o.stride;
        if (same) return _buffer;
        reset();
        _buffer = wl_shm_pool_create_buffer(pool, (int32_t)offset, (int32_t)o.w, (int32_t)o.h,
                                            (int32_t)o.stride, o.format);
        _offset = offset;
        _offer  = o;
        return _buffer;
    }
};

} /* anonymous namespace */

class Wayland_target : public View_target
{
private:
    bool const _cursor; /* drawn in by the compositor */
    std::optional<Wayland_connection> _conn{};
    wl_shm_pool *_pool       = nullptr; /* the canvas's memfd */
    int _pool_fd             = -1;
    unsigned long _pool_size = 0;
    Shm_buffer _buffer{};
    Screen_size _filling{}; /* the output's size as the canvas being filled has it */

    /* a one-pixel buffer of our own for the probe frames of copies with damage */
    int _probe_fd            = -1;
    wl_shm_pool *_probe_pool = nullptr;
    Shm_buffer _probe_buffer{};

    /* what a copy that the compositor completed tells */
    struct Copied
    {
        uint32_t format;
        bool y_invert;
        bool with_damage; /* a copy with damage: `damage` tells what changed */
        bool damaged;
        Rect damage; /* in the frame's coordinates */
    };

    [[noreturn]] void _lost() { fail(_conn->lost_reason()); }

    void _check(Wait w, char const *what)
    {
        if (w == Wait::LOST) _lost();
        if (w == Wait::TIMEOUT)
            fail("the compositor did not " + std::string(what) + " within " +
                 std::to_string(FRAME_TIMEOUT_MS / 1000) + " s");
    }

    wl_shm_pool *_probe()
    {
        if (_probe_pool) return _probe_pool;
        _probe_fd = memfd_create("tarnic-wayland-probe", MFD_CLOEXEC);
        if (_probe_fd < 0 || ftruncate(_probe_fd, 4096) != 0)
            fail("cannot create the probe buffer (" + std::string(strerror(errno)) + ")");
        _probe_pool = wl_shm_create_pool(_conn->shm(), _probe_fd, 4096);
        return _probe_pool;
    }

    /* the offers of all frames are in once buffer_done came (or, before version 3, a round trip) */
    void _await_offers(Frame &frame, Frame *probe)
    {
        if (_conn->manager_version() < 3) {
            _check(_conn->sync(), "answer");
            frame.offers_done = true;
            if (probe) probe->offers_done = true;
            return;
        }
        _check(_conn->wait(
                   [&] {
                       return (frame.offers_done || frame.failed) &&
                              (!probe || probe->offers_done || probe->failed);
                   },
                   Wayland_connection::ANSWER_TIMEOUT_MS),
               "answer");
    }

    std::optional<Copied> _copy(Rect const &region, unsigned long offset, bool with_damage);

    void _use_pool(Pixels const &pixels)
    {
        /* a new scratch of another size may have the old one's descriptor number */
        if (_pool && _pool_fd == pixels.fd && _pool_size == pixels.size) return;
        _buffer.reset();
        if (_pool) wl_shm_pool_destroy(_pool);
        _pool = nullptr;
        if (pixels.size > INT32_MAX) fail("the buffer is too large for a wl_shm pool");
        _pool      = wl_shm_create_pool(_conn->shm(), pixels.fd, (int32_t)pixels.size);
        _pool_fd   = pixels.fd;
        _pool_size = pixels.size;
    }

    /* the output's mode now: the events that have come in, without waiting for more */
    Screen_size _screen_size() override
    {
        wl_display *const d = _conn->display();
        if (wl_display_dispatch_pending(d) >= 0 && wl_display_prepare_read(d) == 0) {
            pollfd p{wl_display_get_fd(d), POLLIN, 0};
            if (poll(&p, 1, 0) > 0)
                wl_display_read_events(d);
            else
                wl_display_cancel_read(d);
        }
        if (wl_display_dispatch_pending(d) < 0) _lost();
        return {_conn->output().w, _conn->output().h};
    }

    void _canvas_changed(Canvas const &canvas) override { _use_pool(canvas.pixels); }

    Screen_changes _fill(Canvas const &canvas, bool whole) override;

public:
    Wayland_target(Wayland_address const &address, bool cursor, Pixels const &pixels,
                   View_spec const &view)
        : View_target(pixels, view),
          _cursor(cursor)
    {
        try {
            _conn.emplace(address);
        } catch (Source_error const &e) {
            throw Capture_error(e.what());
        }
        _use_pool(pixels);
    }

    ~Wayland_target() override
    {
        _buffer.reset();
        _probe_buffer.reset();
        if (_pool) wl_shm_pool_destroy(_pool);
        if (_probe_pool) wl_shm_pool_destroy(_probe_pool);
        if (_probe_fd >= 0) close(_probe_fd);
        _conn.reset();
    }
};

/*
 * Copy the output's `region` into the session's buffer at `offset`;
 * nothing when a copy with damage found the region unchanged.
 *
 * A copy with damage is written only once the region changed since this
 * connection's previous one. So that an unchanged screen does not stall
 * the capture, a probe frame of one pixel is copied without damage
 * alongside; the compositor completes it with the next picture it renders.
 * When the probe is done and the frame is not, that picture brought no
 * change: the frame is withdrawn.
 */
std::optional<Wayland_target::Copied> Wayland_target::_copy(Rect const &region,
                                                            unsigned long offset, bool with_damage)
{
    unsigned const cw = (unsigned)region.w, ch = (unsigned)region.h;

    Frame frame(*_conn, region, true, _cursor);
    std::optional<Frame> probe{};
    if (with_damage) probe.emplace(*_conn, Rect{region.x, region.y, 1, 1}, false, _cursor);
    _await_offers(frame, probe ? &*probe : nullptr);
    if (frame.failed) fail("the compositor cannot capture the output");

    Frame::Offer const &offer    = frame.usable_offer();
    Wayland_output const &output = _conn->output();
    if ((offer.w != cw || offer.h != ch) && !(Screen_size{output.w, output.h} == _filling)) {
        _resized(); /* a new mode: the region is of the old one */
        return std::nullopt;
    }
    if (offer.w != cw || offer.h != ch || offer.stride != cw * 4)
        fail("the compositor offers a " + std::to_string(offer.w) + "x" + std::to_string(offer.h) +
             " buffer for a " + std::to_string(cw) + "x" + std::to_string(ch) +
             " region; only unscaled, unrotated outputs can be captured");
    wl_buffer *const buffer = _buffer.get(_pool, (long)offset, offer);

    if (with_damage) {
        zwlr_screencopy_frame_v1_copy_with_damage(frame.proxy, buffer);
        if (!probe->failed)
            zwlr_screencopy_frame_v1_copy(probe->proxy,
                                          _probe_buffer.get(_probe(), 0, probe->usable_offer()));
    } else {
        zwlr_screencopy_frame_v1_copy(frame.proxy, buffer);
    }

    _check(_conn->wait([&] { return frame.finished() || (probe && probe->finished()); },
                       FRAME_TIMEOUT_MS),
           "deliver a frame");
    if (!frame.finished()) {
        if (frame.withdraw() == Wait::LOST) _lost();
        if (!frame.finished()) {
            if (probe->failed) fail("the compositor failed to copy a frame");
            return std::nullopt;
        }
    }
    if (frame.failed) fail("the compositor failed to copy a frame");
    return Copied{offer.format, (frame.flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT) != 0,
                  with_damage, frame.damaged, frame.damage};
}

/*
 * Every capture copies with damage where the compositor can; when the
 * canvas is new and the compositor saw no change, a plain copy fills it.
 *
 * The compositor writes the region's pixels packed, at the start of the
 * canvas; where the region is as wide as the canvas, the wl_buffer starts
 * at the region's first row instead, so that nothing has to move.
 */
Screen_changes Wayland_target::_fill(Canvas const &canvas, bool whole)
{
    Pixels const &p      = canvas.pixels;
    uint32_t *const base = p.base;
    if (wl_display_get_error(_conn->display())) _lost();

    _filling     = canvas.screen;
    Rect const s = canvas.on_screen;
    if (s.empty()) return Screen_changes{};
    Rect const region{s.x + canvas.area.x, s.y + canvas.area.y, s.w, s.h};
    unsigned const dx = (unsigned)s.x, dy = (unsigned)s.y;
    unsigned const cw = (unsigned)s.w, ch = (unsigned)s.h;
    unsigned long const offset = cw == p.w ? (unsigned long)dy * p.w * 4 : 0;

    std::optional<Copied> copied = _copy(region, offset, _conn->manager_version() >= 2);
    if (!copied && whole) copied = _copy(region, offset, false);
    if (!copied) return Screen_changes{};

    /* what the compositor wrote becomes XRGB, the right way up, where the canvas wants it */
    uint32_t *const block = base + offset / 4;
    Wayland_pixels::to_xrgb(block, cw, ch, *Wayland_pixels::layout_of(copied->format),
                            copied->y_invert);
    if (cw != p.w)
        for (unsigned r = ch; r-- > 0;)
            memmove(base + (unsigned long)(r + dy) * p.w + dx, block + (unsigned long)r * cw,
                    (unsigned long)cw * 4);
    black_outside(p, s);

    Screen_changes result{};
    if (!copied->with_damage) {
        result.rects[0] = canvas.area; /* no word of what changed: all of it */
        return result;
    }

    /* the damage in screen coordinates */
    if (!copied->damaged) return result;
    Rect d = to_buffer(copied->damage, Position{0, 0}, cw, ch);
    if (d.empty()) return result;
    if (copied->y_invert) d.y = (int32_t)ch - d.y - d.h;
    result.rects[0] = Rect{d.x + region.x, d.y + region.y, d.w, d.h};
    return result;
}

Wayland_source::Wayland_source(std::string const &spec) : _address(parse_address(spec, _cursor))
{
    Wayland_connection const conn(_address);
    Wayland_output const &output = conn.output();
    if (output.scale != 1 || output.transform != 0)
        throw Source_error(std::string(prefix) + "the output " + output.name +
                           " is scaled or rotated; only unscaled, unrotated outputs can be "
                           "captured");
    _output  = output.name.empty() ? std::string("the first output") : output.name;
    _w       = output.w;
    _h       = output.h;
    _version = conn.manager_version();
}

std::unique_ptr<Source::Target> Wayland_source::target(Pixels const &pixels, View_spec const &view)
{
    return std::make_unique<Wayland_target>(_address, _cursor, pixels, view);
}

std::string Wayland_source::description() const
{
    return "wayland " + _output + " of " + _address.socket + " (" + std::to_string(_w) + "x" +
           std::to_string(_h) + ", screencopy version " + std::to_string(_version) +
           (_cursor ? ", with the cursor)" : ")");
}

} /* namespace Capture::Service */
