// SPDX-License-Identifier: Apache-2.0
#include "capture/x11/x11_display.h"

#include "capture/x11/xcb_reply.h"

#include "platform/log.h"

#include <algorithm>
#include <cstring>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

namespace Capture::Service {

// Carries one XCB connection from its checks at the start to its captures: a barrier makes sure
// that damage events have arrived, drain_damage() passes them to the listeners, and grab() has the
// server write pixels into a shared segment. Grabs and damage both follow _drawable, and
// _grab_sequence links them: grab() records it, and drain_damage() compares events with it to tell
// drawing done before the grab from later drawing. When an operation fails here, a lost connection
// is reported in place of the reason passed in.
void X11_display::_fail(char const *what) const
{
    throw Capture_error(
        std::string("x11 source: ") +
        (xcb_connection_has_error(_conn) ? "the connection to the X server is lost" : what));
}

X11_display::X11_display(std::string const &name, bool cursor, bool log) : _name(name)
{
    // Disconnects by hand, since the destructor does not run for an object whose constructor
    // throws.
    auto fail = [&](std::string const &why) {
        if (_conn) xcb_disconnect(_conn);
        _conn = nullptr;
        throw Source_error("x11 source: " + why);
    };

    char const *const display = name.empty() ? nullptr : name.c_str();
    if (!display && !getenv("DISPLAY")) fail("no display given and DISPLAY is not set");

    int screen_num = 0;
    _conn          = xcb_connect(display, &screen_num);
    // xcb_connect() returns a connection object even when it fails, so the error state is what
    // tells, and fail() still has to release the object.
    if (xcb_connection_has_error(_conn))
        fail("cannot open display '" + std::string(display ? display : getenv("DISPLAY")) + "'");

    xcb_setup_t const *setup = xcb_get_setup(_conn);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
    // Stops early when the server has fewer screens than asked for: screen 1 of a server with one
    // screen ends with rem at 0.
    for (int i = 0; i < screen_num && it.rem; i++) xcb_screen_next(&it);
    if (!it.rem) fail("the display has no screen " + std::to_string(screen_num));
    xcb_screen_t const *screen = it.data;

    _root     = screen->root;
    // Has to be set before _start_damage(), which creates the damage object on it.
    _drawable = _root;
    _w        = screen->width_in_pixels;
    _h        = screen->height_in_pixels;

    /* the pixel layout must already be the buffer's: XRGB in 32 bits, LSB first */
    bool layout_ok = setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST &&
                     (screen->root_depth == 24 || screen->root_depth == 32);
    // Depth alone does not settle the storage size: a depth of 24 can be stored in 24 or in 32
    // bits a pixel, so the server's format list decides.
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

    // The extension data belongs to the connection and must not be freed, hence a plain pointer
    // and no Xcb_reply.
    xcb_query_extension_reply_t const *shm = xcb_get_extension_data(_conn, &xcb_shm_id);
    if (!shm || !shm->present) fail("the X server lacks the MIT-SHM extension");

    Xcb_reply<xcb_shm_query_version_reply_t> const version(
        xcb_shm_query_version_reply(_conn, xcb_shm_query_version(_conn), nullptr));
    if (!version) fail("the X server does not answer MIT-SHM's version query");
    // Attaching by descriptor needs MIT-SHM 1.2: version 1.1 gives false, 1.2 and 2.0 give true.
    _fd_attach =
        version->major_version > 1 || (version->major_version == 1 && version->minor_version >= 2);

    char const *const force_copy = getenv("TARNIC_CAPTURE_X11_COPY");
    if (force_copy && strcmp(force_copy, "1") == 0) {
        _fd_attach = false;
        if (log)
            Tarnic::warning("x11 source: TARNIC_CAPTURE_X11_COPY=1, copying through SysV "
                            "shared-memory segments");
    } else if (!_fd_attach && log) {
        Tarnic::warning("x11 source: MIT-SHM ", (unsigned)version->major_version, ".",
                        (unsigned)version->minor_version,
                        " cannot attach file descriptors, copying through SysV shared-memory "
                        "segments");
    }

    _start_damage(log);
    _start_randr();
    if (cursor) _start_cursor();
}

void X11_display::_start_randr()
{
    xcb_query_extension_reply_t const *ext = xcb_get_extension_data(_conn, &xcb_randr_id);
    if (!ext || !ext->present) return;
    xcb_randr_select_input(_conn, _root, XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE);
    // The server assigns each extension its event numbers from a base of its own, so the code can
    // only be worked out at run time.
    _randr_event = (uint8_t)(ext->first_event + XCB_RANDR_SCREEN_CHANGE_NOTIFY);
}

// Unlike damage, a cursor that was asked for is not optional: without XFixes the constructor
// fails. This runs inside the constructor, so it closes the connection itself before it throws.
void X11_display::_start_cursor()
{
    xcb_query_extension_reply_t const *ext = xcb_get_extension_data(_conn, &xcb_xfixes_id);
    Xcb_reply<xcb_xfixes_query_version_reply_t> const version(
        ext && ext->present
            ? xcb_xfixes_query_version_reply(_conn, xcb_xfixes_query_version(_conn, 4, 0), nullptr)
            : nullptr);
    if (!version) {
        xcb_disconnect(_conn);
        _conn = nullptr;
        throw Source_error("x11 source: the X server lacks the XFixes extension the cursor needs");
    }
    _cursor = true;
}

// Each early return leaves _damage_event at 0, which is how tracks_damage() and drain_damage()
// know that nothing is reported.
void X11_display::_start_damage(bool log)
{
    auto const without_damage = [log](char const *why) {
        if (log) Tarnic::warning("x11 source: ", why, ", every capture grabs the whole region");
    };
    xcb_query_extension_reply_t const *ext = xcb_get_extension_data(_conn, &xcb_damage_id);
    Xcb_reply<xcb_damage_query_version_reply_t> const version(
        ext && ext->present
            ? xcb_damage_query_version_reply(_conn, xcb_damage_query_version(_conn, 1, 1), nullptr)
            : nullptr);
    if (!version) return without_damage("the X server lacks the DAMAGE extension");
    xcb_damage_damage_t const damage = xcb_generate_id(_conn);
    // The checked request waits for the server's verdict, so the members are set only once the
    // damage object exists.
    Xcb_reply<xcb_generic_error_t> const error(xcb_request_check(
        _conn, xcb_damage_create_checked(_conn, damage, _drawable,
                                         XCB_DAMAGE_REPORT_LEVEL_DELTA_RECTANGLES)));
    if (error) return without_damage("the X server refuses to report damage");
    _damage       = damage;
    _damage_event = (uint8_t)(ext->first_event + XCB_DAMAGE_NOTIFY);
}

X11_display::~X11_display()
{
    if (_conn) xcb_disconnect(_conn);
}

// Naming the current drawable again changes nothing and keeps its damage object. A damage object
// is tied to one drawable, so a switch destroys it and creates another; neither request waits for
// an answer, which spares a round trip.
void X11_display::watch(uint32_t drawable)
{
    if (drawable == _drawable) return;
    _drawable = drawable;
    if (!_damage_event) return;
    xcb_damage_destroy(_conn, _damage);
    _damage = xcb_generate_id(_conn);
    xcb_damage_create(_conn, _damage, _drawable, XCB_DAMAGE_REPORT_LEVEL_DELTA_RECTANGLES);
}

// Only the pointer is kept: the listener has to stay alive until unlisten().
void X11_display::listen(Listener &listener) { _listeners.push_back(&listener); }

void X11_display::unlisten(Listener &listener)
{
    _listeners.erase(std::remove(_listeners.begin(), _listeners.end(), &listener),
                     _listeners.end());
}

// The descriptor is used up by the call, so a caller that still needs its own passes a duplicate.
// The check waits for the server, so the segment is ready for grabs on return; the last argument,
// 0, leaves it writable, as the server writes the pixels into it.
uint32_t X11_display::attach_fd(int fd)
{
    /* XCB closes the descriptor it sends */
    xcb_shm_seg_t const segment = xcb_generate_id(_conn);
    Xcb_reply<xcb_generic_error_t> const error(
        xcb_request_check(_conn, xcb_shm_attach_fd_checked(_conn, segment, fd, 0)));
    if (error) _fail("the X server refused the buffer");
    return segment;
}

uint32_t X11_display::attach_shmid(int shmid)
{
    xcb_shm_seg_t const segment = xcb_generate_id(_conn);
    Xcb_reply<xcb_generic_error_t> const error(
        xcb_request_check(_conn, xcb_shm_attach_checked(_conn, segment, (uint32_t)shmid, 0)));
    if (error) _fail("the X server refused the buffer");
    return segment;
}

void X11_display::detach(uint32_t segment)
{
    xcb_shm_detach(_conn, segment);
    // No reply is awaited here, so without the flush the request could sit in XCB's buffer while
    // the server keeps the memory attached.
    xcb_flush(_conn);
}

void X11_display::grab(uint32_t segment, Grab const *grabs, unsigned count, Cursor_image *cursor)
{
    // Without XFixes the caller's image is left untouched, and the rest of the method only has to
    // test this pointer.
    cursor = _cursor ? cursor : nullptr;
    xcb_xfixes_get_cursor_image_cookie_t const cursor_cookie =
        cursor ? xcb_xfixes_get_cursor_image(_conn) : xcb_xfixes_get_cursor_image_cookie_t{};
    // The pointer's request goes out first, so its number marks the start of the grab. Drawing
    // reported from that number on may have missed an image and must not count as held by it.
    if (cursor) _grab_sequence = cursor_cookie.sequence;

    /* replies come in request order; a few cookies at a time keep the stack small */
    unsigned const BATCH = 64;
    xcb_shm_get_image_cookie_t cookies[BATCH];

    // 150 rectangles go in rounds of 64, 64 and 22, each round sent whole before its replies are
    // read. A count of 0 sends no image request.
    for (unsigned done = 0; done < count;) {
        unsigned const n = count - done < BATCH ? count - done : BATCH;
        for (unsigned i = 0; i < n; i++) {
            Grab const &g = grabs[done + i];
            // The protocol has 16 bits for each coordinate and size, so the rectangles have to fit
            // them.
            cookies[i]    = xcb_shm_get_image(_conn, _drawable, (int16_t)g.x, (int16_t)g.y,
                                              (uint16_t)g.w, (uint16_t)g.h, ~0u,
                                              XCB_IMAGE_FORMAT_Z_PIXMAP, segment, (uint32_t)g.offset);
        }
        if (done == 0 && !cursor) _grab_sequence = cookies[0].sequence;
        bool ok = true;
        // Reads on after a failure, so that each reply of the round is taken and freed before
        // _fail() throws.
        for (unsigned i = 0; i < n; i++) {
            Grab const &g              = grabs[done + i];
            xcb_generic_error_t *error = nullptr;
            Xcb_reply<xcb_shm_get_image_reply_t> const reply(
                xcb_shm_get_image_reply(_conn, cookies[i], &error));
            Xcb_reply<xcb_generic_error_t> const owned_error(error);
            // The size must be that of packed 32-bit pixels: 1920 by 2 gives 15360 bytes.
            ok &= reply && !error && reply->size == (uint32_t)g.w * g.h * 4;
        }
        if (!ok) _fail("the X server did not deliver the image");
        done += n;
    }
    if (!cursor) return;

    Xcb_reply<xcb_xfixes_get_cursor_image_reply_t> const reply(
        xcb_xfixes_get_cursor_image_reply(_conn, cursor_cookie, nullptr));
    if (!reply) _fail("the X server did not deliver the pointer's image");
    unsigned long const size = (unsigned long)reply->width * reply->height;
    // Checked before the copy below, which reads width * height pixels from the reply.
    if ((unsigned long)xcb_xfixes_get_cursor_image_cursor_image_length(reply.get()) < size)
        _fail("the X server sent a short pointer image");
    // The server gives the hot spot's place; taking off its offset in the image gives the top-left
    // corner. A pointer at x 1 with its hot spot at 4 starts at -3, so negative values are normal.
    cursor->x                  = reply->x - reply->xhot;
    cursor->y                  = reply->y - reply->yhot;
    cursor->w                  = reply->width;
    cursor->h                  = reply->height;
    cursor->serial             = reply->cursor_serial;
    uint32_t const *const argb = xcb_xfixes_get_cursor_image_cursor_image(reply.get());
    cursor->argb.assign(argb, argb + size);
}

// The input focus is asked for only because the request has a reply and changes nothing. The flush
// sends it at once, so the answer can travel while the caller waits for the lock.
unsigned X11_display::send_barrier()
{
    unsigned const sent = xcb_get_input_focus(_conn).sequence;
    xcb_flush(_conn);
    return sent;
}

// The server answers in order, so XCB reads and queues the events sent ahead of this reply on its
// way to it. The cookie is rebuilt from its number; each number goes either here or to drop(),
// once.
void X11_display::barrier(unsigned sent)
{
    Xcb_reply<xcb_get_input_focus_reply_t> const reply(
        xcb_get_input_focus_reply(_conn, xcb_get_input_focus_cookie_t{sent}, nullptr));
    if (!reply) _fail("the X server does not answer");
}

void X11_display::drop(unsigned sent) { xcb_discard_reply(_conn, sent); }

void X11_display::drain_damage(bool read_socket)
{
    bool damaged = false;
    for (;;) {
        // The queued variant takes only what XCB has already read, such as the events a barrier
        // brought in, and leaves the socket alone.
        Xcb_reply<xcb_generic_event_t> const event(read_socket ? xcb_poll_for_event(_conn)
                                                               : xcb_poll_for_queued_event(_conn));
        if (!event) break;
        // The top bit marks events sent by another client and is no part of the code.
        uint8_t const type = event->response_type & 0x7f;
        // Errors arrive with type 0, so without the second test they would pass for screen changes
        // on a server without RandR.
        if (type == _randr_event && _randr_event) {
            auto const *change =
                reinterpret_cast<xcb_randr_screen_change_notify_event_t const *>(event.get());
            // The event gives the size before rotation: 1920 by 1080 turned by 90 degrees becomes
            // a width of 1080 and a height of 1920.
            bool const sideways =
                change->rotation & (XCB_RANDR_ROTATION_ROTATE_90 | XCB_RANDR_ROTATION_ROTATE_270);
            _w = sideways ? change->height : change->width;
            _h = sideways ? change->width : change->height;
            continue;
        }
        // The sink is offered damage events too; one that it claims does not reach the listeners.
        if (_sink && _sink->event(*event)) continue;
        /* errors of requests nobody waits for (a detach) and other events are of no use here */
        if (type != _damage_event || !_damage_event) continue;

        auto const *notify = reinterpret_cast<xcb_damage_notify_event_t const *>(event.get());
        Protocol::Rect const r{notify->area.x, notify->area.y, notify->area.width,
                               notify->area.height};
        /* an event carries the number of our last request that the server had carried out */
        bool const before_grab = (int32_t)(event->full_sequence - _grab_sequence) < 0;
        for (Listener *listener : _listeners) listener->damaged(r, before_grab);
        damaged = true;
    }
    // Polling returns null for an empty queue and for a broken connection alike, so the loop's end
    // has to be told apart here.
    if (xcb_connection_has_error(_conn)) _fail("");

    /*
     * Every listener holds what was reported; the server may forget it. The
     * request goes out ahead of any grab that follows, so drawing after that
     * grab is reported anew; drawing before it is in the grab, or in rows
     * still marked by a report not yet read.
     */
    if (damaged) xcb_damage_subtract(_conn, _damage, XCB_NONE, XCB_NONE);
}

} /* namespace Capture::Service */
