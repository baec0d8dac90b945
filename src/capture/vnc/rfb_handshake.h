// SPDX-License-Identifier: Apache-2.0
/*
 * The client's side of the RFB handshake, on a connected socket, up to and
 * including ServerInit: the version (3.3, 3.7 or 3.8), the security type
 * (None, or VNC authentication with the response computed here, see
 * capture/vnc/vnc_auth.h), its result, ClientInit (shared) and ServerInit.
 *
 * Everything the server sends is read within HANDSHAKE_BOUND
 * (capture/vnc/vnc_limits.h) as a whole, and nothing beyond ServerInit
 * (the desktop's name is read and dropped), so the socket can go on to the
 * library that reads the updates. Reasons a server gives are kept as
 * printable ASCII of a bounded length. Every failure throws Capture_error
 * with the line of capture/vnc/vnc_failure.h.
 *
 * Threads: any number of handshakes may run at once.
 */
#pragma once

#include "capture/vnc/vnc_password.h"

#include <cstdint>
#include <functional>
#include <string>

namespace Capture::Service {

struct Rfb_server_init
{
    int minor;         /* the protocol version agreed: 3.minor */
    uint32_t security; /* 1 None, 2 VNC authentication */
    unsigned w, h;     /* the screen, both from 1 to MAX_AREA */
};

/* fills the secret (empty: none is known) or throws Capture_error with why it cannot */
using Vnc_password_reader = std::function<void(Vnc_secret &)>;

/* `server` as messages name it; `password` is asked only when the server wants one */
Rfb_server_init rfb_handshake(int fd, std::string const &server,
                              Vnc_password_reader const &password);

} /* namespace Capture::Service */
