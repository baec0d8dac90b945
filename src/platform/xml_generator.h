// SPDX-License-Identifier: Apache-2.0
/*
 * XML generator: writes XML text into a buffer of the caller's.
 *
 * Nodes are written with the node writer, Node(xml, name, fn) or
 * xml.node(name, fn): it writes the start tag, makes the node the generator's
 * current node while fn runs (fn inserts attributes and writes sub-nodes),
 * and closes the node. Layout: every sub-node starts on a new line indented
 * by one tab per nesting level, and a node with sub-nodes has its end tag on
 * a line of its own; a node without content is written as an empty-element
 * tag. For example:
 *
 *   <compound>
 *   	<data name="capture"/>
 *   	<dir name=".capture"/>
 *   </compound>
 *
 * Attributes go into the current node in the order they are inserted, each
 * as a blank, the name, "=" and the value in double quotes; values are
 * written exactly as passed, without escaping. An attribute may be inserted
 * at any time while its node is current: what the node already holds behind
 * its attributes moves back.
 *
 * Everything that does not fit throws Buffer_exceeded; the buffer then holds
 * what was written up to that point. The text is not NUL-terminated unless
 * the caller appends a NUL (append('\0'), which counts as used).
 *
 * No allocation. Not thread-safe: one generator belongs to one writer.
 */
#pragma once

#include "platform/exception.h"

namespace Tarnic {

class TARNIC_EXPORT Xml_generator : Noncopyable
{
public:
    struct TARNIC_EXPORT Buffer_exceeded : Exception
    {
        ~Buffer_exceeded() override;
    };

    class TARNIC_EXPORT Node : Noncopyable
    {
    public:
        /* fills a node in: attributes and sub-nodes */
        struct _Fn : Interface
        {
            virtual void call() const = 0;
        };

    private:
        friend class Xml_generator;

        Xml_generator &_xml;
        Node *const _parent;
        unsigned const _indent;   /* nesting level, 0 for a top-level node */
        unsigned long _start = 0; /* offset of the node's "<" in the generator's buffer */
        unsigned long _attribute_position = 0; /* offset of the next attribute, from _start */
        bool _has_content                 = false;
        bool _has_sub_nodes               = false;

        void _insert_attribute(char const *name, char const *value);

    public:
        /* write node `name`, fill it in with fn, close it; throws Buffer_exceeded */
        Node(Xml_generator &xml, char const *name, _Fn const &fn);

        /* the node's output range: from its "<" to the end of the generator's buffer */
        char *start() const { return _xml._dst + _start; }
        unsigned long capacity() const { return _xml._capacity - _start; }
        unsigned long used() const { return _xml._used - _start; }

        /* where, counted from start(), the next attribute goes */
        unsigned long attribute_position() const { return _attribute_position; }
    };

private:
    char *const _dst;
    unsigned long const _capacity;
    unsigned long _used = 0;
    Node *_current      = nullptr;

    void _out(char c);
    void _out(char const *text);

public:
    /* a generator writing from the start of [dst, dst + capacity) */
    Xml_generator(char *dst, unsigned long capacity) : _dst(dst), _capacity(capacity) {}

    template <typename FN>
    void node(char const *name, FN const &fn)
    {
        struct Wrapped : Node::_Fn
        {
            FN const &fn;
            explicit Wrapped(FN const &f) : fn(f) {}
            void call() const override { fn(); }
        } const wrapped{fn};

        Node(*this, name, wrapped);
    }

    /* a node without attributes and content */
    void node(char const *name)
    {
        node(name, [] {});
    }

    /* insert an attribute into the current node; without a current node, nothing happens */
    void attribute(char const *name, char const *value);

    void attribute(char const *name, bool value);
    void attribute(char const *name, long long value);
    void attribute(char const *name, unsigned long long value);
    void attribute(char const *name, int value) { attribute(name, (long long)value); }
    void attribute(char const *name, long value) { attribute(name, (long long)value); }
    void attribute(char const *name, unsigned value) { attribute(name, (unsigned long long)value); }
    void attribute(char const *name, unsigned long value)
    {
        attribute(name, (unsigned long long)value);
    }

    /* values that offer their text, such as bounded strings */
    template <typename T>
    requires requires(T const &t) { static_cast<char const *>(t.text()); }
    void attribute(char const *name, T const &value)
    {
        attribute(name, static_cast<char const *>(value.text()));
    }

    /*
     * Append one byte at the end of the text, after checking that it fits
     * (bytes used + 1 at most the capacity). Inside a node it becomes
     * content of the current node, unescaped.
     */
    void append(char c);

    /* append the bytes of a text, up to its NUL, each as by append(char) */
    void append(char const *text);

    /* the node being written, nullptr outside of any node */
    Node *current_node() const { return _current; }

    char const *text() const { return _dst; }
    unsigned long used() const { return _used; }
    unsigned long capacity() const { return _capacity; }
};

} /* namespace Tarnic */
