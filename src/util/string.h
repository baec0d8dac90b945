// SPDX-License-Identifier: Apache-2.0
/*
 * Bounded strings and small text helpers.
 *
 * String<N> holds a NUL-terminated text of capacity N bytes (terminator
 * included) by value: N characters followed by the size, the number of
 * stored characters plus one, 0 for a default-constructed string. Texts that
 * do not fit are cut at N - 1 characters without notice. No allocation.
 */
#pragma once

#include "platform/output.h"

namespace Tarnic {

/* 0 for a null pointer, else the number of bytes before the first NUL */
inline unsigned long strlen(char const *s)
{
    if (!s) return 0;
    unsigned long n = 0;
    while (s[n]) n++;
    return n;
}

/* true when both texts have the same bytes up to and including the NUL */
inline bool strings_equal(char const *a, char const *b)
{
    if (!a || !b) return a == b;
    for (;; a++, b++) {
        if (*a != *b) return false;
        if (!*a) return true;
    }
}

template <unsigned long N>
class String
{
    static_assert(N > 0);

private:
    char _buf[N];
    unsigned long _size = 0;

public:
    /* stores characters while fewer than N - 1 are stored */
    struct Local_output : Output
    {
        char (&_dst)[N];
        unsigned long _stored = 0;

        Local_output(char (&dst)[N]) : _dst(dst) {}

        ~Local_output() override = default;

        void out_char(char c) override
        {
            if (_stored < N - 1) _dst[_stored++] = c;
        }

        void out_string(char const *text, unsigned long n = ~0UL) override
        {
            if (!text) return;
            for (unsigned long i = 0; i < n && text[i] && _stored < N - 1; i++)
                _dst[_stored++] = text[i];
        }
    };

    String() : _buf{} {}

    String(String const &)            = default;
    String &operator=(String const &) = default;

    template <typename... ARGS>
    requires(sizeof...(ARGS) > 0 &&
             !(sizeof...(ARGS) == 1 && (__is_same(ARGS, String) && ...))) explicit(false)
        String(ARGS const &...args)
    {
        Local_output out(_buf);
        Tarnic::print(out, args...);
        _buf[out._stored] = 0;
        _size             = out._stored + 1;
    }

    static constexpr unsigned long capacity() { return N; }

    /* number of stored characters plus one, 0 when never built */
    unsigned long size() const { return _size; }

    bool valid() const { return _size >= 1 && _size <= N && _buf[_size - 1] == 0; }

    /* the stored text, or the empty text if the string is not valid */
    char const *text() const { return valid() ? _buf : ""; }

    /* characters of the text, without the terminator */
    unsigned long length() const { return valid() ? _size - 1 : 0; }

    bool operator==(char const *other) const { return strings_equal(text(), other); }

    template <unsigned long M>
    bool operator==(String<M> const &other) const
    {
        return strings_equal(text(), other.text());
    }

    void print(Output &out) const { out.out_string(text()); }
};

} /* namespace Tarnic */
