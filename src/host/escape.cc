// SPDX-License-Identifier: Apache-2.0
#include "host/escape.h"

// Copies the text byte by byte and replaces control characters, so bytes from 0x80 up, such as
// UTF-8 sequences, pass through unchanged.
std::string Host::escaped(std::string_view text)
{
    static char const hex[] = "0123456789abcdef";

    std::string shown;
    shown.reserve(text.size());
    for (char const c : text) {
        unsigned char const u = (unsigned char)c;
        if (c == '\n')
            shown += "\\n";
        else if (c == '\r')
            shown += "\\r";
        else if (c == '\t')
            shown += "\\t";
        else if (u < 0x20 || u == 0x7f) {
            shown += "\\x";
            // High digit first: byte 0x1b gives hex[1] and hex[11], shown as \x1b.
            shown += hex[u >> 4];
            shown += hex[u & 15];
        } else
            shown += c;
    }
    return shown;
}
