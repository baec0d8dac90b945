// SPDX-License-Identifier: Apache-2.0
#include "platform/output.h"

// Turns texts, booleans and numbers into characters for an Output. Signed numbers print their sign
// here and leave the digits to the unsigned version.
void Tarnic::Output::out_string(char const *text, unsigned long n)
{
    if (!text) return;
    for (unsigned long i = 0; i < n && text[i]; i++) out_char(text[i]);
}

void Tarnic::print(Output &out, char const *text) { out.out_string(text); }
void Tarnic::print(Output &out, char c) { out.out_char(c); }
void Tarnic::print(Output &out, bool v) { out.out_string(v ? "true" : "false"); }

void Tarnic::print(Output &out, unsigned long long value)
{
    // 20 digits hold the largest 64-bit value. They are produced lowest first, so 907 is stored as
    // 7, 0, 9 and sent backwards.
    char digits[20];
    unsigned n = 0;
    do {
        digits[n++] = char('0' + value % 10);
        value /= 10;
    } while (value);
    while (n) out.out_char(digits[--n]);
}

void Tarnic::print(Output &out, long long value)
{
    if (value < 0) {
        out.out_char('-');
        /* negate in unsigned arithmetic so the smallest value prints too */
        print(out, 0ULL - (unsigned long long)value);
        return;
    }
    print(out, (unsigned long long)value);
}
