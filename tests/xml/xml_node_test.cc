// SPDX-License-Identifier: Apache-2.0
/*
 * Xml_node: locating a node, sub-nodes, siblings, types, attributes, printing.
 */

#include "xml/xml_node.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Tarnic::String;
using Tarnic::Xml_attribute;
using Tarnic::Xml_node;

namespace {

/* records every out_string call, and the characters written */
struct Recording_output : Tarnic::Output
{
    // Keeps the pointer and the length as passed, not a copy of the characters, so that text_of()
    // can compare addresses. An entry may be dereferenced only while the node's text is alive.
    struct Call
    {
        char const *text;
        unsigned long n;
    };
    std::vector<Call> calls;
    // Grows only through out_char(), so it shows what arrived character by character.
    std::string written;

    void out_char(char c) override { written += c; }

    // Records the call first, then hands on to the base version, which has to deliver the
    // characters through out_char() for written to fill up. Without that second step text_of()
    // would return an empty string.
    void out_string(char const *text, unsigned long n) override
    {
        calls.push_back({text, n});
        Output::out_string(text, n);
    }
};

// Returns what the node prints, and on the way checks that print() makes a single out_string()
// call with the node's own base pointer and length. Tests that compare printed text thereby check
// text_base() and text_length() as well.
std::string text_of(Xml_node const &node)
{
    Recording_output out;
    node.print(out);
    EXPECT_EQ(out.calls.size(), 1u);
    // at() matters here: EXPECT_EQ does not stop the test, so after a print() without any
    // out_string() call, at(0) throws instead of reading past an empty vector.
    EXPECT_EQ(out.calls.at(0).text, node.text_base());
    EXPECT_EQ(out.calls.at(0).n, node.text_length());
    return out.written;
}

/* type names of the sub-nodes that visit_sub_nodes reaches */
std::string visited(Xml_node const &node)
{
    std::string result;
    node.visit_sub_nodes([&](Xml_node const &sub) {
        if (!result.empty()) result += ' ';
        result += sub.tag_name().text();
    });
    return result;
}

/* type names of sub_node(0), sub_node(1), ... up to the first that throws */
std::string indexed(Xml_node const &node)
{
    std::string result;
    // The loop has no bound of its own and relies on sub_node() throwing for an index past the
    // last. Another exception type is not caught and fails the test.
    for (unsigned i = 0;; i++) {
        try {
            Xml_node const sub = node.sub_node(i);
            if (!result.empty()) result += ' ';
            result += sub.tag_name().text();
        } catch (Xml_node::Nonexistent_sub_node const &) {
            return result;
        }
    }
}

} /* namespace */

// Compares three views of the same children: the count, the visitor and access by index. They
// agree on well-formed text but may differ on malformed text, because counting follows nesting
// alone while reaching a sub-node also requires its end tag to carry the right name.
TEST(Xml_node, counts_walks_and_indexes_direct_sub_nodes)
{
    struct Row
    {
        char const *text;
        char const *type;
        // May exceed the number of names in the two fields below. For <a><b/><c></d><e/></a> it is
        // 3, for b, c and e, yet both walks stop at c, whose end tag is named d, and yield just b.
        int count;
        char const *visited; /* reached by visit_sub_nodes */
        char const *indexed; /* reached by sub_node(i) */
    };
    // Tags inside a closed comment or a quoted string do not count, in element content as well as
    // in attribute values. A comment that is never closed hides nothing, so the b behind a bare
    // <!-- still counts.
    Row const rows[] = {
        {"<data/>", "data", 0, "", ""},
        {"<a></a>", "a", 0, "", ""},
        {"<a><b/><c></c></a>", "a", 2, "b c", "b c"},
        {"<a><b><c/></b></a>", "a", 1, "b", "b"},
        {"<a> text 12 <b/> more\t<c x=\"<d/>\"/> \"<e/>\" </a>", "a", 2, "b c", "b c"},
        {"<a><!-- <b/> --></a>", "a", 0, "", ""},
        {"<a><!-- <b/></a>", "a", 1, "b", "b"},
        {"<a>\"<b/>\"</a>", "a", 0, "", ""},
        {"<a><!----><b/><!-- x --><c/></a>", "a", 2, "b c", "b c"},
        /* inner end tags are not compared by name; b's own end tag is c */
        {"<a><b></c></a>", "a", 1, "", ""},
        /* a malformed sub-node ends the walk; those behind it are not reached */
        {"<a><b/><c></d><e/></a>", "a", 3, "b", "b"},
        {"<vfs><dir name=\"dev\"><capture/><null/></dir><log/></vfs>", "vfs", 2, "dir log",
         "dir log"},
    };
    for (Row const &row : rows) {
        // The node refers to this buffer, so it must live as long as the node does.
        std::string const text = row.text;
        Xml_node const node(text.data(), text.size());
        EXPECT_TRUE(node.type_is(row.type)) << row.text;
        EXPECT_EQ(node.sub_node_count(), row.count) << row.text;
        EXPECT_EQ(visited(node), row.visited) << row.text;
        EXPECT_EQ(indexed(node), row.indexed) << row.text;
    }
}

