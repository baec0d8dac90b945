// SPDX-License-Identifier: Apache-2.0
/*
 * What a failed VNC session tells the user: one line that names the
 * server. The texts are defined only here; the handshake and the target
 * throw them as Capture_error.
 */
#pragma once

#include "capture/view/source.h"

#include <string>

namespace Capture::Service {

enum class Vnc_failure {
    UNREACHABLE,
    NOT_RFB,
    REFUSED, /* with the server's reason */
    NO_SECURITY_TYPE,
    NEEDS_PASSWORD,
    PASSWORD_REFUSED,
    NO_CIPHER,
    HANDSHAKE,
    HANDSHAKE_TIMEOUT,
    NO_SCREEN,   /* detail: "WxH" */
    TOO_LARGE,   /* detail: "WxH" */
    OVER_BUDGET, /* detail: "WxH" */
    TOO_SLOW,
    CLOSED,
    BAD_MESSAGE,
    NO_READER,     /* detail: why the process that reads the server cannot start */
    READER_ENDED,  /* that process ended */
    READER_SILENT, /* detail: its bound in ms */
    READER_LIED,   /* it said what the protocol does not allow */
};

std::string vnc_failure_text(Vnc_failure f, std::string const &server,
                             std::string const &detail = "");

[[noreturn]] inline void vnc_fail(Vnc_failure f, std::string const &server,
                                  std::string const &detail = "")
{
    throw Capture_error(vnc_failure_text(f, server, detail));
}

} /* namespace Capture::Service */
