// SPDX-License-Identifier: Apache-2.0
/*
 * No scan reads outside its buffer.
 *
 * Each text is placed at the very end of a readable page that is followed by
 * an inaccessible one, so a read of a single byte too far crashes the test.
 * Every operation is run with the exact limit, and again on a NUL-terminated
 * copy with the largest limit, where no scan may look past the NUL.
 */

#include "xml/xml_node.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

using Tarnic::String;
using Tarnic::Xml_attribute;
using Tarnic::Xml_node;
using Token = Xml_node::Token;

namespace {

/* a readable page followed by a PROT_NONE guard page */
class Guarded_text
{
private:
    unsigned long const _page = (unsigned long)sysconf(_SC_PAGESIZE);
    char *_area               = nullptr;

public:
    Guarded_text()
    {
        void *area =
            mmap(nullptr, 2 * _page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (area == MAP_FAILED) throw std::runtime_error("mmap failed");
        _area = static_cast<char *>(area);
        if (mprotect(_area + _page, _page, PROT_NONE) != 0)
            throw std::runtime_error("mprotect failed");
    }

    ~Guarded_text() { munmap(_area, 2 * _page); }

    Guarded_text(Guarded_text const &)            = delete;
    Guarded_text &operator=(Guarded_text const &) = delete;

    /* copy 'text' so that its last byte is the last readable byte */
    char const *place(std::string const &text)
    {
        if (text.size() > _page) throw std::runtime_error("text exceeds a page");
        char *start = _area + _page - text.size();
        memcpy(start, text.data(), text.size());
        return start;
    }
};

struct Counting_output : Tarnic::Output
{
    unsigned long chars = 0;
    void out_char(char) override { chars++; }
};

/* every node operation, recursing into sub-nodes */
void exercise(Xml_node const &node, unsigned depth)
{
    (void)node.tag_name();
    (void)node.type_is("dir");
    (void)node.type_is("a");
    (void)node.attribute_value("name", String<64>());
    (void)node.attribute_value("label", String<128>());
    (void)node.attribute_value("", String<64>());

    Counting_output out;
    node.print(out);

    for (int i = 0; i <= node.sub_node_count() + 1; i++) {
        try {
            Xml_node const sub = node.sub_node(unsigned(i));
            if (depth) exercise(sub, depth - 1);
        } catch (Xml_node::Nonexistent_sub_node const &) {}
    }
    try {
        (void)node.next().tag_name();
    } catch (Xml_node::Nonexistent_sub_node const &) {}
    node.visit_sub_nodes([&](Xml_node const &sub) {
        if (depth) exercise(sub, depth - 1);
    });
}

/* tokens, tags, comments and attributes at every offset, then the node */
void exercise_text(char const *text, unsigned long limit, unsigned long size)
{
    for (unsigned long offset = 0; offset <= size; offset++) {
        unsigned long const rest = limit == ~0UL ? limit : limit - offset;
        Token const t(text + offset, rest);
        (void)t.kind();
        (void)t.skip_blank().next().kind();
        (void)Xml_node::Tag(t).type();
        (void)Xml_node::Comment(t).valid();
        if (Xml_attribute::starts_at(t)) (void)Xml_attribute(t).value();
    }
    try {
        exercise(Xml_node(text, limit), 4);
    } catch (Xml_attribute::Invalid_syntax const &) {}
}

std::string const config = "<config verbose=\"yes\">\n"
                           "  <!-- the screen as a file -->\n"
                           "  <vfs>\n"
                           "    <dir name=\"dev\">\n"
                           "      <capture label=\"screen\" name=\"fb\"/>\n"
                           "      <null/> <zero/>\n"
                           "    </dir>\n"
                           "    <dir name=\"tmp\"></dir>\n"
                           "  </vfs>\n"
                           "  <libc stdout=\"/dev/log\"/>\n"
                           "</config>";

} /* namespace */

TEST(Guard_page, scans_stay_within_exact_limits)
{
    std::string const texts[] = {
        config,        "\"",         "\"abc",       "<a b=\"",    "<a b=\"1\"",
        "<a b=\"1\"/", "<a><b/></a", "<a><b/></a>", "<!",         "<!-",
        "<!--",        "<!-- x -",   "<!-- x --",   "<!-- x -->", "<a><!-- <b/>",
        "<a>\"<b/>",   "<a/>   ",    "<a/><b",      "<abc",       "</",
        "<",           "",
    };
    Guarded_text guarded;
    for (std::string const &text : texts) {
        SCOPED_TRACE(text);
        exercise_text(guarded.place(text), text.size(), text.size());
    }
}

TEST(Guard_page, every_prefix_of_a_configuration_stays_within_its_limit)
{
    Guarded_text guarded;
    for (unsigned long n = 0; n <= config.size(); n++) {
        SCOPED_TRACE(n);
        exercise_text(guarded.place(config.substr(0, n)), n, n);
    }
}

TEST(Guard_page, nul_terminated_texts_are_not_read_past_their_nul)
{
    std::string const texts[] = {
        config, "\"abc", "<a b=\"1", "<a>\"", "<!-- x", "<!-- x -", "<!", "<a><!-- <b/>", "<a/>",
    };
    Guarded_text guarded;
    for (std::string const &text : texts) {
        SCOPED_TRACE(text);
        std::string const terminated = text + '\0';
        exercise_text(guarded.place(terminated), ~0UL, text.size());
    }
}
