// SPDX-License-Identifier: Apache-2.0
/*
 * Read-only view of one XML element inside a text buffer that the caller owns.
 *
 * A node records where its text begins (`_base`), how many bytes may be read
 * from there to the end of the whole buffer (`_limit`, not the node's length)
 * and where its start and end tags lie. Everything else (type, attributes,
 * sub-nodes, next sibling) is found by scanning the text again on each query.
 * Nothing is copied, allocated, cached or changed; nodes are small values that
 * are copied freely, and every node obtained from another one points into the
 * same buffer, which must stay unchanged and alive as long as any node does.
 * No scan reads at or beyond `_base + _limit`, and a NUL ends the text, so a
 * NUL-terminated text may be given with the largest limit.
 *
 * The syntax is a small subset of XML: names are identifiers, attribute values
 * are double-quoted without escapes, blank is space, tab and line feed, and
 * comments are <!-- ... -->. Other text between tags is passed over.
 *
 * A node that exists is well-formed: an empty-element tag, or a start tag and
 * the end tag of the same name that closes it. Failures are exceptions:
 * Xml_attribute::Invalid_syntax when the constructor finds no well-formed
 * node, Nonexistent_sub_node when a sub-node or sibling cannot be reached.
 * A failed call leaves the node unchanged. Nodes hold no mutable state and
 * may be read from several threads at once.
 */
#pragma once

#include "platform/exception.h"
#include "platform/output.h"
#include "util/string.h"
#include "xml/token.h"
#include "xml/xml_attribute.h"

namespace Tarnic {
class Xml_node;
}

class Tarnic::Xml_node
{
public:
    using Token = Xml_attribute::Token;

    struct Nonexistent_sub_node : Exception
    {};

    /*
     * Tag recognised at a token: <name attr="v" ...>, </name> or <name .../>.
     * A tag that is not recognised has type INVALID_TAG; building one never
     * throws. No blank is allowed after '<' or '</', end tags have no
     * attributes, and nothing may stand between '/' and '>'.
     */
    class Tag
    {
    public:
        enum Type { START_TAG, END_TAG, EMPTY_ELEMENT_TAG, INVALID_TAG };

    private:
        Token _begin{};
        Token _name{};
        Type _type = INVALID_TAG;

    public:
        /* the invalid tag: empty tokens and INVALID_TAG */
        Tag() {}

        explicit Tag(Token t);

        /* the token at which the tag was looked for, normally its '<' */
        Token begin() const { return _begin; }

        /* the name token; the empty token when no name position was reached */
        Token name() const { return _name; }

        Type type() const { return _type; }

        bool has_same_name(Tag const &other) const;
    };

    /*
     * Comment recognised at a token: <!-- ... -->, ended by the first "-->"
     * that begins at or after its fifth character. following() is where
     * scanning goes on: the token at the second character of "-->" (the rest,
     * "->", is two one-character tokens that scans pass over).
     */
    class Comment
    {
    private:
        Token _following{};
        bool _valid = false;

    public:
        explicit Comment(Token t);

        bool valid() const { return _valid; }

        Token following() const { return _following; }
    };

    /*
     * The located tags of a node: the first tag of the text, the end tag that
     * closes it (a copy of it for an empty element, the invalid tag when none
     * matches) and the number of direct sub-nodes seen on the way.
     */
    class Tags
    {
    private:
        friend class Xml_node;

        int _sub_node_count = 0;
        Tag _start_tag{};
        Tag _end_tag{};

    public:
        Tags(char const *text, unsigned long limit);

        bool well_formed() const;

        int sub_node_count() const { return _sub_node_count; }
        Tag start_tag() const { return _start_tag; }
        Tag end_tag() const { return _end_tag; }
    };

private:
    char const *_base;    /* refers to the caller's buffer */
    unsigned long _limit; /* bytes from _base to the end of the buffer */
    Tags _tag_pair;

