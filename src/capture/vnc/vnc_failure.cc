// SPDX-License-Identifier: Apache-2.0
#include "capture/vnc/vnc_failure.h"

#include "capture/vnc/vnc_limits.h"
#include "capture/vnc/vnc_password.h"

namespace Capture::Service {

// Puts the line together from `server`, the limits and, for REFUSED, NO_SCREEN, TOO_LARGE,
// OVER_BUDGET, NO_READER and READER_SILENT, `detail`. These need a detail from the caller: with
// the default "" their sentence has a gap. The other cases ignore it.
std::string vnc_failure_text(Vnc_failure f, std::string const &server, std::string const &detail)
{
    std::string const vnc = "the VNC server " + server;
    // MAX_AREA bounds each side, not the number of pixels: the link compares width and height with
    // it separately, hence the same number twice.
    std::string const max =
        std::to_string(Protocol::MAX_AREA) + "x" + std::to_string(Protocol::MAX_AREA);
    // Without a default label, a compiler that checks switches over enums can point out an
    // enumerator that has no text yet.
    switch (f) {
    case Vnc_failure::UNREACHABLE:
        return "cannot reach the VNC server " + server;
    case Vnc_failure::NOT_RFB:
        return server + " does not answer as a VNC server";
    case Vnc_failure::REFUSED:
        return vnc + " refuses the connection: " + detail;
    case Vnc_failure::NO_SECURITY_TYPE:
        return vnc + " offers no security type we support (None, VNC authentication)";
    case Vnc_failure::NEEDS_PASSWORD:
        return vnc + " asks for a password (give it with --vnc-password-file FILE or " +
               vnc_password_variable + ")";
    case Vnc_failure::PASSWORD_REFUSED:
        return vnc + " refuses the password";
    case Vnc_failure::NO_CIPHER:
        return "cannot answer the VNC server " + server +
               "'s challenge: libgcrypt offers no DES here";
    case Vnc_failure::HANDSHAKE:
        return vnc + " broke off the handshake";
    case Vnc_failure::HANDSHAKE_TIMEOUT:
        // Whole seconds by integer division: 5000 ms gives "5 s", but a bound of 5500 ms would
        // read "5 s" as well.
        return vnc + " did not finish the handshake within " +
               std::to_string(HANDSHAKE_BOUND.count() / 1000) + " s";
    case Vnc_failure::NO_SCREEN:
        return vnc + " reports a screen of " + detail + ", which holds no pixels";
    case Vnc_failure::TOO_LARGE:
        return vnc + " has a screen of " + detail + ", larger than " + max;
    case Vnc_failure::OVER_BUDGET:
        return "the service's RAM budget cannot hold the copy of " + vnc + "'s screen of " + detail;
    case Vnc_failure::TOO_SLOW:
        return vnc + " sent no whole answer within " + std::to_string(ANSWER_LIMIT.count()) + " ms";
    case Vnc_failure::CLOSED:
        return vnc + " closed the connection";
    case Vnc_failure::BAD_MESSAGE:
        return vnc + " sent a message that cannot be read";
    case Vnc_failure::NO_READER:
        return "cannot start the process that reads " + vnc + ": " + detail;
    case Vnc_failure::READER_ENDED:
        return "the process that reads " + vnc + " ended";
    case Vnc_failure::READER_SILENT:
        // `detail` is the bare number, as the unit is added here: "6000" gives "within 6000 ms".
        return "the process that reads " + vnc + " gave no answer within " + detail + " ms";
    case Vnc_failure::READER_LIED:
        return "the process that reads " + vnc + " sent an answer out of bounds";
    }
    // Every enumerator returns above, so only a value outside the enum gets here; without this
    // line the function would then end without a result, which is undefined.
    return vnc + " failed";
}

} /* namespace Capture::Service */
