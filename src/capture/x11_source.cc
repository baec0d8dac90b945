/*
 * Sets up one XCB connection to an X server and captures regions of its root window into
 * caller-supplied pixel buffers. The source's constructor checks the screen's pixel layout and
 * chooses between attaching the buffer's descriptor and copying through a SysV segment, and each
 * target then attaches its memory accordingly. A capture clips the region to the screen, has the
 * server write the visible part as packed rows, then spreads those rows to their places and
 * blackens the rest. Targets share the source's connection, so they hold its mutex around their
 * requests but move pixels outside it.
 */
#include "capture/x11_source.h"

#include "platform/log.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

namespace Capture::Service {

using Protocol::Affected_rects;
using Protocol::Position;

class X11_target : public Source::Target
{
private:
    // Held by reference and used even in the destructor, so the source must outlive its targets.
    X11_source &_source;
    Pixels const _pixels;
    xcb_shm_seg_t _seg = 0;
    int _shmid         = -1;      /* the copy path's segment, or -1 */
    void *_shm_addr    = nullptr; /* its local mapping */

    void _fail_attach(char const *what)
    {
        // An exception leaving the constructor means the destructor does not run, so the mapping
        // has to be undone here. It relies on _shm_addr being either null or a valid mapping.
        if (_shm_addr) shmdt(_shm_addr);
        throw Capture_error(std::string("x11 source: ") + what);
    }

public:
    X11_target(X11_source &source, Pixels const &pixels) : _source(source), _pixels(pixels)
    {
        std::lock_guard<std::mutex> guard(_source._mutex);
        xcb_connection_t *const conn = _source._conn;

        _seg = xcb_generate_id(conn);
        xcb_void_cookie_t cookie{};
        if (_source._fd_attach) {
            /* XCB closes the descriptor it sends; the session keeps its own */
            int const fd = fcntl(pixels.fd, F_DUPFD_CLOEXEC, 0);
            if (fd < 0) _fail_attach("cannot duplicate the buffer's descriptor");
            // The last argument, read-only, is 0 because the server has to write into the buffer.
            cookie = xcb_shm_attach_fd_checked(conn, _seg, fd, 0);
        } else {
            _shmid = shmget(IPC_PRIVATE, pixels.size, IPC_CREAT | 0600);
            if (_shmid < 0) _fail_attach("cannot create a shared-memory segment");
            _shm_addr = shmat(_shmid, nullptr, 0);
            if (_shm_addr == (void *)-1) {
                // shmat reports failure as -1, not null. Reset it, since a non-null _shm_addr is
                // taken as a mapping to detach.
                _shm_addr = nullptr;
                shmctl(_shmid, IPC_RMID, nullptr);
                _fail_attach("cannot map a shared-memory segment");
            }
            cookie = xcb_shm_attach_checked(conn, _seg, (uint32_t)_shmid, 0);
        }

        // Waits for the server's verdict on the attach, so the removal below cannot overtake it.
        // After the removal the kernel frees the segment once the last process detaches, even if
        // this one crashes.
        xcb_generic_error_t *const err = xcb_request_check(conn, cookie);

        /* once the server holds the segment (or failed to), it need not stay named */
        if (_shmid >= 0) shmctl(_shmid, IPC_RMID, nullptr);

        if (err) {
            free(err);
            _fail_attach("the X server refused the buffer");
        }
    }

    ~X11_target() override
    {
        {
            std::lock_guard<std::mutex> guard(_source._mutex);
            // XCB queues requests, and without the flush the server could keep the memory attached
            // until some later request pushes this one out.
            xcb_shm_detach(_source._conn, _seg);
            xcb_flush(_source._conn);
        }
        if (_shm_addr) shmdt(_shm_addr);
    }

