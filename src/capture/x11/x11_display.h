// SPDX-License-Identifier: Apache-2.0
/*
 * One XCB connection to an X server, as the x11 source uses it: the root
 * window's size and pixel format checked, MIT-SHM segments, image grabs,
 * and the server's damage reports handed to whoever listens.
 *
 * Damage. With the DAMAGE extension the display watches the root window
 * and passes each damaged rectangle to every listener, in screen
 * coordinates. Events are taken from XCB's queue only while a caller holds
 * the lock, so a listener is called on the thread that drains them. The
 * server reports
 * only what is newly damaged (delta rectangles), and the display empties
 * the server's record whenever it has taken events in, before its next
 * request: drawing over a place already reported sends nothing more, so
 * a busy screen that nobody captures cannot pile up events, while
 * everything drawn after a grab is reported again.
 *
 * Round trips for many sessions. A capture sends its barrier when it starts
 * (send_barrier(), before it waits for the lock: XCB sends from any
 * thread), so the barriers of captures queued behind the lock are on their
 * way together and their replies come in while the lock is held by
 * others. A capture with nothing to fetch, on a connection that sessions
 * share, waits for its reply with the lock free; one that grabs lets the
 * reply go, its grab serving instead.
 * (The x11 source gives each session a connection of its own where it can,
 * so that sessions mostly do not share one.)
 *
 * Cursor. Asked for, the display also reads the pointer's image and place
 * (XFixes), along with the grabs of a capture.
 *
 * Drawable. Grabs and damage are of the root window, or of the drawable
 * that watch() names instead (a window's pixmap, capture/x11/x11_window.h),
 * whose other events the display hands to the sink that follow() names.
 *
 * Size. With RandR the display hears of the root window's new size (a
 * screen change) with the damage events and width() and height() follow.
 *
 * Threads: every operation but the constructor, the destructor, the plain
 * accessors, send_barrier(), barrier() and drop() requires the caller to
 * hold lock(); the connection's sessions take turns, one request sequence
 * at a time.
 *
 * Failures: the constructor throws Source_error, the operations
 * Capture_error (the connection is lost, the server refuses).
 */
#pragma once

#include "capture/x11/x11_cursor_overlay.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>
#include <xcb/xcb.h>

namespace Capture::Service {

class X11_display
{
public:
    struct Listener
    {
        virtual ~Listener() = default;

        /*
         * `before_grab`: the drawing was done before the server carried out
         * the latest grab(), so that grab holds it where it fetched
         */
        virtual void damaged(Protocol::Rect screen_rect, bool before_grab) = 0;
    };

    /* who takes the events that are not damage or RandR's */
    struct Event_sink
    {
        virtual ~Event_sink() = default;

        /* whether the event was the sink's */
        virtual bool event(xcb_generic_event_t const &event) = 0;
    };

    /* rows of the screen that one grab writes into a segment, rows packed */
    struct Grab
    {
        int x, y;
        unsigned w, h;
        unsigned long offset; /* byte offset in the segment */
    };

private:
    std::string const _name;
    xcb_connection_t *_conn = nullptr;
    uint32_t _root          = 0;
    unsigned _w = 0, _h = 0;
    bool _fd_attach       = false;
    bool _cursor          = false; /* XFixes is ready for the pointer's image */
    uint8_t _damage_event = 0;     /* DAMAGE's notify event code, 0 without DAMAGE */
    uint8_t _randr_event  = 0;     /* RandR's screen change event code, 0 without RandR */
    uint32_t _damage      = 0;     /* the drawable's damage object */
    uint32_t _drawable    = 0;     /* what grabs read: the root window, or what watch() named */
    Event_sink *_sink     = nullptr;
    std::mutex _mutex{};
    std::vector<Listener *> _listeners{};
    uint32_t _grab_sequence = 0; /* the latest grab's first request; under the lock */

    [[noreturn]] void _fail(char const *what) const;

    void _start_damage(bool log);
    void _start_cursor();
    void _start_randr();

public:
    /*
     * "" for $DISPLAY; `cursor`: the pointer's image is wanted; `log`: what
     * the source goes without is logged (once for the source, by its first)
     */
    X11_display(std::string const &name, bool cursor, bool log);
    ~X11_display();

    X11_display(X11_display const &)            = delete;
    X11_display &operator=(X11_display const &) = delete;

    std::string const &name() const { return _name; }
    xcb_connection_t *connection() const { return _conn; }
    uint32_t root() const { return _root; }

    /* the root window's size; under lock() once sessions run */
    unsigned width() const { return _w; }
    unsigned height() const { return _h; }
    bool fd_attach() const { return _fd_attach; }
    bool tracks_damage() const { return _damage_event != 0; }
    bool cursor() const { return _cursor; }

    /* a round trip's request, sent without the lock; barrier() or drop() takes its reply */
    unsigned send_barrier();

    std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(_mutex); }

    /* grab and track the damage of `drawable` from now on; the root window by default */
    void watch(uint32_t drawable);

    /* hand the other events to `sink` (nullptr: to nobody) */
    void follow(Event_sink *sink) { _sink = sink; }

    void listen(Listener &listener);
    void unlisten(Listener &listener);

    /* more than one session listens */
    bool shared() const { return _listeners.size() > 1; }

    /* a segment over `fd` (memfd attach) or over a SysV segment; throws Capture_error */
    uint32_t attach_fd(int fd);
    uint32_t attach_shmid(int shmid);
    void detach(uint32_t segment);

    /*
     * Grab each rectangle into the segment, all requests sent before the
     * first reply is read; with `cursor` (and cursor()), read the pointer
     * too. Either way a round trip.
     */
    void grab(uint32_t segment, Grab const *grabs, unsigned count, Cursor_image *cursor = nullptr);

    /*
     * Once it returns, every damage event of drawing done before the
     * request `sent` went out is in the queue; with or without the lock
     */
    void barrier(unsigned sent);

    /* the reply of `sent` is not wanted */
    void drop(unsigned sent);

    /* pass damage events to the listeners; `read_socket` also takes what the socket holds */
    void drain_damage(bool read_socket);
};

} /* namespace Capture::Service */