TEST(Xml_node, sub_node_beyond_the_last_throws)
{
    std::string const text = "<a><b/><c></c></a>";
    Xml_node const node(text.data(), text.size());
    EXPECT_TRUE(node.sub_node(1).type_is("c"));
    EXPECT_THROW(node.sub_node(2), Xml_node::Nonexistent_sub_node);
    // The largest index would become -1 if it were handled as a signed number, so it is tried as
    // well.
    EXPECT_THROW(node.sub_node(~0u), Xml_node::Nonexistent_sub_node);
    // Looking inside b, which has no content, must not run on to its sibling c; looking inside c
    // must not take the parent's end tag for a node.
    EXPECT_THROW(node.sub_node(0).sub_node(0), Xml_node::Nonexistent_sub_node);
    EXPECT_THROW(node.sub_node(1).sub_node(0), Xml_node::Nonexistent_sub_node);
}

TEST(Xml_node, text_without_a_well_formed_node_is_invalid_syntax)
{
    struct Row
    {
        char const *what;
        // A std::string and not a char pointer, because one row holds a NUL in the middle. Its
        // explicit length of 8 keeps the characters behind the NUL, which a plain literal would
        // lose.
        std::string text;
    };
    Row const rows[] = {
        {"empty", ""},
        {"blank", "  \n"},
        {"no tag", "text only"},
        {"only a comment", "<!-- <a/> -->"},
        {"first tag is an end tag", "</a>"},
        {"end tag misnamed", "<a></b>"},
        {"end tag missing", "<a><b/>"},
        {"inner end tag missing", "<a><b></a>"},
        {"lone quote hides the end tag", "<a>it\"s</a>"},
        {"NUL before the end tag", std::string("<a>\0</a>", 8)},
        {"start tag cut", "<a b=\"1\""},
    };
    for (Row const &row : rows) {
        EXPECT_THROW(Xml_node(row.text.data(), row.text.size()), Xml_attribute::Invalid_syntax)
            << row.what;
        // The same text again with no useful limit: now the terminating NUL from c_str() has to
        // end the scan, where the call above relied on the exact size.
        EXPECT_THROW(Xml_node(row.text.c_str(), ~0UL), Xml_attribute::Invalid_syntax) << row.what;
    }
    EXPECT_THROW(Xml_node(nullptr, 10), Xml_attribute::Invalid_syntax);
    EXPECT_THROW(Xml_node("<a/>", 0), Xml_attribute::Invalid_syntax);
    EXPECT_THROW(Xml_node("<a/>", 3), Xml_attribute::Invalid_syntax) << "limit cuts the tag";
}

// A node's text starts at the address given to the constructor, so blanks, comments or plain text
// before the tag belong to it. It ends with the > of its end tag, and whatever follows is left
// out. A > inside a quoted attribute value does not close the start tag.
TEST(Xml_node, text_reaches_from_the_base_to_the_end_tag)
{
    struct Row
    {
        char const *text;
        char const *node_text;
    };
    Row const rows[] = {
        {"<a/>", "<a/>"},
        {"<a/> tail", "<a/>"},
        {"  <!-- x --> <a/>", "  <!-- x --> <a/>"},
        {"x<a b=\">\"></a>\n", "x<a b=\">\"></a>"},
        {"<a><b/></a ><c/>", "<a><b/></a >"},
    };
    for (Row const &row : rows) {
        std::string const text = row.text;
        Xml_node const node(text.data(), text.size());
        // Compares addresses, not characters: the node must point into the caller's buffer.
        EXPECT_EQ(node.text_base(), text.data()) << row.text;
        EXPECT_EQ(text_of(node), row.node_text) << row.text;
    }

    /* nodes print like any other argument, as in error lines */
    std::string const text = "<dir name=\"x\"/>";
    String<64> const line("bad node ", Xml_node(text.data(), text.size()), ".");
    EXPECT_STREQ(line.text(), "bad node <dir name=\"x\"/>.");
}

