// SPDX-License-Identifier: Apache-2.0
/*
 * Character output and the platform's print functions.
 *
 * An Output is a sink for characters. print() writes texts, characters,
 * numbers (decimal) and every object with a `void print(Output &) const`
 * member; several arguments are printed one after the other.
 */
#pragma once

#include "platform/exception.h"

namespace Tarnic {

struct TARNIC_EXPORT Output : Interface
{
    ~Output() override = default;

    virtual void out_char(char c) = 0;

    /* write up to n characters of text, stopping at a NUL */
    virtual void out_string(char const *text, unsigned long n = ~0UL);
};

TARNIC_EXPORT void print(Output &out, char const *text);
TARNIC_EXPORT void print(Output &out, char c);
TARNIC_EXPORT void print(Output &out, bool value);
TARNIC_EXPORT void print(Output &out, long long value);
TARNIC_EXPORT void print(Output &out, unsigned long long value);

inline void print(Output &out, signed char v) { print(out, (long long)v); }
inline void print(Output &out, short v) { print(out, (long long)v); }
inline void print(Output &out, int v) { print(out, (long long)v); }
inline void print(Output &out, long v) { print(out, (long long)v); }
inline void print(Output &out, unsigned char v) { print(out, (unsigned long long)v); }
inline void print(Output &out, unsigned short v) { print(out, (unsigned long long)v); }
inline void print(Output &out, unsigned v) { print(out, (unsigned long long)v); }
inline void print(Output &out, unsigned long v) { print(out, (unsigned long long)v); }

/* objects that know how to print themselves */
template <typename T>
requires requires(T const &t, Output &o) { t.print(o); }
void print(Output &out, T const &obj) { obj.print(out); }

/* a text of known length, not necessarily NUL-terminated */
struct Cstring
{
    char const *text;
    unsigned long len;

    void print(Output &out) const { out.out_string(text, len); }
};

template <typename HEAD, typename... TAIL>
requires(sizeof...(TAIL) > 0) void print(Output &out, HEAD const &head, TAIL const &...tail)
{
    print(out, head);
    print(out, tail...);
}

} /* namespace Tarnic */
