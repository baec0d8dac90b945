// SPDX-License-Identifier: Apache-2.0
/*
 * A RandR monitor of an X display, the screen of `x11:DISPLAY,output=NAME`:
 * a physical output, or a virtual one made with `xrandr --setmonitor`.
 *
 * The monitor is looked up by name when the source starts (a name the
 * display does not have now is Source_unavailable, which lists the ones it
 * has), and again for each capture, so that a monitor that moves or
 * changes its size is followed; one that is gone is a Capture_error naming
 * it, and one that is back is found again.
 *
 * Threads: find() requires the display's lock.
 */
#pragma once

#include "capture/x11/x11_display.h"

#include <optional>

namespace Capture::Service {

class X11_output
{
private:
    X11_display &_display;
    std::string const _name;
    uint32_t _atom = 0; /* the name's atom: how RandR names monitors */
    Protocol::Rect _last{};

    /* the monitor's rectangle on the root window; nothing when it is not there */
    std::optional<Protocol::Rect> _lookup(std::string *names);

public:
    /* throws Source_error when the display lacks RandR 1.5 or the monitor */
    X11_output(X11_display &display, std::string const &name);

    std::string const &name() const { return _name; }

    /* where find() found the monitor last (or the constructor) */
    Protocol::Rect last() const { return _last; }

    /* a round trip: where the monitor is now; throws Capture_error when it is gone */
    Protocol::Rect find();

    /* every monitor of the display, in RandR's order (none without RandR 1.5) */
    static std::vector<Output_description> monitors(X11_display &display);
};

} /* namespace Capture::Service */
