// SPDX-License-Identifier: Apache-2.0
/*
 * libFuzzer target for the XML reader.
 *
 * Input: one mode byte, two bytes that pick the limit, then the text.
 *
 *   mode bit 0 clear: the text is given with an exact limit
 *   mode bit 0 set:   the text is NUL-terminated and given with the largest limit
 *   limit bytes:      little-endian number; the text is cut to that many
 *                     bytes (numbers beyond its size keep it whole)
 *
 * The text is copied into a heap buffer of exactly its size (plus the NUL in
 * the second mode), so AddressSanitizer reports any read past the limit or
 * the NUL. Every public operation of Xml_node is run on the node, on its
 * sub-nodes to a bounded depth and on its next sibling; the two exceptions of
 * the reader are expected, anything else is a finding. Invariants that hold
 * for every input are checked as well.
 */

#include "xml/xml_node.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

using Tarnic::String;
using Tarnic::Xml_attribute;
using Tarnic::Xml_node;
using Token = Xml_node::Token;

namespace {

void check(bool condition)
{
    if (!condition) __builtin_trap();
}

/* counts what is printed and checks that the node text comes in one call */
struct Counting_output : Tarnic::Output
{
    unsigned long strings = 0;
    unsigned long chars   = 0;

    void out_char(char) override { chars++; }

    void out_string(char const *text, unsigned long n) override
    {
        strings++;
        Output::out_string(text, n);
    }
};

struct Buffer
{
    char const *start;
    unsigned long size; /* readable bytes */
};

bool within(Buffer const &buffer, char const *p, unsigned long n)
{
    auto const b = (uintptr_t)buffer.start, q = (uintptr_t)p;
    return q >= b && q - b <= buffer.size && n <= buffer.size - (q - b);
}

void exercise(Xml_node const &node, Buffer const &buffer, unsigned depth);

void exercise_one(Xml_node const &node, Buffer const &buffer, unsigned depth)
{
    String<64> const name = node.tag_name();
    check(name.length() > 0 && name.length() <= 63);
    if (name.length() < 63) check(node.type_is(name.text()));
    (void)node.type_is("dir");
    check(!node.type_is(""));
    check(!node.type_is(nullptr));

    check(within(buffer, node.text_base(), node.text_length()));
    Counting_output out;
    node.print(out);
    check(out.strings == 1 && out.chars <= node.text_length());

    char const *const names[] = {"name", "label", "a", "", nullptr, name.text()};
    for (char const *attribute : names) {
        String<64> const short_value = node.attribute_value(attribute, String<64>("-"));
        String<128> const long_value = node.attribute_value(attribute, String<128>());
        check(short_value.valid() && short_value.length() <= 63);
        check(long_value.size() == 0 || long_value.length() <= 127);
    }

    int const count = node.sub_node_count();
    check(count >= 0);
    unsigned const indices[] = {0, 1, 2, unsigned(count) - 1, unsigned(count), unsigned(count) + 1};
    for (unsigned index : indices) {
        try {
            Xml_node const sub = node.sub_node(index);
            check(index < unsigned(count));
            check(within(buffer, sub.text_base(), sub.text_length()));
        } catch (Xml_node::Nonexistent_sub_node const &) {}
    }

    int visited = 0;
    node.visit_sub_nodes([&](Xml_node const &sub) {
        visited++;
        if (depth) exercise(sub, buffer, depth - 1);
    });
    check(visited <= count);
}

void exercise(Xml_node const &node, Buffer const &buffer, unsigned depth)
{
    exercise_one(node, buffer, depth);

    /* a few siblings of the node as well */
    Xml_node sibling = node;
    for (unsigned i = 0; i < 3; i++) {
        try {
            sibling = sibling.next();
        } catch (Xml_node::Nonexistent_sub_node const &) {
            return;
        }
        exercise_one(sibling, buffer, 0);
    }
}

void tokenize(char const *text, unsigned long limit)
{
    for (Token t(text, limit); t.valid(); t = t.next()) {
        (void)Xml_node::Tag(t).type();
        (void)Xml_node::Comment(t).valid();
        if (Xml_attribute::starts_at(t)) (void)Xml_attribute(t).value();
    }
}

} /* namespace */

extern "C" int LLVMFuzzerTestOneInput(uint8_t const *data, size_t size)
{
    bool nul_terminated  = false;
    unsigned long wanted = ~0UL;
    if (size >= 3) {
        nul_terminated = data[0] & 1;
        wanted         = data[1] | (unsigned long)data[2] << 8;
        data += 3;
        size -= 3;
    }
    unsigned long const length = wanted < size ? wanted : size;

    /* exactly sized: one byte past the text (or its NUL) is outside the allocation */
    unsigned long const allocated = length + (nul_terminated ? 1 : 0);
    char *const text              = new char[allocated ? allocated : 1];
    if (length) memcpy(text, data, length);
    if (nul_terminated) text[length] = 0;

    unsigned long const limit = nul_terminated ? ~0UL : length;
    Buffer const buffer{text, length};

    tokenize(text, limit);

    try {
        Xml_node const node(text, limit);
        check(node.text_base() == text);
        exercise(node, buffer, 8);
    } catch (Xml_attribute::Invalid_syntax const &) {}

    delete[] text;
    return 0;
}
