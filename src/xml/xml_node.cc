// SPDX-License-Identifier: Apache-2.0
/*
 * XML tags, comments and node navigation
 */

#include "xml/xml_node.h"

using Tarnic::Xml_node;
using Token   = Xml_node::Token;
using Tag     = Xml_node::Tag;
using Comment = Xml_node::Comment;
using Tags    = Xml_node::Tags;

/*
 * A tag is '<', an optional '/', a name, attributes (start tags only, no
 * blank needed between them), optional blank, an optional '/' (not for end
 * tags) and '>'. Every step reads one token on; any surprise leaves the tag
 * invalid.
 */
Tag::Tag(Token t) : _begin(t)
{
    if (!t.is_char('<')) return;

    Token const after_open = t.next();
    bool const end_tag     = after_open.is_char('/');

    /* no blank after '<' or '</' */
    if (!end_tag && after_open.kind() != Token::IDENTIFIER) return;

    _name = end_tag ? after_open.next() : after_open;
    if (_name.kind() != Token::IDENTIFIER) return;

    Token cursor = _name.next();

    if (!end_tag)
        while (Xml_attribute::starts_at(cursor)) cursor = Xml_attribute(cursor).after();

    cursor = cursor.skip_blank();
    if (!cursor.valid()) return;

    bool empty_element = false;
    if (cursor.is_char('/')) {
        if (end_tag) return;
        cursor = cursor.next();
        if (!cursor.valid()) return;
        empty_element = true;
    }

    if (!cursor.is_char('>')) return;

    _type = end_tag ? END_TAG : empty_element ? EMPTY_ELEMENT_TAG : START_TAG;
}

bool Tag::has_same_name(Tag const &other) const
{
    if (_name.length() != other._name.length()) return false;

    for (unsigned long i = 0; i < _name.length(); i++)
        if (_name.first()[i] != other._name.first()[i]) return false;

    return true;
}

/*
 * The end "-->" is searched byte by byte from the fifth character on, so a
 * comment may hold anything, "--" and tags included. A NUL ends the text and
 * thus the search: the bytes behind it are never looked at.
 */
Comment::Comment(Token t)
{
    if (!t.valid() || t.limit() < 4) return;

    /* compared one byte at a time, so a shorter NUL-terminated text is not over-read */
    char const *open = t.first();
    if (open[0] != '<' || open[1] != '!' || open[2] != '-' || open[3] != '-') return;

    Token const content = t.next().next().next().next();

    /* text ends right after "<!--", with a NUL, or with an unpaired quote */
    if (!content.valid()) return;

    char const *end      = content.first();
    unsigned long remain = content.limit();

    for (; remain >= 3 && end[0]; end++, remain--) {
        if (end[0] == '-' && end[1] == '-' && end[2] == '>') {
            _following = Token(end, remain).next();
            _valid     = _following.valid();
            return;
        }
    }
}

Tags::Tags(char const *text, unsigned long limit)
    : _start_tag(Xml_node::_skip_to_tag(Token(text, limit))),
      _end_tag(Xml_node::_search_end_tag(_start_tag, _sub_node_count))
{}

bool Tags::well_formed() const
{
    if (_start_tag.type() == Tag::EMPTY_ELEMENT_TAG) return true;

    return _start_tag.type() == Tag::START_TAG && _end_tag.type() == Tag::END_TAG &&
           _start_tag.has_same_name(_end_tag);
}

Token Xml_node::_after_tag(Tag tag)
{
    /* a '>' inside a quoted value is part of the quoted-string token */
    Token t = tag.name();
    while (t.valid() && !t.is_char('>')) t = t.next();
    return t.next();
}

/*
 * Advance one token at a time until a tag (of any type) begins or the text
 * ends. A complete comment is passed over as a whole, with any tags in it; an
 * unclosed "<!--" is ordinary text.
 */
Token Xml_node::_skip_to_tag(Token t)
{
    for (;;) {
        Comment const comment(t.skip_blank());
        if (comment.valid()) {
            t = comment.following();
            continue;
        }

        if (Tag(t).type() != Tag::INVALID_TAG || !t.valid()) return t;

        t = t.next();
    }
}

