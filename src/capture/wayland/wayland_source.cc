// SPDX-License-Identifier: Apache-2.0
#include "capture/wayland/wayland_source.h"

#include "capture/view/mapped_memfd.h"
#include "capture/view/view_target.h"
#include "capture/wayland/output_transform.h"
#include "capture/wayland/wayland_pixels.h"

#include "wlr-screencopy-unstable-v1-client-protocol.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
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

/*
 * The probe frames that copies with damage go with: a pixel of a region,
 * or a few logical pixels of a whole output, so that a scale down to 1/4
 * still leaves a pixel to copy; the pool holds them up to scale 32.
 */
enum : int { PROBE_BYTES = 65536, PROBE_OF_OUTPUT = 4 };

[[noreturn]] void fail(std::string const &why) { throw Capture_error(prefix + why); }

/*
 * "NAME[,OUTPUT][,output=OUTPUT][,cursor]" after "wayland:", with NAME
 * resolved to the socket's path. OUTPUT may stand bare right after NAME
 * (the older form), and may be empty there before ",cursor"; no OUTPUT is
 * the first output.
 */
Wayland_address parse_address(std::string const &spec, bool &cursor)
{
    auto refuse = [](std::string const &why) { throw Source_error(prefix + why); };

    Wayland_address address;
    size_t comma     = spec.find(',');
    std::string name = spec.substr(0, comma);
    cursor           = false;
    for (unsigned i = 1; comma != std::string::npos; i++) {
        size_t const next        = spec.find(',', comma + 1);
        std::string const option = spec.substr(comma + 1, next - comma - 1);
        bool const last          = next == std::string::npos;
        comma                    = next;
        if (option == "cursor") {
            cursor = true;
        } else if (option.rfind("output=", 0) == 0 && option.size() > 7) {
            address.output = option.substr(7);
        } else if (i == 1 && !option.empty() && option.find('=') == std::string::npos) {
            address.output = option;
        } else if (i == 1 && option.empty() && !last) {
            /* "NAME,,cursor": the first output */
        } else if (option.empty()) {
            refuse("no output name after the comma (wayland:NAME,output=OUTPUT)");
        } else {
            throw Source_argument_error(std::string(prefix) + "unknown option '" + option +
                                        "' (wayland:NAME,output=OUTPUT,cursor)");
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

    /* `region` in the output's logical coordinates, or the whole output; `cursor`: drawn in */
    Frame(Wayland_connection &conn, std::optional<Rect> const &region, bool guarded, bool cursor)
        : conn(conn),
          guarded(guarded)
    {
        wl_output *const output = conn.output().proxy;
        int const with_cursor   = cursor ? 1 : 0;
        proxy =
            region ? zwlr_screencopy_manager_v1_capture_output_region(conn.manager(), with_cursor,
                                                                      output, region->x, region->y,
                                                                      region->w, region->h)
                   : zwlr_screencopy_manager_v1_capture_output(conn.manager(), with_cursor, output);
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

    /* the first offer of a layout this source takes, not empty, within `bytes`; or null */
    Offer const *offer_within(unsigned long bytes) const
    {
        for (Offer const &o : offers)
            if (Wayland_pixels::layout_of(o.format) && o.w && o.h && o.stride / 4 >= o.w &&
                (unsigned long)o.stride * o.h <= bytes)
                return &o;
        return nullptr;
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

/*
 * A session's target. While the output is unscaled and upright, a capture
 * copies the region its canvas needs straight into the session's buffer:
 * the compositor writes the pixels where they are shown. A scaled or
 * turned output is copied whole, in its physical pixels, into a buffer of
 * the target's own (charged to the session's budget), and Output_transform
 * puts it upright into the canvas; that buffer keeps the last picture, so
 * a copy with damage refreshes it where the output changed.
 */
class Wayland_target : public View_target
{
private:
    bool const _cursor;        /* drawn in by the compositor */
    Ram_budget *const _budget; /* refers to the session's budget, or null */
    std::optional<Wayland_connection> _conn{};
    wl_shm_pool *_pool       = nullptr; /* the canvas's memfd */
    int _pool_fd             = -1;
    unsigned long _pool_size = 0;
    Shm_buffer _buffer{};
    Screen_size _filling{}; /* the output's upright size as the canvas being filled has it */

    /* a one-pixel buffer of our own for the probe frames of copies with damage */
    int _probe_fd            = -1;
    wl_shm_pool *_probe_pool = nullptr;
    Shm_buffer _probe_buffer{};

    /* how the output is copied; when it changes, the next capture fills everything anew */
    struct Basis
    {
        int w = 0, h = 0, scale = 1, transform = 0;
        bool whole_output = false;

        bool operator==(Basis const &) const = default;
    };
    Basis _basis{};

    /* false once a region came in another size than asked: a scale that wl_output rounds to 1 */
    bool _regions_fit = true;

    /* the whole output as the compositor wrote it last (scaled and turned outputs) */
    struct Output_copy
    {
        std::optional<Ram_charge> const charge; /* its size, from the session's budget */
        Mapped_memfd const memory;
        wl_shm_pool *const pool;
        Shm_buffer buffer{};
        unsigned stride = 0; /* in pixels */
        uint32_t format = 0;
        bool y_invert   = false;
        bool filled     = false; /* holds the picture of the output as the basis has it */

        /* `size` bytes charged with `charge`, a pool of `shm`; throws Capture_error */
        Output_copy(std::optional<Ram_charge> charge, unsigned long size, std::string const &what,
                    wl_shm *shm);
        ~Output_copy();
        Output_copy(Output_copy const &)            = delete;
        Output_copy &operator=(Output_copy const &) = delete;
    };
    std::optional<Output_copy> _output_copy{};

    /* what a copy that the compositor completed tells */
    struct Copied
    {
        uint32_t format;
        bool y_invert;
        bool with_damage; /* a copy with damage: `damage` tells what changed */
        bool damaged;
        Rect damage; /* in the frame's coordinates */
    };

    /* the buffer that takes a frame of the offered shape; no buffer: the output changed its mode */
    struct Copy_into
    {
        wl_buffer *buffer = nullptr;
        bool holds_last   = true; /* it holds the previous copy: a copy's damage tells all */
    };

    [[noreturn]] void _lost() { fail(_conn->lost_reason()); }

    void _check(Wait w, char const *what)
    {
        if (w == Wait::LOST) _lost();
        if (w == Wait::TIMEOUT)
            fail("the compositor did not " + std::string(what) + " within " +
                 std::to_string(FRAME_TIMEOUT_MS / 1000) + " s");
    }

    std::string _output_name() const
    {
        std::string const &name = _conn->output().name;
        return name.empty() ? std::string("the output") : "the output " + name;
    }

    /* an unplugged output ends the session's captures */
    void _check_there()
    {
        if (_conn->output().gone) fail(_output_name() + " is gone");
    }

    wl_shm_pool *_probe()
    {
        if (_probe_pool) return _probe_pool;
        _probe_fd = memfd_create("tarnic-wayland-probe", MFD_CLOEXEC);
        if (_probe_fd < 0 || ftruncate(_probe_fd, PROBE_BYTES) != 0)
            fail("cannot create the probe buffer (" + std::string(strerror(errno)) + ")");
        _probe_pool = wl_shm_create_pool(_conn->shm(), _probe_fd, PROBE_BYTES);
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

    std::optional<Copied> _copy(std::optional<Rect> const &region, bool with_damage,
                                std::function<Copy_into(Frame::Offer const &)> const &buffer_for);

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

    /* the target's own buffer for a copy of the whole output in the offered shape */
    wl_buffer *_output_buffer(Frame::Offer const &offer);

    /*
     * The output's upright size now: the events that have come in, without
     * waiting for more. A scale or transform this code does not know is
     * refused, never captured sideways.
     */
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
        _check_there();

        Output_state const &now = _conn->output().now;
        if (!Output_transform::known(now.transform))
            fail(_output_name() + " has the transform " + std::to_string(now.transform) +
                 ", which this source does not know");
        if (now.scale < 1)
            fail(_output_name() + " has the scale " + std::to_string(now.scale) +
                 ", which this source does not know");
        Basis const basis{now.w, now.h, now.scale, now.transform,
                          !_regions_fit || now.scale != 1 || now.transform != 0};
        if (!(basis == _basis)) {
            _basis = basis;
            if (_output_copy) _output_copy->filled = false;
            _renew();
        }
        return Output_transform::upright_size(now.w, now.h, now.transform);
    }

    void _canvas_changed(Canvas const &canvas) override { _use_pool(canvas.pixels); }

    Screen_changes _fill_region(Canvas const &canvas, bool whole);
    Screen_changes _fill_from_output(Canvas const &canvas, bool whole);

    Screen_changes _fill(Canvas const &canvas, bool whole) override
    {
        if (wl_display_get_error(_conn->display())) _lost();
        _filling = canvas.screen;
        return _basis.whole_output ? _fill_from_output(canvas, whole) : _fill_region(canvas, whole);
    }

public:
    Wayland_target(Wayland_address const &address, bool cursor, Pixels const &pixels,
                   View_spec const &view)
        : View_target(pixels, view),
          _cursor(cursor),
          _budget(pixels.budget)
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
        _output_copy.reset();
        if (_pool) wl_shm_pool_destroy(_pool);
        if (_probe_pool) wl_shm_pool_destroy(_probe_pool);
        if (_probe_fd >= 0) close(_probe_fd);
        _conn.reset();
    }
};

Wayland_target::Output_copy::Output_copy(std::optional<Ram_charge> charge, unsigned long size,
                                         std::string const &what, wl_shm *shm)
    : charge(std::move(charge)),
      memory("tarnic-wayland-output", size, what),
      pool(wl_shm_create_pool(shm, memory.fd(), (int32_t)size))
{}

Wayland_target::Output_copy::~Output_copy()
{
    buffer.reset();
    wl_shm_pool_destroy(pool);
}

wl_buffer *Wayland_target::_output_buffer(Frame::Offer const &offer)
{
    unsigned long const size = (unsigned long)offer.stride * offer.h;
    if (!_output_copy || _output_copy->memory.size() != size) {
        _output_copy.reset();
        if (size > INT32_MAX)
            fail("the buffer for " + _output_name() + " is too large for a wl_shm pool");
        std::optional<Ram_charge> charge = _budget ? _budget->charge(size) : std::nullopt;
        if (_budget && !charge)
            fail("the RAM budget cannot hold a copy of " + _output_name() + " (" +
                 std::to_string(offer.w) + "x" + std::to_string(offer.h) + ")");
        try {
            _output_copy.emplace(std::move(charge), size, "a copy of " + _output_name(),
                                 _conn->shm());
        } catch (Capture_error const &e) {
            fail(e.what());
        }
    }
    _output_copy->stride = offer.stride / 4;
    return _output_copy->buffer.get(_output_copy->pool, 0, offer);
}

/*
 * Copy the output's `region` (in its logical coordinates), or the whole
 * output, into the buffer that `buffer_for` gives for the compositor's
 * offer; nothing when a copy with damage found it unchanged, or when the
 * output changed its mode meanwhile (buffer_for gave no buffer).
 *
 * A copy with damage is written only once the region changed since this
 * connection's previous one. So that an unchanged screen does not stall
 * the capture, a probe frame of one pixel is copied without damage
 * alongside; the compositor completes it with the next picture it renders.
 * When the probe is done and the frame is not, that picture brought no
 * change: the frame is withdrawn.
 */
std::optional<Wayland_target::Copied>
Wayland_target::_copy(std::optional<Rect> const &region, bool with_damage,
                      std::function<Copy_into(Frame::Offer const &)> const &buffer_for)
{
    Frame frame(*_conn, region, true, _cursor);
    std::optional<Frame> probe{};
    if (with_damage)
        probe.emplace(*_conn,
                      region ? Rect{region->x, region->y, 1, 1}
                             : Rect{0, 0, PROBE_OF_OUTPUT, PROBE_OF_OUTPUT},
                      false, _cursor);
    _await_offers(frame, probe ? &*probe : nullptr);
    _check_there();
    if (frame.failed) fail("the compositor cannot capture " + _output_name());

    Frame::Offer const &offer = frame.usable_offer();
    Copy_into const into      = buffer_for(offer);
    if (!into.buffer) return std::nullopt;

    /*
     * a probe that cannot be copied (no pixel left at a tiny scale, an
     * offer beyond the probe's pool) cannot end a wait for a change: then
     * the copy is a plain one
     */
    Frame::Offer const *const probe_offer =
        probe && !probe->failed ? probe->offer_within(PROBE_BYTES) : nullptr;
    with_damage = with_damage && probe_offer;

    if (with_damage) {
        zwlr_screencopy_frame_v1_copy_with_damage(frame.proxy, into.buffer);
        zwlr_screencopy_frame_v1_copy(probe->proxy, _probe_buffer.get(_probe(), 0, *probe_offer));
    } else {
        zwlr_screencopy_frame_v1_copy(frame.proxy, into.buffer);
    }

    _check(_conn->wait([&] { return frame.finished() || (with_damage && probe->finished()); },
                       FRAME_TIMEOUT_MS),
           "deliver a frame");
    if (!frame.finished()) {
        if (frame.withdraw() == Wait::LOST) _lost();
        if (!frame.finished()) {
            if (probe->failed) fail("the compositor failed to copy a frame");
            return std::nullopt;
        }
    }
    _check_there();
    if (frame.failed) fail("the compositor failed to copy a frame");
    return Copied{offer.format, (frame.flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT) != 0,
                  with_damage && into.holds_last, frame.damaged, frame.damage};
}

/*
 * Every capture copies with damage where the compositor can; when the
 * canvas is new and the compositor saw no change, a plain copy fills it.
 *
 * The compositor writes the region's pixels packed, at the start of the
 * canvas; where the region is as wide as the canvas, the wl_buffer starts
 * at the region's first row instead, so that nothing has to move.
 */
Screen_changes Wayland_target::_fill_region(Canvas const &canvas, bool whole)
{
    Pixels const &p      = canvas.pixels;
    uint32_t *const base = p.base;

    Rect const s = canvas.on_screen;
    if (s.empty()) return Screen_changes{};
    Rect const region{s.x + canvas.area.x, s.y + canvas.area.y, s.w, s.h};
    unsigned const dx = (unsigned)s.x, dy = (unsigned)s.y;
    unsigned const cw = (unsigned)s.w, ch = (unsigned)s.h;
    unsigned long const offset = cw == p.w ? (unsigned long)dy * p.w * 4 : 0;

    auto buffer_for = [&](Frame::Offer const &offer) {
        if (offer.w != cw || offer.h != ch) {
            /* a new mode (the region is of the old one), or a scale wl_output did not tell */
            Output_state const &now = _conn->output().now;
            if (Output_transform::upright_size(now.w, now.h, now.transform) == _filling)
                _regions_fit = false;
            _resized();
            return Copy_into{};
        }
        if (offer.stride != cw * 4)
            fail("the compositor offers rows of " + std::to_string(offer.stride) +
                 " bytes for a region " + std::to_string(cw) + " pixels wide");
        return Copy_into{_buffer.get(_pool, (long)offset, offer)};
    };
    bool const damage_known      = _conn->manager_version() >= 2;
    std::optional<Copied> copied = _copy(region, damage_known, buffer_for);
    if (!copied && whole && _regions_fit) copied = _copy(region, false, buffer_for);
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

/*
 * A copy of the whole output in its mode's pixels, as the compositor
 * renders it, put upright into the canvas: all of the canvas when it is
 * new, else where the damage says the output changed. A canvas that is new
 * while the output stood still is filled from the last copy, which is the
 * output as it is.
 */
Screen_changes Wayland_target::_fill_from_output(Canvas const &canvas, bool whole)
{
    Output_state const state = _conn->output().now;
    if (!(Output_transform::upright_size(state.w, state.h, state.transform) == canvas.screen)) {
        _resized();
        return Screen_changes{};
    }

    bool resized    = false;
    auto buffer_for = [&](Frame::Offer const &offer) {
        if (offer.w != (unsigned)state.w || offer.h != (unsigned)state.h) {
            if (!(_conn->output().now == state)) {
                resized = true;
                _resized();
                return Copy_into{};
            }
            fail("the compositor offers a " + std::to_string(offer.w) + "x" +
                 std::to_string(offer.h) + " buffer for " + _output_name() + ", whose mode is " +
                 std::to_string(state.w) + "x" + std::to_string(state.h));
        }
        if (offer.stride / 4 < offer.w || offer.stride % 4)
            fail("the compositor offers rows of " + std::to_string(offer.stride) + " bytes for " +
                 _output_name() + ", " + std::to_string(offer.w) + " pixels wide");
        wl_buffer *const buffer = _output_buffer(offer);
        return Copy_into{buffer, _output_copy->filled};
    };
    std::optional<Copied> copied = _copy(std::nullopt, _conn->manager_version() >= 2, buffer_for);
    if (!copied && !resized && !_output_copy->filled)
        copied = _copy(std::nullopt, false, buffer_for);
    if (resized) return Screen_changes{};
    Output_copy &c = *_output_copy;
    if (copied) {
        c.format   = copied->format;
        c.y_invert = copied->y_invert;
        c.filled   = true;
    } else if (!whole) {
        return Screen_changes{}; /* unchanged */
    }

    Output_transform const turn(state.transform, state.w, state.h, c.y_invert);
    Rect const on_screen{canvas.on_screen.x + canvas.area.x, canvas.on_screen.y + canvas.area.y,
                         canvas.on_screen.w, canvas.on_screen.h};
    bool const all = whole || !copied->with_damage;
    Rect const changed =
        all ? on_screen
            : (copied->damaged ? intersection(turn.upright(copied->damage), on_screen) : Rect{});
    if (!changed.empty())
        turn.copy(c.memory.base(), c.stride, *Wayland_pixels::layout_of(c.format), changed,
                  canvas.pixels.base, canvas.pixels.w, (unsigned)(changed.x - canvas.area.x),
                  (unsigned)(changed.y - canvas.area.y));
    if (whole) black_outside(canvas.pixels, canvas.on_screen);

    Screen_changes result{};
    result.rects[0] = all ? canvas.area : changed;
    return result;
}

Wayland_source::Wayland_source(std::string const &spec) : _address(parse_address(spec, _cursor))
{
    Wayland_connection const conn(_address);
    Wayland_output const &output = conn.output();
    _output = output.name.empty() ? std::string("the first output") : output.name;
    if (!Output_transform::known(output.now.transform))
        throw Source_error(std::string(prefix) + "the output " + _output + " has the transform " +
                           std::to_string(output.now.transform) +
                           ", which this source does not know");
    if (output.now.scale < 1)
        throw Source_error(std::string(prefix) + "the output " + _output + " has the scale " +
                           std::to_string(output.now.scale) + ", which this source does not know");
    _state   = output.now;
    _version = conn.manager_version();
}

std::unique_ptr<Source::Target> Wayland_source::target(Pixels const &pixels, View_spec const &view)
{
    return std::make_unique<Wayland_target>(_address, _cursor, pixels, view);
}

std::optional<Screen_size> Wayland_source::screen_size() const
{
    return Output_transform::upright_size(_state.w, _state.h, _state.transform);
}

std::vector<Output_description> Wayland_source::outputs()
{
    Wayland_connection const conn(Wayland_address{_address.socket, ""},
                                  Wayland_connection::Outputs::ALL);
    std::vector<Output_description> list;
    for (auto const &o : conn.outputs()) {
        Output_state const &s  = o->now;
        Screen_size const size = Output_transform::upright_size(s.w, s.h, s.transform);
        Output_description d{o->name.empty() ? std::string("unnamed") : o->name,
                             Rect{s.x, s.y, size.w, size.h}, std::to_string(s.scale),
                             Output_transform::known(s.transform)
                                 ? Output_transform::name(s.transform)
                                 : std::to_string(s.transform)};

        /* xdg-output tells the place in the layout and a fractional scale: physical over drawn */
        if (o->logical.w > 0) {
            d.place.x = o->logical.x;
            d.place.y = o->logical.y;
            char text[32];
            snprintf(text, sizeof(text), "%.2f", (double)size.w / o->logical.w);
            d.scale = text;
            while (d.scale.back() == '0') d.scale.pop_back();
            if (d.scale.back() == '.') d.scale.pop_back();
        }
        list.push_back(d);
    }
    return list;
}

std::string Wayland_source::description() const
{
    Screen_size const size = *screen_size();
    std::string turned;
    if (_state.scale != 1) turned += ", scale " + std::to_string(_state.scale);
    if (_state.transform != 0)
        turned += ", transform " + std::string(Output_transform::name(_state.transform));
    return "wayland " + _output + " of " + _address.socket + " (" + std::to_string(size.w) + "x" +
           std::to_string(size.h) + turned + ", screencopy version " + std::to_string(_version) +
           (_cursor ? ", with the cursor)" : ")");
}

} /* namespace Capture::Service */
