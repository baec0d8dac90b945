// SPDX-License-Identifier: Apache-2.0
/*
 * Tokenizer: kinds, lengths, limits and the NUL rule.
 */

#include "xml/xml_attribute.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Token = Tarnic::Xml_attribute::Token;

namespace {

char const *kind_name(Token::Kind kind)
{
    // Without a default label, a compiler that warns about unhandled enumerators can point out a
    // new kind; until it is added here, its tokens show up as "?".
    switch (kind) {
    case Token::END_OF_TEXT:
        return "END";
    case Token::IDENTIFIER:
        return "ID";
    case Token::DIGITS:
        return "DIG";
    case Token::BLANK:
        return "BLANK";
    case Token::QUOTED_STRING:
        return "QUOTED";
    case Token::CHARACTER:
        return "CHAR";
    }
    return "?";
}

/* the tokens of a text as "KIND:text" words, up to the first token that is not valid */
std::string scan(char const *text, unsigned long limit)
{
    std::string result;
    // A token of length 0 stays in place under next(), so valid() is what ends this loop. An
    // unclosed quote thus ends the scan silently: x"abc yields just "ID:x".
    for (Token t(text, limit); t.valid(); t = t.next()) {
        // The separator comes on top of the token's own text, so one blank before an identifier z
        // reads "BLANK:  ID:z", with two spaces.
        if (!result.empty()) result += ' ';
        result += kind_name(t.kind());
        result += ':';
        // The length is passed explicitly because a token's text is not followed by a NUL but by
        // the rest of the input.
        result += std::string(t.first(), t.length());
    }
    return result;
}

} /* namespace */

TEST(Token, no_text_gives_an_end_of_text_token_of_length_zero)
{
    struct Row
    {
        char const *what;
        char const *text;
        unsigned long limit;
    };
    // A null text must not be read whatever its limit says, and a NUL counts even when the limit
    // reaches beyond it.
    Row const rows[] = {
        {"null text", nullptr, 10},
        {"null text, largest limit", nullptr, ~0UL},
        {"limit 0", "abc", 0},
        {"starts with NUL", "\0abc", 4},
    };
    for (Row const &row : rows) {
        Token const t(row.text, row.limit);
        EXPECT_EQ(t.length(), 0u) << row.what;
        EXPECT_EQ(t.kind(), Token::END_OF_TEXT) << row.what;
        EXPECT_FALSE(t.valid()) << row.what;
    }

    Token const empty;
    EXPECT_EQ(empty.first(), nullptr);
    EXPECT_EQ(empty.limit(), ~0UL);
    EXPECT_EQ(empty.length(), 0u);
    EXPECT_EQ(empty.kind(), Token::END_OF_TEXT);
}

TEST(Token, splits_text_into_kinds)
{
    struct Row
    {
        char const *text;
        char const *tokens;
    };
    // Digits, '-' and '.' continue an identifier but cannot start one, while '_' and ':' can do
    // both: "-x" splits in two, ":b" is one token and prints as "ID::b". '\r' is no blank, so it
    // breaks a run of blanks into three tokens.
    Row const rows[] = {
        {"net-if.eth:port_2 z", "ID:net-if.eth:port_2 BLANK:  ID:z"},
        {"9abc", "DIG:9 ID:abc"},
        {"0815x", "DIG:0815 ID:x"},
        {"-x", "CHAR:- ID:x"},
        {".x", "CHAR:. ID:x"},
        {"_a :b", "ID:_a BLANK:  ID::b"},
        {" \t\n\t a", "BLANK: \t\n\t  ID:a"},
        {" \r\n ", "BLANK:  CHAR:\r BLANK:\n "},
        {"<a b=\"1\">", "CHAR:< ID:a BLANK:  ID:b CHAR:= QUOTED:\"1\" CHAR:>"},
        {"\"\"x", "QUOTED:\"\" ID:x"},
        {"\"a>b\" c", "QUOTED:\"a>b\" BLANK:  ID:c"},
        /* no escapes: the backslash is ordinary, the lone last quote is no token */
        {"\"a\\\"b\"", "QUOTED:\"a\\\" ID:b"},
        {"\"", ""},
        {"x\"abc", "ID:x"},
        /* the two UTF-8 bytes of a non-ASCII letter are one-byte characters */
        {"\xc3\xa4x", "CHAR:\xc3 CHAR:\xa4 ID:x"},
        {"&amp;", "CHAR:& ID:amp CHAR:;"},
    };
    for (Row const &row : rows)
        EXPECT_EQ(scan(row.text, std::string(row.text).size()), row.tokens) << row.text;
}

TEST(Token, limit_cuts_runs_and_hides_closing_quotes)
{
    struct Row
    {
        char const *text;
        unsigned long limit;
        char const *tokens;
    };
    // A run is simply cut at the limit, but a quoted string needs its closing quote inside it: the
    // five bytes of "abc" with quotes give no token at limit 4 and a whole one at limit 5.
    Row const rows[] = {
        {"abcdef", 3, "ID:abc"}, {"12345", 2, "DIG:12"},           {"     x", 2, "BLANK:  "},
        {"\"abc\"", 4, ""},      {"\"abc\"", 5, "QUOTED:\"abc\""}, {"\"\"", 1, ""},
        {"ab<", 2, "ID:ab"},
    };
    for (Row const &row : rows)
        EXPECT_EQ(scan(row.text, row.limit), row.tokens) << row.text << " limit " << row.limit;
}

TEST(Token, nul_ends_the_text)
{
    struct Row
    {
        char const *what;
        std::string text;
        char const *tokens;
    };
    // The lengths are spelled out because construction from a plain literal would stop at the
    // first NUL.
    Row const rows[] = {
        {"identifier", std::string("ab\0cd", 5), "ID:ab"},
        {"blank", std::string("  \0 ", 4), "BLANK:  "},
        {"inside quotes", std::string("\"a\0b\"", 5), ""},
        /* a NUL right before the closing quote ends the text as well */
        {"before the closing quote", std::string("\"a\0\"", 4), ""},
    };
    for (Row const &row : rows) {
        EXPECT_EQ(scan(row.text.data(), row.text.size()), row.tokens) << row.what;
        // With the largest limit, the NUL is the one thing that stops the scan, so the result has
        // to match the run with the exact size.
        EXPECT_EQ(scan(row.text.data(), ~0UL), row.tokens) << row.what << ", largest limit";
    }
}

TEST(Token, next_skip_blank_and_is_char)
{
    char const text[] = "  <x";
    Token const blank(text, 4);
    // The blank token covers both spaces, so skipping it lands on '<' at offset 2.
    EXPECT_EQ(blank.skip_blank().first(), text + 2);
    EXPECT_TRUE(blank.skip_blank().is_char('<'));
    EXPECT_FALSE(blank.is_char(' ') && blank.is_char('<'));

    Token const lt(text + 2, 2);
    EXPECT_EQ(lt.skip_blank().first(), lt.first()) << "not blank: stays";
    // One byte of the two is consumed by '<', which leaves 1 for the x.
    EXPECT_EQ(lt.next().limit(), 1u);

    /* a token of length 0 stays in place and is never a character */
    Token const end(text + 4, 0);
    EXPECT_EQ(end.next().first(), end.first());
    EXPECT_EQ(end.next().limit(), 0u);
    // The text does begin with a quote, but unclosed it forms an end-of-text token, not a
    // character.
    EXPECT_FALSE(Token("\"x", 2).is_char('"'));
    EXPECT_EQ(Token().next().first(), nullptr);
}
