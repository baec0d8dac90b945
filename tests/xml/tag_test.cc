// SPDX-License-Identifier: Apache-2.0
/*
 * Attributes, tags and comments recognised at a token.
 */

#include "xml/xml_node.h"

#include <gtest/gtest.h>

#include <string>

using Tarnic::Xml_attribute;
using Tarnic::Xml_node;
using Token   = Xml_node::Token;
using Tag     = Xml_node::Tag;
using Comment = Xml_node::Comment;

namespace {

// An invalid token gives "" without its first() being used, which may be null. A comparison with
// "" therefore cannot tell a default token from one at the end of the text; where that matters,
// the tests compare first() itself.
std::string text_of(Token t) { return t.valid() ? std::string(t.first(), t.length()) : ""; }

// The token points into 'text' and copies nothing, so the string has to outlive the token and
// whatever is built from it. Callers keep the string in a named variable, as a temporary would
// leave dangling pointers. With size() as the limit, a NUL within the string lies inside the
// limit.
Token token_of(std::string const &text) { return Token(text.data(), text.size()); }

} /* namespace */

TEST(Xml_attribute, reads_name_equals_and_quoted_value)
{
    struct Row
    {
        char const *text;
        char const *name;  /* null: Invalid_syntax */
        char const *value; /* quotes included */
        char const *after; /* text of the token after the attribute */
    };
    // Blanks may stand before the name and around '=', yet none is needed before the next
    // attribute: right after name="" comes the token b. Among the refused rows, 1a fails because
    // an identifier cannot start with a digit, and a single quote does not open a value.
    Row const rows[] = {
        {"name = \"x\"", "name", "\"x\"", ""},
        {"name=\"x\"/>", "name", "\"x\"", "/"},
        {" \n\tname=\"\"b=\"2\"", "name", "\"\"", "b"},
        {"a-b.c:d_1=\"v w\"", "a-b.c:d_1", "\"v w\"", ""},
        {"name=\"x", nullptr, nullptr, nullptr},
        {"name=x", nullptr, nullptr, nullptr},
        {"=\"x\"", nullptr, nullptr, nullptr},
        {"1a=\"x\"", nullptr, nullptr, nullptr},
        {"name 'x'", nullptr, nullptr, nullptr},
        {"name='x'", nullptr, nullptr, nullptr},
        {"name", nullptr, nullptr, nullptr},
        {"", nullptr, nullptr, nullptr},
    };
    for (Row const &row : rows) {
        std::string const text = row.text;
        Token const t          = token_of(text);

        // The check has to agree with the constructor: true for a row that can be constructed,
        // false for one that throws.
        EXPECT_EQ(Xml_attribute::starts_at(t), row.name != nullptr) << row.text;
        if (!row.name) {
            EXPECT_THROW(Xml_attribute{t}, Xml_attribute::Invalid_syntax) << row.text;
            continue;
        }
        Xml_attribute const attribute(t);
        EXPECT_EQ(text_of(attribute.name()), row.name) << row.text;
        EXPECT_EQ(text_of(attribute.value()), row.value) << row.text;
        EXPECT_EQ(text_of(attribute.after()), row.after) << row.text;
        EXPECT_TRUE(attribute.has_name(row.name)) << row.text;
    }
}

TEST(Xml_attribute, invalid_syntax_is_a_framework_exception)
{
    // A name without '=' is enough to make the constructor throw. EXPECT_THROW also accepts a
    // derived type, so this holds as long as a handler for Tarnic::Exception catches
    // Invalid_syntax.
    std::string const text = "x";
    EXPECT_THROW(Xml_attribute{token_of(text)}, Tarnic::Exception);
}

TEST(Xml_attribute, has_name_compares_exactly)
{
    std::string const text = "name=\"x\"";
    Xml_attribute const attribute(token_of(text));
    EXPECT_TRUE(attribute.has_name("name"));
    // The name in the text is followed by '=' and not by a NUL, so the comparison has to respect
    // both lengths: "nam" is a prefix of the name, and the name is a prefix of "names".
    EXPECT_FALSE(attribute.has_name("nam"));
    EXPECT_FALSE(attribute.has_name("names"));
    EXPECT_FALSE(attribute.has_name("Name"));
    EXPECT_FALSE(attribute.has_name(""));
    EXPECT_FALSE(attribute.has_name(nullptr));
}

