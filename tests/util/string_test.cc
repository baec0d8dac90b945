// SPDX-License-Identifier: Apache-2.0
#include "util/string.h"

#include <gtest/gtest.h>

#include <cstring>

#include <string>

using Tarnic::String;

TEST(String, default_constructed_is_empty_with_size_zero)
{
    String<8> s;
    // size() counts the terminator, so 0 tells a string that was never set from an empty one,
    // which has size 1.
    EXPECT_EQ(s.size(), 0u);
    EXPECT_FALSE(s.valid());
    EXPECT_STREQ(s.text(), "");
}

TEST(String, cuts_silently_at_capacity_minus_one)
{
    struct Row
    {
        char const *in;
        char const *out;
        unsigned long size;
    };
    // Seven characters and the terminator fill the capacity of 8, so "abcdefgh" loses its last
    // character and reports the same size as "abcdefg".
    Row const rows[] = {
        {"", "", 1},
        {"abc", "abc", 4},
        {"abcdefg", "abcdefg", 8},
        {"abcdefgh", "abcdefg", 8},
        {"abcdefghijk", "abcdefg", 8},
    };
    for (Row const &row : rows) {
        String<8> s(row.in);
        EXPECT_STREQ(s.text(), row.out) << row.in;
        EXPECT_EQ(s.size(), row.size) << row.in;
    }
}

TEST(String, prints_its_arguments_in_order)
{
    // The largest 64-bit value shows that unsigned arguments are not printed through a signed
    // type.
    String<64> s("a", 12, "/", -7, " ", 18446744073709551615ULL, String<4>("xy"));
    EXPECT_STREQ(s.text(), "a12/-7 18446744073709551615xy");

    // The cut may fall inside a number: five characters fit, "ab" and the first three digits.
    String<6> cut("ab", 1234567);
    EXPECT_STREQ(cut.text(), "ab123");
    EXPECT_EQ(cut.size(), 6u);
}

TEST(String, text_is_empty_unless_size_names_the_terminator)
{
    String<4> s("abc");
    /* corrupt the size word: the text must not be trusted any more */
    auto *raw = reinterpret_cast<unsigned char *>(&s);
    // The size word lies behind 4 bytes of text and 4 of padding. The writes to raw + 8 below
    // depend on this layout.
    static_assert(sizeof(String<4>) == 4 + 4 /* padding */ + 8);
    unsigned long bad = 2; /* byte 1 is 'b', not the terminator */
    memcpy(raw + 8, &bad, 8);
    EXPECT_STREQ(s.text(), "");
    // A size of 5 would put the terminator at byte 4, one past the text.
    bad = 5; /* beyond the capacity */
    memcpy(raw + 8, &bad, 8);
    EXPECT_STREQ(s.text(), "");
}

TEST(String, strlen_counts_to_the_first_nul_and_accepts_null)
{
    EXPECT_EQ(Tarnic::strlen(nullptr), 0u);
    EXPECT_EQ(Tarnic::strlen(""), 0u);
    // The literal goes on behind the embedded null, but the count must not.
    EXPECT_EQ(Tarnic::strlen("ab\0cd"), 2u);
}
