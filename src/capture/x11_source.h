/*
 * The `x11[:DISPLAY]` source: the root window of an X server, read with
 * MIT-SHM.
 *
 * When the server can attach file descriptors (MIT-SHM 1.2), each session's
 * memfd is attached to the server, so that the server writes the captured
 * pixels straight into the shared buffer. Otherwise, and when the
 * environment variable TARNIC_CAPTURE_X11_COPY is set to 1, each buffer gets
 * a SysV shared-memory segment of its own that the server writes into and
 * the service copies from; the log says so when the source starts.
 *
 * The server must use 32 bits per pixel with the XRGB layout (depth 24 or
 * 32, least significant byte first), as Xvfb and the usual servers do.
 * Changed rectangles are not tracked: every capture reports the whole buffer.
 *
 * One XCB connection serves all sessions; its requests are serialised by a
 * mutex, so any number of threads may capture.
 */
#pragma once

#include "capture/source.h"

#include <mutex>

struct xcb_connection_t;

namespace Capture::Service {

class X11_source : public Source
{
private:
    std::string _display;
    xcb_connection_t *_conn = nullptr;
    uint32_t _root          = 0;
    unsigned _w = 0, _h = 0;
    bool _fd_attach = false;
    std::mutex _mutex{};

    friend class X11_target;

public:
    /* "" for $DISPLAY; throws Source_error when the display cannot be used */
    explicit X11_source(std::string const &display);
    ~X11_source() override;

    X11_source(X11_source const &)            = delete;
    X11_source &operator=(X11_source const &) = delete;

    std::unique_ptr<Target> target(Pixels const &pixels) override;

    std::string description() const override;

    bool fd_attach() const { return _fd_attach; }
};

} /* namespace Capture::Service */