/*
 * Walk the content of 'start' tag by tag, keeping the nesting depth, until
 * the end tag at depth 0. Only that closing tag is compared by name; inner end
 * tags change the depth whatever their names. Quoted strings in the content
 * are one token each, so tags in quotes are not seen; an unpaired quote ends
 * the text for the search.
 */
Tag Xml_node::_search_end_tag(Tag start, int &sub_node_count)
{
    /* an empty element is its own end; anything else but a start tag has none */
    if (start.type() != Tag::START_TAG) return start;

    /* 64 bits: a text within an unsigned long limit cannot nest deeper than that */
    long depth   = 1;
    Token cursor = _after_tag(start);

    for (;;) {
        if (cursor.kind() == Token::END_OF_TEXT) return Tag();

        Comment const comment(cursor);
        if (comment.valid()) {
            cursor = comment.following();
            continue;
        }

        Tag const tag(cursor);
        if (tag.type() == Tag::INVALID_TAG) {
            cursor = cursor.next();
            continue;
        }

        /* every start or empty-element tag at depth 1 is a direct sub-node */
        if (depth == 1 && tag.type() != Tag::END_TAG && sub_node_count < 0x7fffffff)
            sub_node_count++;

        if (tag.type() == Tag::START_TAG) depth++;
        if (tag.type() == Tag::END_TAG) depth--;

        if (depth == 0) return tag.has_same_name(start) ? tag : Tag();

        cursor = _after_tag(tag);
    }
}

Xml_node::Xml_node(char const *text, unsigned long limit)
    : _base(text),
      _limit(limit),
      _tag_pair(text, limit)
{
    if (!_tag_pair.well_formed()) throw Xml_attribute::Invalid_syntax();
}

bool Xml_node::_in_buffer(char const *position) const
{
    /* compared as addresses: 'position' may be null or lie anywhere */
    auto const p = (unsigned long)position, b = (unsigned long)_base;
    return position && p >= b && p - b < _limit;
}

Tags Xml_node::_tags_at(char const *position) const
{
    if (!_in_buffer(position)) return Tags(nullptr, 0);

    return Tags(position, _limit_at(position));
}

Xml_node Xml_node::_node_at(char const *position) const
{
    Tags const tags = _tags_at(position);
    if (!tags.well_formed()) throw Nonexistent_sub_node();

    return Xml_node(position, _limit_at(position), tags);
}

Xml_node Xml_node::sub_node(unsigned index) const
{
    if (_tag_pair._sub_node_count <= 0) throw Nonexistent_sub_node();

    /* the index is not checked against the count: next() fails at our end tag */
    Xml_node node = _node_at(_first_sub_node_position());
    for (unsigned i = 0; i < index; i++) node = node.next();

    return node;
}

Xml_node Xml_node::next() const { return _node_at(_next_position()); }

Tarnic::String<64> Xml_node::tag_name() const
{
    Token const name = _tag_pair._start_tag.name();
    return String<64>(Cstring{name.first(), name.length()});
}

bool Xml_node::type_is(char const *type) const
{
    Token const name = _tag_pair._start_tag.name();

    if (!type || strlen(type) != name.length()) return false;

    for (unsigned long i = 0; i < name.length(); i++)
        if (type[i] != name.first()[i]) return false;

    return name.length() > 0;
}

/*
 * Attributes are tried in document order; the walk ends at the first position
 * that begins no attribute, which on a well-formed node is the tag's '>' or
 * "/>".
 */
Token Xml_node::_attribute_value_token(char const *name) const
{
    Token cursor = _tag_pair._start_tag.name().next();

    while (Xml_attribute::starts_at(cursor)) {
        Xml_attribute const attribute(cursor);
        if (attribute.has_name(name)) return attribute.value();
        cursor = attribute.after();
    }
    return Token();
}

unsigned long Xml_node::text_length() const
{
    return (unsigned long)(_after_tag(_tag_pair._end_tag).first() - _base);
}