    Affected_rects capture(Position at) override
    {
        unsigned const w = _pixels.w, h = _pixels.h;
        uint32_t *const base = _pixels.base;

        /* the part of the region that lies on the screen */
        long long const x0 = at.x > 0 ? at.x : 0;
        long long const y0 = at.y > 0 ? at.y : 0;
        // Widened before adding, because int plus unsigned is computed unsigned: at.x = -200 with
        // w = 100 must give -100, not 4294967196.
        long long x1       = (long long)at.x + w;
        long long y1       = (long long)at.y + h;
        if (x1 > _source._w) x1 = _source._w;
        if (y1 > _source._h) y1 = _source._h;

        // Nothing of the region is on the screen. Returning here also keeps the differences below
        // positive before they become unsigned.
        if (x1 <= x0 || y1 <= y0) {
            memset(base, 0, (unsigned long)w * h * 4);
            return whole_buffer(w, h);
        }

        // For at.x = -10 and w = 100 on a wide screen, x0 = 0 and x1 = 90, so cw = 90 columns are
        // fetched and dx = 10 black columns precede them.
        unsigned const cw = (unsigned)(x1 - x0), ch = (unsigned)(y1 - y0);
        unsigned const dx = (unsigned)(x0 - at.x), dy = (unsigned)(y0 - at.y);

        {
            // Held until the reply has arrived; the row moves below touch only this target's
            // memory and need no lock.
            std::lock_guard<std::mutex> guard(_source._mutex);
            xcb_connection_t *const conn = _source._conn;

            xcb_shm_get_image_cookie_t const cookie =
                xcb_shm_get_image(conn, _source._root, (int16_t)x0, (int16_t)y0, (uint16_t)cw,
                                  (uint16_t)ch, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, _seg, 0);
            xcb_generic_error_t *err         = nullptr;
            xcb_shm_get_image_reply_t *reply = xcb_shm_get_image_reply(conn, cookie, &err);
            // The row arithmetic below assumes exactly 4 bytes per pixel and no padding, so any
            // other size is refused.
            bool const ok = reply && !err && reply->size == (uint32_t)cw * ch * 4;
            free(reply);
            free(err);
            if (!ok) {
                throw Capture_error(xcb_connection_has_error(conn)
                                        ? "x11 source: the connection to the X server is lost"
                                        : "x11 source: the X server did not deliver the image");
            }
        }

        /*
         * The server wrote cw x ch pixels, rows packed, at the start of its
         * segment. Put each row where the region wants it: from the copy
         * segment directly, or in place from the last row to the first, where
         * no row's destination overlaps a row not yet moved.
         */
        bool const in_place = _shm_addr == nullptr;
        auto const *src     = in_place ? base : static_cast<uint32_t const *>(_shm_addr);
        // In place, a visible part as wide as the buffer and starting at its top left corner
        // already lies right, as when the region only hangs over the bottom edge. With w = 100, cw
        // = 90, dx = 10 and dy = 0, row 2 moves from pixel 180 to pixel 210.
        if (!in_place || cw != w || dx || dy) {
            for (unsigned r = ch; r-- > 0;)
                memmove(base + (unsigned long)(r + dy) * w + dx, src + (unsigned long)r * cw,
                        (unsigned long)cw * 4);
        }

        /* black around the screen's part, and no stray bits in the unused byte */
        for (unsigned r = 0; r < h; r++) {
            // This pass must follow the moves: in place, the packed rows may still occupy pixels
            // that end up black.
            uint32_t *line = base + (unsigned long)r * w;
            if (r < dy || r >= dy + ch) {
                memset(line, 0, (unsigned long)w * 4);
                continue;
            }
            memset(line, 0, (unsigned long)dx * 4);
            for (unsigned c = dx; c < dx + cw; c++) line[c] &= 0x00ffffff;
            memset(line + dx + cw, 0, (unsigned long)(w - dx - cw) * 4);
        }
        return whole_buffer(w, h);
    }
};

X11_source::X11_source(std::string const &display) : _display(display)
{
    // Always throws, so the checks below need no return after it. It disconnects first because a
    // throwing constructor skips the destructor.
    auto fail = [&](std::string const &why) {
        if (_conn) xcb_disconnect(_conn);
        _conn = nullptr;
        throw Source_error("x11 source: " + why);
    };

    char const *const name = display.empty() ? nullptr : display.c_str();
    // Also guarantees that getenv("DISPLAY") is not null when the message below builds a string
    // from it.
    if (!name && !getenv("DISPLAY")) fail("no display given and DISPLAY is not set");

    int screen_num = 0;
    _conn          = xcb_connect(name, &screen_num);
    // xcb_connect returns an object even on failure, so the error state is tested rather than
    // null, and fail() still has to release it.
    if (xcb_connection_has_error(_conn))
        fail("cannot open display '" + std::string(name ? name : getenv("DISPLAY")) + "'");

    xcb_setup_t const *setup = xcb_get_setup(_conn);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
    // For ":0.1" screen_num is 1 and the iterator advances once; rem reaches 0 if the server has
    // fewer screens.
    for (int i = 0; i < screen_num && it.rem; i++) xcb_screen_next(&it);
    if (!it.rem) fail("the display has no screen " + std::to_string(screen_num));
    xcb_screen_t const *screen = it.data;

    _root = screen->root;
    _w    = screen->width_in_pixels;
    _h    = screen->height_in_pixels;

    /* the pixel layout must already be the buffer's: XRGB in 32 bits, LSB first */
    bool layout_ok = setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST &&
                     (screen->root_depth == 24 || screen->root_depth == 32);
    // Depth does not settle the storage size: depth 24 may be stored in 24 or 32 bits, and only
    // the format list tells.
    bool bpp_ok = false;
    for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
        if (f.data->depth == screen->root_depth) bpp_ok = f.data->bits_per_pixel == 32;
    bool visual_ok = false;
    for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem; xcb_depth_next(&d))
        for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
            if (v.data->visual_id == screen->root_visual)
                visual_ok = v.data->red_mask == 0xff0000 && v.data->green_mask == 0xff00 &&
                            v.data->blue_mask == 0xff;
    if (!layout_ok || !bpp_ok || !visual_ok)
        fail("the screen's pixel format is not 32-bit XRGB (depth " +
             std::to_string(screen->root_depth) + ")");

