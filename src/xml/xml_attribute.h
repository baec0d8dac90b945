// SPDX-License-Identifier: Apache-2.0
/*
 * Attribute of an XML tag: a name, '=' and a double-quoted value.
 *
 * Blank is allowed before the name and around '='. The value keeps both
 * quotes and is not decoded (there are no escapes). An attribute is a view
 * into text that the caller owns; building one throws Invalid_syntax when no
 * attribute begins at the given token. starts_at() makes the same checks
 * without throwing, so callers that test first never see the exception.
 */
#pragma once

#include "platform/exception.h"
#include "xml/token.h"

namespace Tarnic {
class Xml_attribute;
}

class Tarnic::Xml_attribute
{
public:
    /* names start with a letter, '_' or ':' and go on with those, '-', '.' and digits */
    class Scanner_policy_xml_identifier
    {
    private:
        /* ASCII only: bytes of 128 and above are never letters */
        static bool _letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

    public:
        static bool identifier_start(char c) { return _letter(c) || c == '_' || c == ':'; }

        static bool identifier_continues(char c)
        {
            return identifier_start(c) || c == '-' || c == '.' || (c >= '0' && c <= '9');
        }
    };

    using Token = Tarnic::Token<Scanner_policy_xml_identifier>;

    struct Invalid_syntax : Exception
    {};

private:
    Token _name;
    Token _equals;
    Token _value;

    static Token _equals_after(Token name) { return name.next().skip_blank(); }
    static Token _value_after(Token equals) { return equals.next().skip_blank(); }

    static bool _well_formed(Token name, Token equals, Token value)
    {
        /* the quoted-string token has length 0 unless its closing quote was found */
        return name.kind() == Token::IDENTIFIER && equals.is_char('=') &&
               value.kind() == Token::QUOTED_STRING && value.length() >= 2;
    }

public:
    /* true when an attribute begins at t, i.e. when Xml_attribute(t) would not throw */
    static bool starts_at(Token t)
    {
        Token const name   = t.skip_blank();
        Token const equals = _equals_after(name);
        return _well_formed(name, equals, _value_after(equals));
    }

    explicit Xml_attribute(Token t)
        : _name(t.skip_blank()),
          _equals(_equals_after(_name)),
          _value(_value_after(_equals))
    {
        if (!_well_formed(_name, _equals, _value)) throw Invalid_syntax();
    }

    Token name() const { return _name; }

    /* the value token, both quotes included */
    Token value() const { return _value; }

    /* the token right after the attribute */
    Token after() const { return _value.next(); }

    /* true when the name has exactly the bytes of 'text' (up to its NUL) */
    bool has_name(char const *text) const
    {
        if (!text) return false;
        unsigned long i = 0;
        for (; i < _name.length(); i++)
            if (text[i] != _name.first()[i]) return false;
        return text[i] == 0;
    }
};
