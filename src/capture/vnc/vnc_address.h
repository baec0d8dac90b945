// SPDX-License-Identifier: Apache-2.0
/*
 * Addresses of VNC servers as the `vnc:` source takes them.
 *
 *   HOST            display 0, TCP port 5900
 *   HOST:DISPLAY    TCP port 5900 + DISPLAY
 *   HOST::PORT      TCP port PORT
 *
 * An IPv6 address stands in brackets: [::1], [::1]:1, [::1]::5901. A pure
 * parser: std::nullopt for anything else (an empty host, a number that is
 * no port, blanks or control characters).
 */
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace Capture::Service {

struct Vnc_address
{
    std::string host; /* without brackets, as the resolver takes it */
    unsigned port;

    /* HOST::PORT, the host in brackets when it contains a colon */
    std::string text() const;

    /* whether the host is this machine by name: localhost, 127.x.y.z or ::1 */
    bool loopback() const
    {
        return host == "localhost" || host.rfind("127.", 0) == 0 || host == "::1";
    }
};

std::optional<Vnc_address> parse_vnc_address(std::string_view text);

} /* namespace Capture::Service */