    Xml_node(char const *base, unsigned long limit, Tags const &tags)
        : _base(base),
          _limit(limit),
          _tag_pair(tags)
    {}

    static Tag _search_end_tag(Tag start, int &sub_node_count);
    static Token _after_tag(Tag tag);
    static Token _skip_to_tag(Token t);

    /* true when 'position' lies within this node's buffer */
    bool _in_buffer(char const *position) const;

    /* bytes from 'position', which lies in the buffer, to the end of the buffer */
    unsigned long _limit_at(char const *position) const
    {
        return _limit - (unsigned long)(position - _base);
    }

    /* tags of the text at 'position'; not well-formed outside the buffer */
    Tags _tags_at(char const *position) const;

    /* the node whose text begins at 'position', or Nonexistent_sub_node */
    Xml_node _node_at(char const *position) const;

    /* where the text of the first sub-node begins: right after the start tag */
    char const *_first_sub_node_position() const
    {
        return _after_tag(_tag_pair._start_tag).first();
    }

    /* where the text of the next sibling begins: at the first tag after this node */
    char const *_next_position() const
    {
        return _skip_to_tag(_after_tag(_tag_pair._end_tag)).first();
    }

    /* the raw value token of the attribute 'name' (quotes included), or the empty token */
    Token _attribute_value_token(char const *name) const;

public:
    /*
     * Node for the first element of the text. The limit may exceed the text
     * when the text is NUL-terminated.
     *
     * \throw Xml_attribute::Invalid_syntax  the text holds no well-formed node
     */
    Xml_node(char const *text, unsigned long limit);

    /* the tag name, cut at 63 characters */
    String<64> tag_name() const;

    /* true when the tag name has exactly the bytes of 'type' */
    bool type_is(char const *type) const;

    /*
     * Number of direct sub-nodes, 0 for an empty element. The count stops at
     * 2^31 - 1 rather than wrap; sub_node() and visit_sub_nodes() walk the
     * text, so they reach sub-nodes beyond it too.
     */
    int sub_node_count() const { return _tag_pair._sub_node_count; }

    /*
     * Direct sub-node at 'index', counted from 0 in document order
     *
     * \throw Nonexistent_sub_node  no such sub-node, or one on the way is malformed
     */
    Xml_node sub_node(unsigned index) const;

    /*
     * The node that follows this one
     *
     * \throw Nonexistent_sub_node  no well-formed node follows (parent's end
     *                              tag, end of text, malformed sibling)
     */
    Xml_node next() const;

    /*
     * Call fn(Xml_node const &) for each direct sub-node in document order
     *
     * A malformed sub-node ends the walk silently. Exceptions of 'fn' pass.
     */
    template <typename FN>
    void visit_sub_nodes(FN const &fn) const
    {
        if (_tag_pair._sub_node_count <= 0) return;

        char const *position = _first_sub_node_position();
        Tags tags            = _tags_at(position);

        for (;;) {
            if (!tags.well_formed()) return;

            Xml_node const node(position, _limit_at(position), tags);
            fn(node);

            position = node._next_position();
            tags     = _tags_at(position);
        }
    }

    /*
     * Value of the first attribute called 'name', or 'default_value'
     *
     * The value is taken as written between its quotes, ends at a NUL and is
     * cut to the capacity of the bounded string T without notice; "" gives the
     * empty string. Names compare exactly; the empty name matches nothing.
     */
    template <typename T>
    T attribute_value(char const *name, T default_value) const
    {
        Token const value = _attribute_value_token(name);
        if (!value.valid()) return default_value;

        return T(Cstring{value.first() + 1, value.length() - 2});
    }

    /* the node's text from _base to the end of its end tag */
    char const *text_base() const { return _base; }
    unsigned long text_length() const;

    /* write the node's text byte for byte with one out_string call */
    void print(Output &out) const { out.out_string(_base, text_length()); }
};
