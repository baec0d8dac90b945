#include "platform/xml_generator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Tarnic::Xml_generator;

namespace {

/* the plug-in's compound configuration for `name`, into `capacity` bytes of a 200-byte buffer */
std::string compound(std::string const &name, unsigned long capacity = 200)
{
    std::vector<char> buffer(200, 0);
    Xml_generator xml(buffer.data(), capacity);

    xml.node("compound", [&] {
        xml.node("data", [&] { xml.attribute("name", name.c_str()); });
        xml.node("dir", [&] {
            std::string const dir_name = ("." + name).substr(0, 63);
            xml.attribute("name", dir_name.c_str());
        });
    });
    xml.append('\n');
    xml.append('\0');
    EXPECT_EQ(xml.used(), std::string(buffer.data()).size() + 1);
    return buffer.data();
}

} /* anonymous namespace */

TEST(Xml_generator, writes_the_compound_configuration)
{
    EXPECT_EQ(compound("capture"), "<compound>\n"
                                   "\t<data name=\"capture\"/>\n"
                                   "\t<dir name=\".capture\"/>\n"
                                   "</compound>\n");
    EXPECT_EQ(compound(""), "<compound>\n\t<data name=\"\"/>\n\t<dir name=\".\"/>\n</compound>\n");
}

TEST(Xml_generator, a_name_of_63_characters_fits_with_the_dir_name_cut)
{
    std::string const name(63, 'n');
    std::string const text = compound(name);
    EXPECT_EQ(text, "<compound>\n\t<data name=\"" + name + "\"/>\n\t<dir name=\"." +
                        name.substr(0, 62) + "\"/>\n</compound>\n");
    EXPECT_EQ(text.size() + 1, 183u); /* of the 200 bytes, NUL included */
}

TEST(Xml_generator, every_too_small_buffer_throws_buffer_exceeded)
{
    std::string const name(63, 'n');
    for (unsigned long capacity = 0; capacity < 183; capacity++)
        EXPECT_THROW(compound(name, capacity), Xml_generator::Buffer_exceeded)
            << "capacity " << capacity;
    EXPECT_NO_THROW(compound(name, 183));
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
    xml.attribute("ignored", "outside of any node");

    struct Fn : Xml_generator::Node::_Fn
    {
        Xml_generator &xml;
        explicit Fn(Xml_generator &x) : xml(x) {}
        void call() const override
        {
            Xml_generator::Node *const node = xml.current_node();
            ASSERT_NE(node, nullptr);
            EXPECT_EQ(node->start(), xml.text());
            EXPECT_EQ(node->used(), 4u);               /* "<ab>" */
            EXPECT_EQ(node->attribute_position(), 3u); /* before the ">" */
            EXPECT_EQ(node->capacity(), 64u);
            xml.append("text");
        }
    } const fn{xml};
    Xml_generator::Node(xml, "ab", fn);
    xml.append('\0');

    EXPECT_STREQ(buffer, "<ab>text</ab>");
    EXPECT_EQ(xml.current_node(), nullptr);
}

TEST(Xml_generator, a_throwing_node_function_leaves_no_current_node)
{
    char buffer[16];
    Xml_generator xml(buffer, sizeof(buffer));
    EXPECT_THROW(
        xml.node("outer", [&] { xml.node("inner", [&] { xml.attribute("long", "value"); }); }),
        Xml_generator::Buffer_exceeded);
    EXPECT_EQ(xml.current_node(), nullptr);
    EXPECT_LE(xml.used(), xml.capacity());
}
