// SPDX-License-Identifier: Apache-2.0
/*
 * The `vnc:ADDRESS` source: the screen of a VNC (RFB) server, read with
 * libvncclient. ADDRESS is HOST[:DISPLAY] or HOST::PORT (capture/vnc_address.h).
 *
 * Each target, that is each session buffer, has an RFB connection of its
 * own, made when the target is; the source itself only holds the address
 * and where the password comes from, so a session that fails leaves the
 * others alone and a new one connects afresh. The connection's protocol
 * (capture/vnc/vnc_link.h) runs in a sandboxed process of the session's
 * own (capture/vnc/vnc_child.h), which the readers' broker starts
 * (capture/confinement/child_broker.h; both programs start it before
 * their threads, capture/source_registry.h); in a process without one the
 * session fails with one line, and no RFB is parsed in the service. The
 * updates land in a copy of the remote screen; a capture copies from it
 * only the rectangles that changed since the session's previous capture
 * and reports them. The region's parts beyond the remote screen are black.
 *
 * Security types: None and VNC authentication (capture/vnc/vnc_password.h),
 * in our own handshake (capture/vnc/rfb_handshake.h). Every failure is a Capture_error with one
 * line for the user that names the server (capture/vnc/vnc_failure.h); after one, the target
 * answers every capture with it.
 *
 * What the server's numbers make a target hold, the copy of its screen and
 * libvncclient's buffers for it, is charged to the service's RAM budget
 * (Pixels::budget) before it is allocated, and given back with the target.
 *
 * A capture asks the server for what changed in its region and applies
 * the answer before it returns (within bounds of time, see vnc_link.cc
 * and capture/vnc/vnc_limits.h), so it shows the remote screen as it is
 * then. A server slower than the bounds fails its own session only.
 *
 * Threads: the source is read-only after construction; a target belongs to
 * its session's thread, and targets share no state, so their handshakes
 * run at once. libvncclient's log hooks, process-wide, are taken over
 * once: nothing of its text reaches stderr.
 */
#pragma once

#include "capture/view/source.h"
#include "capture/vnc/vnc_address.h"

namespace Capture::Service {

class Vnc_source : public Source
{
private:
    Vnc_address const _address;
    std::string const _password_file; /* "" for the environment */

    friend class Vnc_target;

public:
    /*
     * Throws Source_error for a bad address or an unfit password file.
     * Starts the process broker unless one runs, where the process has one
     * thread still (a source made before any thread starts: tarnic-capture's
     * start, a host that embeds the service early).
     */
    Vnc_source(std::string const &address, std::string const &password_file);

    std::unique_ptr<Target> target(Pixels const &pixels, View_spec const &view) override;

    /*
     * A target on `fd`, a stream socket already connected to a server (the
     * fuzz target's socketpair), which it takes over, read on the calling
     * thread; the address only names it. Throws Capture_error as target()
     * does.
     */
    std::unique_ptr<Target> target_on(int fd, Pixels const &pixels, View_spec const &view);

    std::string description() const override;

    /* each session connects to the server's port and reads the password file */
    void sandbox_needs(Sandbox::Rules &rules) const override;
};

} /* namespace Capture::Service */
