// SPDX-License-Identifier: Apache-2.0
#include "platform/escape.h"

namespace {

/* the length of the valid UTF-8 sequence at the start of `s` of n bytes, 0 if none */
unsigned long utf8_length(unsigned char const *s, unsigned long n)
{
    unsigned char const b = s[0];
    unsigned long length  = 0;
    unsigned char low = 0x80, high = 0xbf; /* the range of the second byte */
    // 0xc0 and 0xc1 could only begin overlong forms, so they fall through to 0 like stray
    // continuation bytes.
    if (b >= 0xc2 && b <= 0xdf)
        length = 2;
    else if (b >= 0xe0 && b <= 0xef) {
        length = 3;
        if (b == 0xe0) low = 0xa0;  /* no overlong forms */
        if (b == 0xed) high = 0x9f; /* no surrogates */
    } else if (b >= 0xf0 && b <= 0xf4) {
        length = 4;
        if (b == 0xf0) low = 0x90;
        if (b == 0xf4) high = 0x8f; /* nothing above U+10FFFF */
    } else
        return 0;

    // The length is tested first, so a sequence cut off by the end of the text is refused before
    // s[1] is read.
    if (n < length || s[1] < low || s[1] > high) return 0;
    for (unsigned long i = 2; i < length; i++)
        if ((s[i] & 0xc0) != 0x80) return 0;
    return length;
}

void append_hex(std::string &shown, char const *prefix, unsigned value)
{
    static char const hex[] = "0123456789abcdef";
    shown += prefix;
    shown += hex[(value >> 4) & 15];
    shown += hex[value & 15];
}

} /* anonymous namespace */

// Walks the text one sequence at a time: control characters and bytes outside a valid sequence
// become escapes, the rest is copied unchanged.
std::string Tarnic::escaped(std::string_view text)
{
    auto const *bytes     = reinterpret_cast<unsigned char const *>(text.data());
    unsigned long const n = text.size();

    std::string shown;
    shown.reserve(n);
    for (unsigned long i = 0; i < n;) {
        unsigned char const u      = bytes[i];
        // ASCII must bypass utf8_length, which gives 0 for bytes below 0x80.
        unsigned long const length = u < 0x80 ? 1 : utf8_length(bytes + i, n - i);
        if (length == 0)
            append_hex(shown, "\\x", u);
        else if (u == '\n')
            shown += "\\n";
        else if (u == '\r')
            shown += "\\r";
        else if (u == '\t')
            shown += "\\t";
        else if (u < 0x20 || u == 0x7f)
            append_hex(shown, "\\x", u);
        else if (u == 0xc2 && bytes[i + 1] < 0xa0) /* U+0080..U+009F */
            append_hex(shown, "\\u00", bytes[i + 1]);
        else
            shown.append(text.data() + i, length);
        i += length ? length : 1;
    }
    return shown;
}
