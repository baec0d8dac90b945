// SPDX-License-Identifier: Apache-2.0
#include "capture/x11/x11_connections.h"

#include "platform/log.h"

#include <cstdlib>
#include <thread>

namespace Capture::Service {

namespace {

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
    std::lock_guard<std::mutex> guard(_mutex);
    Connection *least = _first;
    for (Connection &c : _connections) {
        if (c.sessions == 0) {
            c.sessions++;
            return std::make_unique<Lease>(*this, c);
        }
        if (c.sessions < least->sessions) least = &c;
    }
    if (_connections.size() < _limit) {
        try {
            Connection &c = _connections.emplace_back(_display, _cursor, _output, _window, false);
            c.sessions++;
            return std::make_unique<Lease>(*this, c);
        } catch (Source_error const &e) {
            if (!_shared_logged)
                Tarnic::warning(e.what(), " (a further connection): sessions share connections");
            _shared_logged = true;
        }
    } else if (!_shared_logged) {
        Tarnic::log("x11 source: sessions share connections to the X server beyond ",
                    (unsigned long)_limit);
        _shared_logged = true;
    }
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
