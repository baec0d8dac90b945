// SPDX-License-Identifier: Apache-2.0
#include "platform/escape.h"

#include <gtest/gtest.h>

#include <string>

TEST(Escape, control_characters_and_bytes_outside_utf8_are_shown_escaped)
{
    struct Case
    {
        std::string text, shown;
    } const cases[] = {
        {"plain text, ünïcödé ✓ 𝄞", "plain text, ünïcödé ✓ 𝄞"},
        {"a\nb\rc\td", "a\\nb\\rc\\td"},
        {std::string("\x00\x1b[2J\x7f", 6), "\\x00\\x1b[2J\\x7f"},
        /* C1 as UTF-8: U+0080, U+009B (the 8-bit CSI), U+009F; U+00A0 is no control */
        {"\xc2\x80|\xc2\x9b"
         "31m|\xc2\x9f|\xc2\xa0",
         "\\u0080|\\u009b31m|\\u009f|\xc2\xa0"},
        /* a raw C1 byte and other bytes that are not UTF-8 */
        {"\x9b"
         "31m\x80\xff",
         "\\x9b31m\\x80\\xff"},
        {"\xc0\xaf \xe0\x80\xaf \xed\xa0\x80 \xf4\x90\x80\x80", /* overlong, surrogate, too big */
         "\\xc0\\xaf \\xe0\\x80\\xaf \\xed\\xa0\\x80 \\xf4\\x90\\x80\\x80"},
        {"\xe2\x9c", "\\xe2\\x9c"},      /* cut short at the end */
        {"\xe2\x9c\n", "\\xe2\\x9c\\n"}, /* cut short by a control */
        {"\xc2\x9b\xc2", "\\u009b\\xc2"},
    };
    for (Case const &c : cases) EXPECT_EQ(Tarnic::escaped(c.text), c.shown) << c.shown;
}
