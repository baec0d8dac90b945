// SPDX-License-Identifier: Apache-2.0
/*
 * The texts that name a view.
 */
#include "capture/view/view.h"

#include <gtest/gtest.h>

using namespace Capture::Service;

TEST(View, texts)
{
    using Kind = View_spec::Kind;
    // No view means that the text must be refused. Region corners are taken up to INT32_MAX either
    // way and sizes from 1 to INT32_MAX, so 2147483648 is refused and not wrapped. Crop corners
    // run from 0 to 32767. The whole text has to match: a leading plus sign, a blank or anything
    // after the last number refuses it.
    struct Row
    {
        char const *text;
        std::optional<View_spec> view;
    } const rows[] = {
        {"fit", View_spec{Kind::FIT, 0, 0}},
        {"region:0,0,1280x1024", View_spec{Kind::REGION, 0, 0, 1280, 1024}},
        {"region:-5,-7,1x1", View_spec{Kind::REGION, -5, -7, 1, 1}},
        {"region:2147483647,-2147483647,2147483647x2147483647",
         View_spec{Kind::REGION, INT32_MAX, -INT32_MAX, INT32_MAX, INT32_MAX}},
        {"region:0,0,2147483648x1", std::nullopt},
        {"region:2147483648,0,1x1", std::nullopt},
        {"region:0,0,0x10", std::nullopt},
        {"region:0,0,10x0", std::nullopt},
        {"region:0,0,-1x10", std::nullopt},
        {"region:0,0,10x10 ", std::nullopt},
        {"region:0,0,10x10x", std::nullopt},
        {"region:0,0,10x10,", std::nullopt},
        {"region:0,0 10x10", std::nullopt},
        {"region:0,0,10", std::nullopt},
        {"region:+1,0,10x10", std::nullopt},
        {"region:--1,0,10x10", std::nullopt},
        {"region:", std::nullopt},
        {"crop:0,0", View_spec{Kind::CROP, 0, 0}},
        {"crop:1280,0", View_spec{Kind::CROP, 1280, 0}},
        {"crop:32767,32767", View_spec{Kind::CROP, 32767, 32767}},
        {"crop:32768,0", std::nullopt},
        {"crop:-1,0", std::nullopt},
        {"crop:1e9,0", std::nullopt},
        {"crop:0", std::nullopt},
        {"crop:0,", std::nullopt},
        {"crop:,0", std::nullopt},
        {"crop:0,0,0", std::nullopt},
        {"crop: 1,2", std::nullopt},
        {"crop", std::nullopt},
        {"fit:1", std::nullopt},
        {"Fit", std::nullopt},
        {"", std::nullopt},
    };
    for (Row const &row : rows) {
        EXPECT_EQ(parse_view(row.text), row.view) << "text: '" << row.text << "'";
        // Every accepted text in this table is also the form view_text writes, so parsing and
        // writing must undo each other.
        if (row.view) {
            EXPECT_EQ(view_text(*row.view), row.text);
        }
    }
}

/* grim's and slurp's geometry names the same region as the region: form */
TEST(View, grim_geometry_is_a_region)
{
    using Kind = View_spec::Kind;
    // Exactly one blank separates corner and size, and a trailing newline is refused, so a caller
    // that reads this from a command's output has to strip it first. There is no check of the way
    // back, since view_text names a region in the region: form.
    struct Row
    {
        char const *text;
        std::optional<View_spec> view;
    } const rows[] = {
        {"10,20 300x200", View_spec{Kind::REGION, 10, 20, 300, 200}},
        {"-10,-20 1x2", View_spec{Kind::REGION, -10, -20, 1, 2}},
        {"10,20 300x200 ", std::nullopt},
        {"10,20  300x200", std::nullopt},
        {" 10,20 300x200", std::nullopt},
        {"10 20 300x200", std::nullopt},
        {"10,20 0x200", std::nullopt},
        {"10,20 300x200\n", std::nullopt},
        {"crop:1 2", std::nullopt},
    };
    for (Row const &row : rows)
        EXPECT_EQ(parse_view(row.text), row.view) << "text: '" << row.text << "'";
}

/* a region wholly outside the screen shows nothing of it; any other view shows some */
TEST(View, a_region_outside_the_screen_misses_it)
{
    using Kind = View_spec::Kind;
    // Edges are exclusive: 1919,1079 is the last pixel of the 1920x1080 screen and 1920 is past
    // it. A region from -5 with width 5 ends at 0 and misses, while 6 wide and high it holds the
    // pixel 0,0. With the top at 1 - INT32_MAX and the height INT32_MAX the bottom is at 1, so row
    // 0 is still covered. The crop at 5000,5000 is no miss, because the capture's position can
    // move it back.
    struct Row
    {
        View_spec view;
        bool misses;
    } const rows[] = {
        {{Kind::REGION, 0, 0, 1, 1}, false},
        {{Kind::REGION, 1919, 1079, 5, 5}, false},
        {{Kind::REGION, 1920, 0, 5, 5}, true},
        {{Kind::REGION, 0, 1080, 5, 5}, true},
        {{Kind::REGION, -5, 0, 5, 5}, true},
        {{Kind::REGION, -5, -5, 6, 6}, false},
        {{Kind::REGION, 0, 1 - INT32_MAX, 10, INT32_MAX}, false},
        {{Kind::CROP, 5000, 5000}, false},
        {{Kind::FIT}, false},
    };
    for (Row const &row : rows)
        EXPECT_EQ(view_misses(row.view, 1920, 1080), row.misses) << view_text(row.view);
}
