// SPDX-License-Identifier: Apache-2.0
#include "capture/vnc/vnc_address.h"

#include "util/number_text.h"

namespace Capture::Service {

namespace {

// Converts between address text and a host with its port. The parser cuts the text into a host and
// a remainder, checks the host's characters, then reads the remainder as display or port; text()
// writes the port form, which the parser accepts again.
enum : unsigned { FIRST_DISPLAY_PORT = 5900, MAX_PORT = 65535 };

// The cast keeps bytes from 0x80 up acceptable where char is signed.
bool plain_host_char(char c)
{
    return (unsigned char)c > 0x20 && c != 0x7f && c != ':' && c != '[' && c != ']';
}

} /* anonymous namespace */

std::string Vnc_address::text() const
{
    bool const v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + "::" + std::to_string(port);
}

std::optional<Vnc_address> parse_vnc_address(std::string_view text)
{
    std::string_view host, rest;

    /* [IPv6] or a name or IPv4 address without colons */
    if (!text.empty() && text.front() == '[') {
        size_t const close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        // "[]" yields an empty host, refused below.
        host = text.substr(1, close - 1);
        rest = text.substr(close + 1);
        for (char c : host)
            if (!plain_host_char(c) && c != ':') return std::nullopt;
    } else {
        size_t const colon = text.find(':');
        host               = text.substr(0, colon);
        rest               = colon == std::string_view::npos ? "" : text.substr(colon);
        for (char c : host)
            if (!plain_host_char(c)) return std::nullopt;
    }
    if (host.empty()) return std::nullopt;

    /* nothing, :DISPLAY or ::PORT */
    if (rest.empty()) return Vnc_address{std::string(host), FIRST_DISPLAY_PORT};
    if (rest.front() != ':') return std::nullopt;

    bool const is_port              = rest.substr(0, 2) == "::";
    std::optional<uint64_t> const n = Tarnic::parse_decimal(rest.substr(is_port ? 2 : 1));
    uint64_t const base             = is_port ? 0u : (unsigned)FIRST_DISPLAY_PORT;
    // Subtracting base from the limit avoids overflow on a huge number: the highest display is
    // 59635, port 65535. HOST:0 is port 5900, but HOST::0 is refused.
    if (!n || *n > MAX_PORT - base || (is_port && *n == 0)) return std::nullopt;
    return Vnc_address{std::string(host), (unsigned)(base + *n)};
}

} /* namespace Capture::Service */