TEST(Tag, recognises_start_end_and_empty_element_tags)
{
    struct Row
    {
        char const *text;
        Tag::Type type;
        char const *name; /* text of the name token */
    };
    // A '>' inside a quoted value does not end the tag, '/' and '>' must touch, an end tag takes
    // no attributes, and '\r' does not count as a blank. An invalid tag still reports the name it
    // had reached: "<a b>" gives a.
    Row const rows[] = {
        {"<a>", Tag::START_TAG, "a"},
        {"<a b=\"1\" c = \"2\">", Tag::START_TAG, "a"},
        {"<a b=\"1\"c=\"2\">", Tag::START_TAG, "a"},
        {"<a b=\">\">", Tag::START_TAG, "a"},
        {"<a b=\"1\"/>", Tag::EMPTY_ELEMENT_TAG, "a"},
        {"<a />", Tag::EMPTY_ELEMENT_TAG, "a"},
        {"<a\n b=\"1\"\n/>", Tag::EMPTY_ELEMENT_TAG, "a"},
        {"<net-if.x:y/>", Tag::EMPTY_ELEMENT_TAG, "net-if.x:y"},
        {"</a>", Tag::END_TAG, "a"},
        {"</a >", Tag::END_TAG, "a"},
        {"< a>", Tag::INVALID_TAG, ""},
        {"</ a>", Tag::INVALID_TAG, " "},
        {"<a/ >", Tag::INVALID_TAG, "a"},
        {"</a/>", Tag::INVALID_TAG, "a"},
        {"</a b=\"1\">", Tag::INVALID_TAG, "a"},
        {"<a b='1'>", Tag::INVALID_TAG, "a"},
        {"<a b>", Tag::INVALID_TAG, "a"},
        {"<a b=\"1\"", Tag::INVALID_TAG, "a"},
        {"<a\r\n b=\"1\"/>", Tag::INVALID_TAG, "a"},
        {"<1a>", Tag::INVALID_TAG, ""},
        {"<a", Tag::INVALID_TAG, "a"},
        {"<a/", Tag::INVALID_TAG, "a"},
        {"<a ", Tag::INVALID_TAG, "a"},
        {"a>", Tag::INVALID_TAG, ""},
        {"<", Tag::INVALID_TAG, ""},
        {"", Tag::INVALID_TAG, ""},
        {"<?xml version=\"1.0\"?>", Tag::INVALID_TAG, ""},
    };
    for (Row const &row : rows) {
        std::string const text = row.text;
        Tag const tag(token_of(text));
        EXPECT_EQ(tag.type(), row.type) << row.text;
        EXPECT_EQ(text_of(tag.name()), row.name) << row.text;
        // The start token is kept for invalid tags too, even for the empty text.
        EXPECT_EQ(tag.begin().first(), text.data()) << row.text;
    }
}

TEST(Tag, name_is_the_empty_token_until_a_name_position_is_reached)
{
    /* "< a>" stops right after '<'; "</ a>" keeps the blank found where the name belongs */
    std::string const blank_after_open = "< a>";
    // text_of() would give "" for other invalid tokens as well; a null first() together with the
    // largest limit identifies the default token.
    EXPECT_EQ(Tag(token_of(blank_after_open)).name().first(), nullptr);
    EXPECT_EQ(Tag(token_of(blank_after_open)).name().limit(), ~0UL);

    std::string const blank_after_slash = "</ a>";
    EXPECT_EQ(Tag(token_of(blank_after_slash)).name().first(), blank_after_slash.data() + 2);

    Tag const invalid;
    EXPECT_EQ(invalid.type(), Tag::INVALID_TAG);
    EXPECT_EQ(invalid.begin().first(), nullptr);
    EXPECT_EQ(invalid.name().first(), nullptr);
}

TEST(Comment, is_ended_by_the_first_closing_sequence)
{
    struct Row
    {
        // Two rows contain a NUL and need an explicit length, which a plain character pointer
        // could not carry.
        std::string text;
        long following; /* offset of the following token, -1: no comment */
    };
    // The offset is that of the second '-' of the closing sequence: in "<!-- x -->" the sequence
    // starts at 7, so the row says 8. Dashes of the opening do not count towards the end, hence
    // "<!--->" is no comment. An unpaired quote is accepted after a blank, but not directly after
    // the opening.
    Row const rows[] = {
        {"<!-- x -->", 8},
        {"<!---->", 5},
        {"<!-- x --> <a/>", 8},
        {"<!-- <b/> -- --> -->", 14},
        {"<!-- \"x -->", 9},
        {"<!--x-->", 6},
        {"<!-->", -1},
        {"<!--->", -1},
        {"<!--", -1},
        {"<!-- x", -1},
        {"<!-- x --", -1},
        {"<!--\"x -->", -1},
        {"<!- x -->", -1},
        {"<!-x-->", -1},
        {" <!-- x -->", -1},
        {"", -1},
        /* a NUL ends the text, inside a comment too */
        {std::string("<!-- \0 -->", 10), -1},
        {std::string("<!--\0-->", 8), -1},
    };
    for (Row const &row : rows) {
        Comment const comment(token_of(row.text));
        EXPECT_EQ(comment.valid(), row.following >= 0) << row.text;
        if (row.following < 0) {
            EXPECT_EQ(comment.following().first(), nullptr) << row.text;
            continue;
        }
        EXPECT_EQ(comment.following().first(), row.text.data() + row.following) << row.text;
        EXPECT_TRUE(comment.following().is_char('-')) << row.text;
        // The limit shrinks by the distance covered: 10 - 8 leaves 2 for "->" in the first row.
        // Rows with -1 have already left through 'continue', so the subtraction cannot wrap.
        EXPECT_EQ(comment.following().limit(), row.text.size() - row.following) << row.text;
    }
}

TEST(Comment, limit_hides_the_end)
{
    std::string const text = "<!-- x -->";
    // The closing sequence is in memory throughout, so a scan that ignored its limit would find it
    // and fail here. Even limit 9 ends one byte short, at "<!-- x --".
    for (unsigned long limit = 0; limit < text.size(); limit++)
        EXPECT_FALSE(Comment(Token(text.data(), limit)).valid()) << "limit " << limit;
    EXPECT_TRUE(Comment(Token(text.data(), text.size())).valid());
}
