// SPDX-License-Identifier: Apache-2.0
/*
 * Token of a text buffer that somebody else owns.
 *
 * A token is a view: the pointer to its first character, the number of bytes
 * that may be read from there to the end of the whole text (`_limit`), and its
 * own length, computed once by the constructor. Nothing is copied or changed,
 * and the text need not be NUL-terminated. No scan of a token, or of a token
 * derived from it with next(), reads at `_first + _limit` or beyond, and none
 * reads past a NUL: a NUL ends the text.
 *
 * The scanner policy decides which characters form identifiers:
 * `identifier_start(c)` and `identifier_continues(c)`.
 *
 * A token of length 0 is no token (the text ended, or a quoted string has no
 * closing quote); next() of it stays in place, so scans that advance with
 * next() stop at tokens that are not valid. Tokens are plain values: they may
 * be used from several threads as long as the text does not change.
 */
#pragma once

namespace Tarnic {
template <typename SCANNER_POLICY>
class Token;
}

template <typename SCANNER_POLICY>
class Tarnic::Token
{
public:
    enum Kind { END_OF_TEXT, IDENTIFIER, DIGITS, BLANK, QUOTED_STRING, CHARACTER };

private:
    char const *_first    = nullptr;
    unsigned long _limit  = ~0UL;
    unsigned long _length = 0;

    static bool _digit(char c) { return c >= '0' && c <= '9'; }

    static bool _blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

    /* length of the leading run of characters that satisfy 'test', at most 'limit' */
    template <typename TEST>
    static unsigned long _run(char const *text, unsigned long limit, TEST const &test)
    {
        unsigned long n = 0;
        while (n < limit && test(text[n])) n++;
        return n;
    }

    /*
     * Length of the quoted string that begins at text[0], both quotes
     * included, or 0 when no closing quote lies before the end of the text.
     * There is no escape character. A NUL ends the text, so the scan never
     * looks at the byte behind a NUL (a C string with the largest limit is
     * not read past its terminator).
     */
    static unsigned long _quoted_length(char const *text, unsigned long limit)
    {
        for (unsigned long i = 1; i < limit; i++) {
            if (text[i] == '"') return i + 1;
            if (text[i] == 0) return 0;
        }
        return 0;
    }

    static unsigned long _compute_length(char const *text, unsigned long limit)
    {
        if (!text || limit == 0) return 0;

        char const c = text[0];

        if (c == 0) return 0;

        if (SCANNER_POLICY::identifier_start(c))
            return _run(text, limit,
                        [](char ch) { return SCANNER_POLICY::identifier_continues(ch); });

        if (_digit(c)) return _run(text, limit, _digit);

        if (_blank(c)) return _run(text, limit, _blank);

        if (c == '"') return _quoted_length(text, limit);

        return 1;
    }

public:
    /* the empty token: no first character, the largest limit, length 0 */
    Token() {}

    Token(char const *text, unsigned long limit)
        : _first(text),
          _limit(limit),
          _length(_compute_length(text, limit))
    {}

    char const *first() const { return _first; }

    unsigned long limit() const { return _limit; }

    unsigned long length() const { return _length; }

    bool valid() const { return _first && _length; }

    Kind kind() const
    {
        if (!valid() || _first[0] == 0) return END_OF_TEXT;

        char const c = _first[0];

        if (SCANNER_POLICY::identifier_start(c)) return IDENTIFIER;
        if (_digit(c)) return DIGITS;
        if (_blank(c)) return BLANK;
        if (c == '"') return QUOTED_STRING;
        return CHARACTER;
    }

    /* the token that follows; a token of length 0 stays in place */
    Token next() const
    {
        if (!_first) return *this;
        return Token(_first + _length, _limit - _length);
    }

    Token skip_blank() const { return kind() == BLANK ? next() : *this; }

    bool is_char(char c) const { return valid() && _first[0] == c; }
};
