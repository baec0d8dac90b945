// SPDX-License-Identifier: Apache-2.0
/*
 * A byte count in the notation that session arguments, options and messages
 * share: 0; a multiple of 2^30 as "<n>G", of 2^20 as "<n>M", of 2^10 as
 * "<n>K"; any other count in bytes. The text is held by value, so that code
 * without the standard library's containers (the plug-in) uses it as well.
 */
#pragma once

namespace Tarnic {

struct Byte_count_text
{
    char text[24]; /* 20 digits, a unit letter and the terminator fit */
};

inline Byte_count_text byte_count_text(unsigned long long n)
{
    char unit          = 0;
    int const shifts[] = {30, 20, 10};
    char const units[] = {'G', 'M', 'K'};
    for (unsigned i = 0; i < 3 && n && !unit; i++)
        if (n % (1ULL << shifts[i]) == 0) {
            n >>= shifts[i];
            unit = units[i];
        }

    char digits[21];
    unsigned count = 0;
    do {
        digits[count++] = char('0' + n % 10);
        n /= 10;
    } while (n);

    Byte_count_text out{};
    unsigned at = 0;
    while (count) out.text[at++] = digits[--count];
    if (unit) out.text[at++] = unit;
    out.text[at] = '\0';
    return out;
}

} /* namespace Tarnic */