// The first sub-node's base lies directly behind the parent's start tag, so its text includes the
// leading blanks. A later sibling begins at its own <, with blanks and comments skipped. Access by
// index, next() and the visitor must agree on this.
TEST(Xml_node, first_sub_node_text_begins_after_the_start_tag_and_siblings_at_their_tag)
{
    std::string const text = "<a>\n  <b/>\n <!-- c --> <c/>\n</a>";
    Xml_node const a(text.data(), text.size());

    Xml_node const b = a.sub_node(0);
    EXPECT_EQ(text_of(b), "\n  <b/>");

    Xml_node const c = b.next();
    EXPECT_EQ(text_of(c), "<c/>");
    EXPECT_EQ(text_of(a.sub_node(1)), "<c/>");
    EXPECT_THROW(c.next(), Xml_node::Nonexistent_sub_node) << "parent's end tag is no node";

    std::vector<std::string> texts;
    a.visit_sub_nodes([&](Xml_node const &sub) { texts.push_back(text_of(sub)); });
    EXPECT_EQ(texts, (std::vector<std::string>{"\n  <b/>", "<c/>"}));
}

TEST(Xml_node, next_of_a_top_level_node_looks_at_what_follows_it)
{
    std::string const text = "<a/> <!-- x --> <b></b> <c></d>";
    // The limit covers the whole string and not just <a/>, which is what lets next() see the text
    // behind the node.
    Xml_node const a(text.data(), text.size());
    Xml_node const b = a.next();
    EXPECT_TRUE(b.type_is("b"));
    EXPECT_EQ(text_of(b), "<b></b>");
    // A sibling that is malformed is reported like one that is absent, not as Invalid_syntax.
    EXPECT_THROW(b.next(), Xml_node::Nonexistent_sub_node) << "malformed sibling";

    /* a C string given with the largest limit: next() stops at its NUL */
    Xml_node const only("<a/>", ~0UL);
    EXPECT_THROW(only.next(), Xml_node::Nonexistent_sub_node);

    /* an exact limit: next() stops at the end of the buffer */
    std::string const exact = "<a/><b/>";
    // With a limit of 4 the node <a/> fills the buffer exactly. <b/> does follow in memory but
    // must stay out of reach; a limit of 8 brings it in.
    EXPECT_THROW(Xml_node(exact.data(), 4).next(), Xml_node::Nonexistent_sub_node);
    EXPECT_TRUE(Xml_node(exact.data(), 8).next().type_is("b"));
}

// Neither a prefix of the name nor a longer string matches, case counts, and a null or empty type
// yields false instead of an error.
TEST(Xml_node, type_is_compares_the_whole_name_exactly)
{
    struct Row
    {
        char const *text;
        char const *type;
        bool expected;
    };
    Row const rows[] = {
        {"<dir/>", "dir", true},    {"<dirs/>", "dir", false},   {"<Dir/>", "dir", false},
        {"<dir/>", "dirs", false},  {"<dir/>", "di", false},     {"<dir/>", "", false},
        {"<dir/>", nullptr, false}, {"<a:b-c/>", "a:b-c", true},
    };
    for (Row const &row : rows) {
        Xml_node const node(row.text, ~0UL);
        EXPECT_EQ(node.type_is(row.type), row.expected)
            << row.text << " " << (row.type ? row.type : "(null)");
    }
}

TEST(Xml_node, tag_name_is_cut_at_63_characters)
{
    std::string const long_name(100, 'n');
    std::string const text = "<" + long_name + "/>";
    Xml_node const node(text.data(), text.size());
    EXPECT_EQ(std::string(node.tag_name().text()), long_name.substr(0, 63));
    // size() counts the terminating NUL: 63 characters and the NUL fill the capacity of 64.
    EXPECT_EQ(node.tag_name().size(), 64u);
    EXPECT_TRUE(node.type_is(long_name.c_str())) << "the type test sees the whole name";

    EXPECT_STREQ(Xml_node("<capture label=\"x\"/>", ~0UL).tag_name().text(), "capture");
}

