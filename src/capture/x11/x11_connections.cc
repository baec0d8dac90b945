// SPDX-License-Identifier: Apache-2.0
#include "capture/x11/x11_connections.h"

#include "platform/log.h"

#include <cstdlib>
#include <thread>

namespace Capture::Service {

namespace {

// Gives each session a lease on a connection and takes it back, with one mutex over the list and
// the session counts. lease() tries an idle open connection, then a newly opened one, then the one
// with the fewest sessions; the end of a lease runs _give_back(), which may close the connection.
// The limit is read once, at construction: a positive number in the environment wins, text that
// atol turns into 0 or less falls through to the CPU count, and an unknown CPU count gives 1.
unsigned connection_limit()
{
    char const *const text = getenv("TARNIC_CAPTURE_X11_CONNECTIONS");
    long const given       = text ? std::atol(text) : 0;
    if (given > 0) return (unsigned)given;
    unsigned const cpus = std::thread::hardware_concurrency();
    return cpus ? cpus : 1;
}

} /* anonymous namespace */

X11_connections::Connection::Connection(std::string const &name, bool cursor,
                                        std::string const &output_name, Window_choice const &chosen,
                                        bool first)
    : display(name, cursor, first)
{
    // output and window are built on display; declared after it, they are destroyed before it,
    // while its connection is still open.
    if (!output_name.empty()) output = std::make_unique<X11_output>(display, output_name);
    if (chosen.chosen()) window = std::make_unique<X11_window>(display, chosen, first);
}

X11_connections::X11_connections(std::string const &display, bool cursor, std::string const &output,
                                 Window_choice const &window)
    : _display(display),
      _output(output),
      _window(window),
      _cursor(cursor),
      _limit(connection_limit())
{
    _first = &_connections.emplace_back(_display, _cursor, _output, _window, true);
}

std::unique_ptr<X11_connections::Lease> X11_connections::lease()
{
    std::unique_lock<std::mutex> lock(_mutex);
    for (Connection &c : _connections)
        if (c.sessions == 0) {
            c.sessions++;
            return std::make_unique<Lease>(*this, c);
        }

    // Places still being opened count as taken: with a limit of 4, 3 open and 1 opening leave
    // none.
    if (_connections.size() + _opening < _limit) {
        /* the slot is ours; connecting waits for the server, so it holds up no other lease */
        _opening++;
        lock.unlock();
        std::list<Connection> opened;
        std::string failure;
        try {
            opened.emplace_back(_display, _cursor, _output, _window, false);
        } catch (Source_error const &e) {
            failure = e.what();
        } catch (...) {
            lock.lock();
            _opening--;
            throw;
        }
        lock.lock();
        _opening--;
        if (!opened.empty()) {
            Connection &c = opened.front();
            c.sessions++;
            // splice moves the list node itself, so c still refers to the same object.
            _connections.splice(_connections.end(), opened);
            return std::make_unique<Lease>(*this, c);
        }
        if (!_shared_logged)
            Tarnic::warning(failure.c_str(), " (a further connection): sessions share connections");
        _shared_logged = true;
    } else if (!_shared_logged) {
        Tarnic::log("x11 source: sessions share connections to the X server beyond ",
                    (unsigned long)_limit);
        _shared_logged = true;
    }

    Connection *least = _first;
    // Strictly fewer, so on a tie the earlier connection keeps the session.
    for (Connection &c : _connections)
        if (c.sessions < least->sessions) least = &c;
    least->sessions++;
    return std::make_unique<Lease>(*this, *least);
}

void X11_connections::_give_back(Connection &connection)
{
    std::lock_guard<std::mutex> guard(_mutex);
    if (--connection.sessions || &connection == _first) return;
    _connections.remove_if([&](Connection const &c) { return &c == &connection; });
}

} /* namespace Capture::Service */
