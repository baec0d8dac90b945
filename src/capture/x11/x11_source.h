// SPDX-License-Identifier: Apache-2.0
/*
 * The `x11[:DISPLAY]` source: the root window of an X server, read with
 * MIT-SHM and kept current with DAMAGE.
 *
 * When the server can attach file descriptors (MIT-SHM 1.2), each session's
 * memfd is attached to the server, so that the server writes the captured
 * pixels straight into the shared buffer. Otherwise, and when the
 * environment variable TARNIC_CAPTURE_X11_COPY is set to 1, each buffer gets
 * a SysV shared-memory segment of its own, laid out like the buffer, that
 * the server writes into and the service copies from; the log says so when
 * the source starts.
 *
 * Damage. The buffer keeps the previous frame. Each session collects the
 * damage the server reports within its region and its next capture fetches
 * only the rows it touched, as full-width bands, and reports their bounding
 * rectangle; its first capture, and one at a new position, fetches and
 * reports everything. Without DAMAGE every capture fetches the whole region
 * and reports all of it; the log says so once.
 *
 * Output. `x11:DISPLAY,output=NAME` shows a RandR monitor instead of the
 * whole root window (capture/x11/x11_output.h): the view's screen is that
 * monitor's rectangle, followed wherever it moves.
 *
 * Window. `x11:DISPLAY,window=ID` or `window-name=TEXT` shows one window
 * (capture/x11/x11_window.h): the view's screen is the window's own area,
 * read from its Composite pixmap, so that what covers it does not show,
 * and followed when it moves or changes its size.
 *
 * Cursor. `x11:DISPLAY,cursor` draws the pointer into every frame where the
 * server shows it (XFixes), and reports its old and new places as changed
 * when it moves or changes its image. Off by default.
 *
 * The server must use 32 bits per pixel with the XRGB layout (depth 24 or
 * 32, least significant byte first), as Xvfb and the usual servers do.
 * Any number of threads may capture, each session on a connection of its
 * own where it can have one (capture/x11/x11_connections.h).
 */
#pragma once

#include "capture/x11/x11_connections.h"

namespace Capture::Service {

struct X11_argument;

class X11_source : public Source
{
private:
    X11_connections _connections;

    explicit X11_source(X11_argument const &argument);

public:
    /*
     * `argument`: what follows "x11:",
     * "DISPLAY[,cursor][,output=NAME|,window=ID|,window-name=TEXT]" ("" for
     * $DISPLAY); throws Source_error when the display, the output or the
     * window cannot be used
     */
    explicit X11_source(std::string const &argument);
    ~X11_source() override;

    std::unique_ptr<Target> target(Pixels const &pixels, View_spec const &view) override;

    std::string description() const override;

    /* the server's authority file, which each session's own connection reads */
    void sandbox_needs(Sandbox::Rules &rules) const override;

    /* the display's RandR monitors, or its root window where it has none */
    std::vector<Output_description> outputs() override;

    std::optional<Screen_size> screen_size() const override
    {
        X11_display const &display = _connections.first().display;
        if (X11_window const *window = _connections.first().window.get())
            return window->last_size();
        return Screen_size{(int)display.width(), (int)display.height()};
    }
};

} /* namespace Capture::Service */
