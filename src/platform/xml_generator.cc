// SPDX-License-Identifier: Apache-2.0
#include "platform/xml_generator.h"

using Tarnic::Xml_generator;

Xml_generator::Buffer_exceeded::~Buffer_exceeded() = default;

static unsigned long length_of(char const *text)
{
    unsigned long n = 0;
    if (text)
        while (text[n]) n++;
    return n;
}

void Xml_generator::_out(char c)
{
    if (_used + 1 > _capacity) throw Buffer_exceeded();
    _dst[_used++] = c;
}

void Xml_generator::_out(char const *text)
{
    for (unsigned long i = 0; text && text[i]; i++) _out(text[i]);
}

void Xml_generator::append(char c)
{
    _out(c);
    if (_current) _current->_has_content = true;
}

void Xml_generator::append(char const *text)
{
    for (unsigned long i = 0; text && text[i]; i++) append(text[i]);
}

Xml_generator::Node::Node(Xml_generator &xml, char const *name, _Fn const &fn)
    : _xml(xml),
      _parent(xml._current),
      _indent(_parent ? _parent->_indent + 1 : 0)
{
    /* a sub-node starts on a new line, indented by its level */
    if (_parent) {
        _parent->_has_content = _parent->_has_sub_nodes = true;
        _xml._out('\n');
        for (unsigned i = 0; i < _indent; i++) _xml._out('\t');
    }

    /* the start tag; attributes go in front of its ">" */
    _start = _xml._used;
    _xml._out('<');
    _xml._out(name);
    _attribute_position = _xml._used - _start;
    _xml._out('>');

    /* this node is the current one while fn runs, also if fn throws */
    struct Current : Noncopyable
    {
        Xml_generator &xml;
        Node *const previous;
        Current(Xml_generator &x, Node &node) : xml(x), previous(x._current) { x._current = &node; }
        ~Current() { xml._current = previous; }
    };
    {
        Current const current(_xml, *this);
        fn.call();
    }

    if (_has_sub_nodes) {
        /* the end tag on a line of its own */
        _xml._out('\n');
        for (unsigned i = 0; i < _indent; i++) _xml._out('\t');
    }
    if (_has_content) {
        _xml._out("</");
        _xml._out(name);
        _xml._out('>');
        return;
    }

    /* no content: the start tag's ">" becomes "/>" */
    _xml._out('>');
    _xml._dst[_xml._used - 2] = '/';
}

/*
 * Open a gap at the attribute position by moving the bytes behind it (the
 * closing ">" and any content) back, then write the attribute into the gap.
 */
void Xml_generator::Node::_insert_attribute(char const *name, char const *value)
{
    unsigned long const used = this->used();
    if (used < _attribute_position) throw Buffer_exceeded();

    unsigned long const name_len = length_of(name), value_len = length_of(value);
    unsigned long const gap = name_len + value_len + 4; /* blank, "=", two quotes */
    if (gap < name_len || used + gap < used || used + gap > capacity()) throw Buffer_exceeded();

    char *const at = start() + _attribute_position;
    __builtin_memmove(at + gap, at, used - _attribute_position);
    _xml._used += gap;

    unsigned long pos = 0;
    auto const put    = [&](char c) {
        if (pos >= gap) throw Buffer_exceeded();
        at[pos++] = c;
    };
    put(' ');
    for (unsigned long i = 0; i < name_len; i++) put(name[i]);
    put('=');
    put('"');
    for (unsigned long i = 0; i < value_len; i++) put(value[i]);
    put('"');

    _attribute_position += gap;
}

void Xml_generator::attribute(char const *name, char const *value)
{
    if (_current) _current->_insert_attribute(name, value);
}

void Xml_generator::attribute(char const *name, bool value)
{
    attribute(name, value ? "true" : "false");
}

void Xml_generator::attribute(char const *name, unsigned long long value)
{
    char digits[21];
    unsigned n  = sizeof(digits);
    digits[--n] = 0;
    do {
        digits[--n] = char('0' + value % 10);
        value /= 10;
    } while (value);
    attribute(name, digits + n);
}

void Xml_generator::attribute(char const *name, long long value)
{
    if (value >= 0) {
        attribute(name, (unsigned long long)value);
        return;
    }
    char digits[22];
    unsigned n                   = sizeof(digits);
    digits[--n]                  = 0;
    unsigned long long magnitude = 0ULL - (unsigned long long)value;
    do {
        digits[--n] = char('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    digits[--n] = '-';
    attribute(name, digits + n);
}
