/*
 * The `vnc:ADDRESS` source: the screen of a VNC (RFB) server, read with
 * libvncclient. ADDRESS is HOST[:DISPLAY] or HOST::PORT (capture/vnc_address.h).
 *
 * Each target, that is each session buffer, has an RFB connection of its
 * own, made when the target is; the source itself only holds the address
 * and where the password comes from, so a session that fails leaves the
 * others alone and a new one connects afresh. The server is asked for
 * 32-bit true colour in the buffer's layout (bytes B, G, R, unused), so
 * updates land in the target's copy of the remote screen without
 * conversion; a capture copies from it only the rectangles that changed
 * since the session's previous capture and reports them. The region's parts
 * beyond the remote screen are black.
 *
 * Security types: None and VNC authentication (capture/vnc_password.h).
 * Every failure is a Capture_error with one line for the user that names
 * the server; after one, the target answers every capture with it.
 *
 * Threads: the source is read-only after construction; a target belongs to
 * its session's thread. libvncclient's global log hooks are silenced once,
 * so nothing of its own text reaches stderr.
 */
#pragma once

#include "capture/source.h"
#include "capture/vnc_address.h"

namespace Capture::Service {

class Vnc_source : public Source
{
private:
    Vnc_address const _address;
    std::string const _password_file; /* "" for the environment */

    friend class Vnc_target;

public:
    /* throws Source_error for a bad address or an unfit password file */
    Vnc_source(std::string const &address, std::string const &password_file);

    std::unique_ptr<Target> target(Pixels const &pixels) override;

    std::string description() const override;
};

} /* namespace Capture::Service */