// Blanks around the = are accepted, and so are attributes with no blank between them. The value
// comes back raw: &amp; is not decoded, and the backslash and n stay two characters. Only the
// node's own start tag is searched, so an attribute of a sub-node yields the default, as do a null
// and an empty name.
TEST(Xml_node, attribute_value_takes_the_first_match_or_the_default)
{
    struct Row
    {
        char const *text;
        char const *name;
        char const *expected; /* "<default>": the default came back */
    };
    Row const rows[] = {
        {"<dir name = \"x\"></dir>", "name", "x"},
        {"<dir name=\"x\"/>", "name", "x"},
        {"<dir label=\"l\" name=\"x\"/>", "name", "x"},
        {"<dir label=\"l\"name=\"x\"/>", "name", "x"},
        {"<dir name=\"first\" name=\"second\"/>", "name", "first"},
        {"<dir name=\"a b &amp; \\n\"/>", "name", "a b &amp; \\n"},
        {"<dir name=\"<>/\"/>", "name", "<>/"},
        {"<dir></dir>", "name", "<default>"},
        {"<dir/>", "name", "<default>"},
        {"<dir label=\"x\"/>", "name", "<default>"},
        {"<dir names=\"x\"/>", "name", "<default>"},
        {"<dir nam=\"x\"/>", "name", "<default>"},
        {"<dir name=\"x\"/>", "Name", "<default>"},
        {"<dir name=\"x\"/>", "", "<default>"},
        {"<dir name=\"x\"/>", nullptr, "<default>"},
        {"<dir><name name=\"x\"/></dir>", "name", "<default>"},
    };
    for (Row const &row : rows) {
        std::string const text = row.text;
        Xml_node const node(text.data(), text.size());
        // The type of the default selects the type of the result, and with it the capacity.
        String<64> const value = node.attribute_value(row.name, String<64>("<default>"));
        EXPECT_STREQ(value.text(), row.expected)
            << row.text << " " << (row.name ? row.name : "(null)");
    }
}

TEST(Xml_node, attribute_value_of_empty_quotes_is_the_empty_string)
{
    Xml_node const node("<dir name=\"\"/>", ~0UL);
    String<64> const value = node.attribute_value("name", String<64>("d"));
    EXPECT_STREQ(value.text(), "");
    // Size 1 is the NUL alone. This tells an attribute that is present but empty from a default of
    // size 0, as checked below.
    EXPECT_EQ(value.size(), 1u);

    /* the default may be the never-built string of size 0, as the composition uses it */
    String<128> const unnamed = Xml_node("<dir/>", ~0UL).attribute_value("name", String<128>());
    EXPECT_EQ(unnamed.size(), 0u);
}

// The same 100 characters are read into two capacities. String<64> keeps 63 of them and reports
// size 64; String<128> holds them all and reports 101, the NUL included.
TEST(Xml_node, attribute_value_is_cut_to_the_capacity)
{
    std::string const value(100, 'v');
    std::string const text = "<dir name=\"" + value + "\"/>";
    Xml_node const node(text.data(), text.size());

    String<64> const short_value = node.attribute_value<String<64>>("name", String<64>());
    EXPECT_EQ(std::string(short_value.text()), value.substr(0, 63));
    EXPECT_EQ(short_value.size(), 64u);

    String<128> const long_value = node.attribute_value<String<128>>("name", String<128>());
    EXPECT_EQ(std::string(long_value.text()), value);
    EXPECT_EQ(long_value.size(), 101u);
}

// Builds 200000 nested elements, about 1.4 million characters. Code that recursed once per level
// could exhaust the stack here, so parsing and counting must keep track of depth without
// recursion. The count stays 1, since only direct sub-nodes matter.
TEST(Xml_node, nesting_depth_is_not_limited_by_the_stack)
{
    unsigned const depth = 200000;
    std::string text;
    for (unsigned i = 0; i < depth; i++) text += "<n>";
    for (unsigned i = 0; i < depth; i++) text += "</n>";

    Xml_node const node(text.data(), text.size());
    EXPECT_EQ(node.sub_node_count(), 1);
    EXPECT_EQ(node.sub_node(0).sub_node_count(), 1);
}

TEST(Xml_node, visit_sub_nodes_passes_exceptions_of_the_function_on)
{
    // A type local to this test, so the exception caught can only come from the lambda and not
    // from the node code.
    struct Stop
    {};
    Xml_node const node("<a><b/><c/></a>", ~0UL);
    unsigned calls = 0;
    EXPECT_THROW(node.visit_sub_nodes([&](Xml_node const &) {
        calls++;
        throw Stop();
    }),
                 Stop);
    // The exception leaves at b, so c must not be visited.
    EXPECT_EQ(calls, 1u);
}

TEST(Xml_node, nodes_are_values_that_outlive_the_nodes_they_came_from)
{
    std::string const text = "<vfs><dir name=\"dev\"><capture label=\"screen\"/></dir></vfs>";
    // Both outer nodes are temporaries that are gone after this statement. The result stays usable
    // because it depends on the text buffer alone.
    Xml_node capture       = Xml_node(text.data(), text.size()).sub_node(0).sub_node(0);
    Xml_node const copy    = capture;
    EXPECT_STREQ(copy.attribute_value("label", String<64>()).text(), "screen");

    // Assigning to the original must leave the earlier copy on its own element.
    capture = Xml_node(text.data(), text.size());
    EXPECT_TRUE(capture.type_is("vfs"));
    EXPECT_TRUE(copy.type_is("capture"));
}
