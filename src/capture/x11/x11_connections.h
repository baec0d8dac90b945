// SPDX-License-Identifier: Apache-2.0
/*
 * The connections of one x11 source to its X server: one for each session,
 * so that sessions capturing at once do not wait in turn for their round
 * trips on one connection (XCB reads one connection's replies on one thread
 * at a time, and hands each waiting thread its reply one after the other).
 *
 * The first connection is opened with the source and stays. Further ones
 * are opened as sessions start, up to the machine's number of CPUs (the
 * environment variable TARNIC_CAPTURE_X11_CONNECTIONS=N sets another
 * limit), and closed as their session ends. Past the limit, and when a
 * connection cannot be opened (a server out of clients, a session's
 * sandbox that keeps the server's authority file from it), a session shares
 * the connection with the fewest sessions; the log says so once.
 *
 * Each connection has its own damage record (X11_display) and, for
 * output=NAME, its own view of the monitor; for a window, its own hold on
 * it (capture/x11/x11_window.h).
 *
 * Threads: lease() and the end of a lease may come from any thread. A
 * lease that opens a further connection reserves its place under the lock
 * and connects outside it, so a slow server holds up only that lease.
 */
#pragma once

#include "capture/x11/x11_display.h"
#include "capture/x11/x11_output.h"
#include "capture/x11/x11_window.h"

#include <list>
#include <memory>
#include <mutex>

namespace Capture::Service {

class X11_connections
{
public:
    struct Connection
    {
        X11_display display;
        std::unique_ptr<X11_output> output{}; /* the monitor of output=NAME, or null */
        std::unique_ptr<X11_window> window{}; /* the chosen window, or null */
        unsigned sessions = 0;

        /* throws Source_error */
        Connection(std::string const &display, bool cursor, std::string const &output,
                   Window_choice const &window, bool first);
    };

    /* a session's use of a connection; the last one of a further connection closes it */
    class Lease
    {
    private:
        X11_connections *_connections;
        Connection *_connection;

    public:
        Lease(X11_connections &connections, Connection &connection)
            : _connections(&connections),
              _connection(&connection)
        {}
        ~Lease() { _connections->_give_back(*_connection); }

        Lease(Lease const &)            = delete;
        Lease &operator=(Lease const &) = delete;

        X11_display &display() const { return _connection->display; }
        X11_output *output() const { return _connection->output.get(); }
        X11_window *window() const { return _connection->window.get(); }
    };

private:
    std::string const _display, _output;
    Window_choice const _window;
    bool const _cursor;
    unsigned const _limit;
    std::mutex _mutex{};
    std::list<Connection> _connections{}; /* the first at the front; nodes stay where they are */
    Connection *_first  = nullptr;        /* read without the mutex: it is never erased */
    unsigned _opening   = 0;              /* further connections being opened, outside the mutex */
    bool _shared_logged = false;

    void _give_back(Connection &connection);

public:
    /* throws Source_error when the first connection cannot be used */
    X11_connections(std::string const &display, bool cursor, std::string const &output,
                    Window_choice const &window);

    /* the source's own connection */
    Connection const &first() const { return *_first; }
    Connection &first() { return *_first; }

    /* a connection for a new session: one of its own where it can have one */
    std::unique_ptr<Lease> lease();
};

} /* namespace Capture::Service */
