// SPDX-License-Identifier: Apache-2.0
/*
 * The texts that name a view.
 */
#include "capture/sources/view.h"

#include <gtest/gtest.h>

using namespace Capture::Service;

TEST(View, texts)
{
    using Kind = View_spec::Kind;
    struct Row
    {
        char const *text;
        // No value means that the text is refused. Each number may run from 0 to 32767, in plain
        // digits, and the whole text must match: a sign, a space, an exponent, a missing number or
        // anything left over is an error, and so is a capital letter.
        std::optional<View_spec> view;
    } const rows[] = {
        {"fit", View_spec{Kind::FIT, 0, 0}},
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
        if (row.view) {
            // An accepted text must come back unchanged, so view_text and parse_view have to be
            // changed together.
            EXPECT_EQ(view_text(*row.view), row.text);
        }
    }
}
