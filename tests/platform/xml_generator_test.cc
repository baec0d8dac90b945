// SPDX-License-Identifier: Apache-2.0
#include "platform/xml_generator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Tarnic::Xml_generator;

namespace {

/* a node with two sub-nodes, the first with an attribute of `value`, into `capacity` bytes */
std::string two_nodes(std::string const &value, unsigned long capacity = 200)
{
    // The memory stays 200 bytes whatever `capacity` says, so only the generator's own limit is
    // under test; `capacity` must not exceed 200.
    std::vector<char> buffer(200, 0);
    Xml_generator xml(buffer.data(), capacity);

    xml.node("outer", [&] {
        xml.node("first", [&] { xml.attribute("name", value.c_str()); });
        xml.node("second", [&] {});
    });
    // The generator is expected to end neither the line nor the string by itself, so both bytes
    // are appended here and both take up capacity.
    xml.append('\n');
    xml.append('\0');
    // used() counts the terminating zero while the string stops in front of it, hence the 1 added.
    EXPECT_EQ(xml.used(), std::string(buffer.data()).size() + 1);
    return buffer.data();
}

} /* anonymous namespace */

/* the plug-in's own compound configuration is tested with the plug-in */
TEST(Xml_generator, writes_sub_nodes_on_lines_of_their_own)
{
    EXPECT_EQ(two_nodes("v"), "<outer>\n"
                              "\t<first name=\"v\"/>\n"
                              "\t<second/>\n"
                              "</outer>\n");
}

TEST(Xml_generator, every_too_small_buffer_throws_buffer_exceeded)
{
    // With 63 characters the four lines take 8 + 81 + 11 + 9 = 109 bytes, so `needed` is 110 with
    // the terminator.
    std::string const value(63, 'n');
    unsigned long const needed = two_nodes(value).size() + 1;
    // Every limit from 0 to 109 has to throw, wherever in the text it falls; at 109 only the final
    // zero byte is left without room.
    for (unsigned long capacity = 0; capacity < needed; capacity++)
        EXPECT_THROW(two_nodes(value, capacity), Xml_generator::Buffer_exceeded)
            << "capacity " << capacity;
    EXPECT_NO_THROW(two_nodes(value, needed));
}

TEST(Xml_generator, attributes_keep_their_order_and_move_content_behind_them)
{
    char buffer[256];
    Xml_generator xml(buffer, sizeof(buffer));
    xml.node("a", [&] {
        xml.attribute("x", "1");
        xml.node("b", [&] {
            xml.node("c", [&] { xml.attribute("deep", true); });
            xml.attribute("n", -42);
        });
        // By now <b> is already written, so the bytes behind the start tag have to move to make
        // room. The number is the largest 64-bit value, which must not come out as -1.
        xml.attribute("y", 18446744073709551615ULL); /* after the sub-node */
        xml.attribute("q", "un\"escaped<");
    });
    xml.append('\0');
    EXPECT_STREQ(buffer, "<a x=\"1\" y=\"18446744073709551615\" q=\"un\"escaped<\">\n"
                         "\t<b n=\"-42\">\n"
                         "\t\t<c deep=\"true\"/>\n"
                         "\t</b>\n"
                         "</a>");
}

TEST(Xml_generator, node_writer_names_the_current_node_and_content_ends_empty_tags)
{
    char buffer[64];
    Xml_generator xml(buffer, sizeof(buffer));
    EXPECT_EQ(xml.current_node(), nullptr);
    // Without a current node nothing may be written: the text expected below starts directly with
    // "<ab>".
    xml.attribute("ignored", "outside of any node");

    // Implementing the callback interface by hand, in place of a lambda, lets the test construct a
    // Node directly.
    struct Fn : Xml_generator::Node::_Fn
    {
        Xml_generator &xml;
        explicit Fn(Xml_generator &x) : xml(x) {}
        void call() const override
        {
            Xml_generator::Node *const node = xml.current_node();
            ASSERT_NE(node, nullptr);
            EXPECT_EQ(node->start(), xml.text());
            // The complete start tag is already in the buffer when the function runs. Attributes
            // would go in at offset 3, while appended text goes behind offset 4.
            EXPECT_EQ(node->used(), 4u);               /* "<ab>" */
            EXPECT_EQ(node->attribute_position(), 3u); /* before the ">" */
            EXPECT_EQ(node->capacity(), 64u);
            xml.append("text");
        }
    } const fn{xml};
    // The temporary does all its work within this statement: it writes the start tag, runs `fn`
    // and closes the node. `fn` needs to live only that long.
    Xml_generator::Node(xml, "ab", fn);
    xml.append('\0');

    EXPECT_STREQ(buffer, "<ab>text</ab>");
    EXPECT_EQ(xml.current_node(), nullptr);
}

TEST(Xml_generator, a_throwing_node_function_leaves_no_current_node)
{
    // The finished text would need far more than 16 bytes, so the exception has to unwind through
    // both nested nodes, and each must give up its place as the current node.
    char buffer[16];
    Xml_generator xml(buffer, sizeof(buffer));
    EXPECT_THROW(
        xml.node("outer", [&] { xml.node("inner", [&] { xml.attribute("long", "value"); }); }),
        Xml_generator::Buffer_exceeded);
    EXPECT_EQ(xml.current_node(), nullptr);
    // A failed write must not leave the fill count beyond the limit.
    EXPECT_LE(xml.used(), xml.capacity());
}