    // This reply belongs to the connection and must not be freed, unlike the version reply below.
    xcb_query_extension_reply_t const *ext = xcb_get_extension_data(_conn, &xcb_shm_id);
    if (!ext || !ext->present) fail("the X server lacks the MIT-SHM extension");

    xcb_shm_query_version_reply_t *version =
        xcb_shm_query_version_reply(_conn, xcb_shm_query_version(_conn), nullptr);
    if (!version) fail("the X server does not answer MIT-SHM's version query");
    // Version 1.1 gives false, 1.2 and 2.0 give true.
    _fd_attach =
        version->major_version > 1 || (version->major_version == 1 && version->minor_version >= 2);
    unsigned const major = version->major_version, minor = version->minor_version;
    free(version);

    char const *const force_copy = getenv("TARNIC_CAPTURE_X11_COPY");
    // Only the exact value "1" forces copying, and it overrides what the version allows.
    if (force_copy && strcmp(force_copy, "1") == 0) {
        _fd_attach = false;
        Tarnic::warning("x11 source: TARNIC_CAPTURE_X11_COPY=1, copying through SysV "
                        "shared-memory segments");
    } else if (!_fd_attach) {
        Tarnic::warning("x11 source: MIT-SHM ", major, ".", minor,
                        " cannot attach file descriptors, copying through SysV shared-memory "
                        "segments");
    }
}

X11_source::~X11_source()
{
    if (_conn) xcb_disconnect(_conn);
}

std::unique_ptr<Source::Target> X11_source::target(Pixels const &pixels)
{
    return std::make_unique<X11_target>(*this, pixels);
}

std::string X11_source::description() const
{
    // Reads like "x11 :0 (1280x800, memfd attached)".
    return "x11 " + (_display.empty() ? std::string("$DISPLAY") : _display) + " (" +
           std::to_string(_w) + "x" + std::to_string(_h) +
           (_fd_attach ? ", memfd attached" : ", copied") + ")";
}

} /* namespace Capture::Service */
