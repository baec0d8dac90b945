// SPDX-License-Identifier: Apache-2.0
/*
 * Path normalisation: construction, ".." resolution and the size limits.
 */

#include "util/path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Tarnic::Path_base;
using Tarnic::Path_buffer;

TEST(Path_buffer, stores_the_normalised_path)
{
    struct Row
    {
        char const *in;
        char const *stored;
    };
    // A missing leading slash is added and a trailing one is kept. A final "." leaves the slash
    // before it, as in "/a/." to "/a/", while a final ".." takes it away with the name, as in
    // "a/b/.." to "/a". Going above the root stays at "/".
    Row const rows[] = {
        {"/", "/"},
        {"", "/"},
        {"a", "/a"},
        {"./a", "/a"},
        {"a/b/..", "/a"},
        {"/a/", "/a/"},
        {"//a//b", "/a/b"},
        {"///", "/"},
        {"/a/././b", "/a/b"},
        {"/./a", "/a"},
        {"/a/.", "/a/"},
        {"/a/b/.", "/a/b/"},
        {"/a/./.", "/a/"},
        {"/.", "/"},
        {"/./.", "/"},
        {"/a/..", "/"},
        {"/x///..", "/"},
        {"/a/../b", "/b"},
        {"/a/./../b", "/b"},
        {"/../a", "/a"},
        {"/a/b/../../..", "/"},
        {"/a/..b", "/a/..b"},
        {"/.hidden", "/.hidden"},
        {"/a/.b", "/a/.b"},
        /* a name that ends in dots is a name of its own */
        {"/a.", "/a."},
        {"/a..", "/a.."},
        {"/a/...", "/a/..."},
        {"/a/b./", "/a/b./"},
    };
    for (Row const &row : rows) {
        Path_buffer<512> const path(row.in);
        EXPECT_STREQ(path.string(), row.stored) << '"' << row.in << '"';
        EXPECT_TRUE(path.equals(row.stored)) << '"' << row.in << '"';
    }
}

TEST(Path_buffer, refuses_a_null_path)
{
    EXPECT_THROW(Path_buffer<512>(nullptr), Path_base::Path_invalid);
    // EXPECT_THROW also accepts derived types, so this line shows that a handler for the general
    // Tarnic::Exception catches the specific one too.
    EXPECT_THROW(Path_buffer<512>(nullptr), Tarnic::Exception);
}

TEST(Path_buffer, refuses_paths_that_do_not_fit_rather_than_cutting_them)
{
    struct Row
    {
        char const *what;
        std::string in;
        bool fits;
    };
    // The capacity of 512 includes the terminator, so an absolute path may have 511 characters. A
    // relative one may have 509, which is two fewer and not just one for the added slash. The last
    // row is 1 + 508 + 5 = 514 characters long and is refused, although its normalised form would
    // have only 509.
    Row const rows[] = {
        {"relative, 509 characters", std::string(509, 'r'), true},
        {"relative, 510 characters", std::string(510, 'r'), false},
        {"relative, 600 characters", std::string(600, 'r'), false},
        {"absolute, 511 characters", "/" + std::string(510, 'a'), true},
        {"absolute, 512 characters", "/" + std::string(511, 'a'), false},
        {"absolute, 600 characters", "/" + std::string(599, 'a'), false},
        /* the size is checked before normalisation: ".." behind the end is not lost */
        {"absolute, shrinks to fit", "/" + std::string(508, 'a') + "/b/..", false},
    };
    for (Row const &row : rows) {
        if (!row.fits) {
            EXPECT_THROW(Path_buffer<512>{row.in.c_str()}, Path_base::Path_too_long) << row.what;
            EXPECT_THROW(Path_buffer<512>{row.in.c_str()}, Tarnic::Exception) << row.what;
            continue;
        }
        Path_buffer<512> const path(row.in.c_str());
        // The rows that fit hold nothing to normalise, so the stored text differs from the input
        // by the leading slash at most.
        std::string const expected = row.in[0] == '/' ? row.in : "/" + row.in;
        EXPECT_EQ(path.string(), expected) << row.what;
    }
}

TEST(Path_buffer, normalises_within_the_smallest_buffers)
{
    // The empty path is stored as "/" and its terminator, which just fills two bytes.
    EXPECT_STREQ(Path_buffer<2>("").string(), "/");
    EXPECT_STREQ(Path_buffer<2>("/").string(), "/");
    EXPECT_THROW(Path_buffer<2>("a"), Path_base::Path_too_long);
    // Three characters and the terminator fill the four bytes exactly before ".." is resolved.
    EXPECT_STREQ(Path_buffer<4>("/..").string(), "/");
    EXPECT_STREQ(Path_buffer<4>("a").string(), "/a");
    // The limit for relative paths is three below the capacity here too: one character fits into
    // 4, two do not.
    EXPECT_THROW(Path_buffer<4>("ab"), Path_base::Path_too_long);
}

TEST(Path_buffer, copies_own_their_text)
{
    /* a copy keeps its text when the original changes, and so does the original */
    Path_buffer<16> original("/a/b");
    Path_buffer<16> copy(original);
    Path_buffer<16> assigned("/c");
    assigned = original;

    // A copy that had merely taken over a pointer into the original's buffer would now read "/x".
    original = Path_buffer<16>("/x");
    EXPECT_STREQ(copy.string(), "/a/b");
    EXPECT_STREQ(assigned.string(), "/a/b");

    // The same check the other way round: writing to the copy must not reach the original.
    copy = Path_buffer<16>("/y");
    EXPECT_STREQ(original.string(), "/x");
    EXPECT_EQ(assigned.capacity(), 16u);
}

TEST(Path_base, strip_double_dot_dirs_resolves_parent_components)
{
    struct Row
    {
        char const *in;
        char const *out;
    };
    // The function works on the raw text and resolves nothing but "..". A "." or an empty
    // component counts as a name that ".." can remove: "/cd/./.." gives "/cd" and "/a//.." gives
    // "/a". The constructor turns "/a/./../b" into "/b", so it has to drop such components before
    // it resolves "..". Relative text stays relative and may become empty.
    Row const rows[] = {
        {"/a/b/../c", "/a/c"},
        {"/a/b/../..", "/"},
        {"/a/b/../../..", "/"},
        {"/a/../../b", "/b"},
        {"/x/y/../../z", "/z"},
        {"/a/b/c/../../d", "/a/d"},
        {"/a/..b", "/a/..b"},
        {"/a/.../b", "/a/.../b"},
        {"/.", "/."},
        {"/a/.", "/a/."},
        {"/..", "/"},
        {"/../a", "/a"},
        {"//..", "/"},
        {"/a//..", "/a"},
        {"/cd/./..", "/cd"},
        {"/", "/"},
        {"", ""},
        {"a/..", ""},
        {"a/../b", "b"},
        {"x/../../y", "y"},
        {"..", ""},
        {"../", ""},
        {"../..", ""},
        {"../a", "a"},
        {"..x", "..x"},
        {".", "."},
        {"./a", "./a"},
        {"a/b", "a/b"},
    };
    for (Row const &row : rows) {
        /* a buffer of exactly the text's size: the text never grows */
        std::string text = row.in;
        std::vector<char> buffer(text.begin(), text.end());
        // For the empty row the terminator is the entire buffer, so there is no room for even a
        // single added slash.
        buffer.push_back(0);
        Path_base::strip_double_dot_dirs(buffer.data());
        EXPECT_STREQ(buffer.data(), row.out) << '"' << row.in << '"';
    }
}
