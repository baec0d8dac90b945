// SPDX-License-Identifier: Apache-2.0
/*
 * The sources' rectangle geometry and the x11 source's row marks, without
 * any server.
 */
#include "capture/view/source.h"
#include "capture/x11/x11_damage_rows.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

using namespace Capture::Service;
using Capture::Rect;
using Capture::Protocol::Position;

namespace {

// Writes a rectangle as "x,y wxh" for the failure messages.
std::string text(Rect r)
{
    return std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.w) + "x" +
           std::to_string(r.h);
}

} /* anonymous namespace */

TEST(Geometry, to_buffer_clips_and_moves)
{
    // `at` is where a window of 100x50 lies on the screen, and the result is relative to that
    // window: {10, 10, 20, 20} seen from 5,5 becomes {5, 5, 20, 20}. In the last row 2147483600 +
    // 100 is past INT32_MAX, so the right edge cannot be computed in 32 signed bits.
    struct Row
    {
        Rect r;
        Position at;
        Rect expected;
    } const rows[] = {
        {{10, 10, 20, 20}, {0, 0}, {10, 10, 20, 20}},   /* inside */
        {{10, 10, 20, 20}, {5, 5}, {5, 5, 20, 20}},     /* moved */
        {{-5, -5, 20, 20}, {0, 0}, {0, 0, 15, 15}},     /* across the top-left */
        {{90, 40, 20, 20}, {0, 0}, {90, 40, 10, 10}},   /* across the bottom-right */
        {{200, 0, 5, 5}, {0, 0}, {0, 0, 0, 0}},         /* beyond */
        {{0, 0, 5, 5}, {-100, -100}, {100, 100, 0, 0}}, /* the window lies elsewhere */
        {{2147483600, 0, 100, 5}, {2147483000, 0}, {600, 0, 0, 0}},
    };
    for (Row const &row : rows) {
        Rect const got = to_buffer(row.r, row.at, 100, 50);
        // The table may write an empty result with the corner it would have had, but to_buffer
        // itself has to return the all-zero rectangle.
        Rect const e   = row.expected.empty() ? Rect{0, 0, 0, 0} : row.expected;
        EXPECT_EQ(got, e) << text(row.r) << " at " << row.at.x << "," << row.at.y << ": "
                          << text(got);
    }
}

TEST(Geometry, on_screen_intersection_and_bounding_box)
{
    // The window of 100x50 is cut to a screen of 160x80 and the result stays in screen
    // coordinates. At 60,30 it just fits (60 + 100 = 160, 30 + 50 = 80), at 100,40 it keeps 60x40,
    // and at -100,0 its right edge is at 0, which leaves nothing.
    struct Row
    {
        Position at;
        Rect expected;
    } const screen_rows[] = {
        {{0, 0}, {0, 0, 100, 50}},       {{-10, -10}, {0, 0, 90, 40}},
        {{60, 30}, {60, 30, 100, 50}},   {{100, 40}, {100, 40, 60, 40}},
        {{160, 0}, {0, 0, 0, 0}},        {{-100, 0}, {0, 0, 0, 0}},
        {{2147483000, 0}, {0, 0, 0, 0}},
    };
    for (Row const &row : screen_rows) {
        Rect const got = on_screen(row.at, 100, 50, 160, 80);
        EXPECT_EQ(got, row.expected) << row.at.x << "," << row.at.y << ": " << text(got);
    }

    struct Pair
    {
        // An empty rectangle adds nothing to a bounding box: {0, 0, 0, 0} with {4, 4, 2, 2} gives
        // the latter and does not stretch to the origin. Rectangles that merely touch have an
        // empty intersection, because the right and bottom edges are exclusive.
        Rect a, b, both, box;
    } const pairs[] = {
        {{0, 0, 10, 10}, {5, 5, 10, 10}, {5, 5, 5, 5}, {0, 0, 15, 15}},
        {{0, 0, 10, 10}, {20, 20, 5, 5}, {0, 0, 0, 0}, {0, 0, 25, 25}},
        {{0, 0, 10, 10}, {2, 2, 3, 3}, {2, 2, 3, 3}, {0, 0, 10, 10}},
        {{0, 0, 0, 0}, {4, 4, 2, 2}, {0, 0, 0, 0}, {4, 4, 2, 2}},
        {{-5, -5, 10, 10}, {0, 0, 0, 0}, {0, 0, 0, 0}, {-5, -5, 10, 10}},
        {{0, 0, 10, 10}, {10, 0, 10, 10}, {0, 0, 0, 0}, {0, 0, 20, 10}}, /* touching */
    };
    for (Pair const &p : pairs) {
        // Both orders are tried, as neither result may depend on which rectangle comes first.
        for (auto [a, b] : {std::pair{p.a, p.b}, std::pair{p.b, p.a}}) {
            EXPECT_EQ(intersection(a, b), p.both) << text(a) << " and " << text(b);
            EXPECT_EQ(bounding_box(a, b), p.box) << text(a) << " and " << text(b);
        }
    }
}

TEST(Geometry, black_outside_keeps_only_the_kept_part)
{
    unsigned const w = 7, h = 5;
    // The kept parts leave black on all sides, only above, only to the left, nowhere and, for the
    // empty one, everywhere.
    for (Rect kept : {Rect{0, 0, 7, 5}, Rect{2, 1, 3, 2}, Rect{0, 4, 7, 1}, Rect{6, 0, 1, 5},
                      Rect{0, 0, 0, 0}}) {
        std::vector<uint32_t> pixels(w * h, 0xabcdef);
        black_outside(Pixels{pixels.data(), -1, pixels.size() * 4, w, h}, kept);
        for (unsigned y = 0; y < h; y++)
            for (unsigned x = 0; x < w; x++) {
                // The loop counters are unsigned, hence the casts before comparing with the signed
                // rectangle.
                bool const in = (int)x >= kept.x && (int)x < kept.x + kept.w && (int)y >= kept.y &&
                                (int)y < kept.y + kept.h;
                ASSERT_EQ(pixels[y * w + x], in ? 0xabcdefu : 0u)
                    << "kept " << text(kept) << ", pixel " << x << "," << y;
            }
    }
}

TEST(Damage_rows, take_hands_out_runs_of_rows_once)
{
    // Marks are tracked by row, so rows 0 and 2 give two bands while the bounds span the three
    // rows between them. Rows 63 and 64 must join into one band of two, and marks over the edge
    // are clipped: {90, 195, 50, 50} counts for rows 195 to 199.
    struct Row
    {
        std::vector<Rect> marks;
        std::vector<std::pair<unsigned, unsigned>> bands; /* first row, count */
        Rect bounds;
    } const rows[] = {
        {{}, {}, {0, 0, 0, 0}},
        {{{3, 5, 10, 2}}, {{5, 2}}, {3, 5, 10, 2}},
        {{{0, 0, 4, 1}, {0, 2, 4, 1}}, {{0, 1}, {2, 1}}, {0, 0, 4, 3}},
        {{{0, 60, 8, 10}, {1, 65, 2, 70}}, {{60, 75}}, {0, 60, 8, 75}}, /* across words */
        {{{-5, -5, 10, 10}, {90, 195, 50, 50}}, {{0, 5}, {195, 5}}, {0, 0, 100, 200}},
        {{{0, 0, 100, 200}}, {{0, 200}}, {0, 0, 100, 200}},
        {{{0, 63, 1, 1}, {0, 64, 1, 1}, {0, 128, 1, 1}}, {{63, 2}, {128, 1}}, {0, 63, 1, 66}},
        {{{0, 300, 5, 5}, {200, 0, 5, 5}}, {}, {0, 0, 0, 0}}, /* beyond */
    };
    for (Row const &row : rows) {
        Damage_rows dirty(100, 200);
        for (Rect const &r : row.marks) dirty.add(r);
        std::vector<std::pair<unsigned, unsigned>> bands;
        // The bands arrive through the callback from top to bottom, and the bounding box of all
        // marks is the return value.
        Rect const bounds       = dirty.take([&](unsigned first, unsigned n) {
            bands.push_back({first, n});
        });
        std::string const marks = row.marks.empty() ? "nothing" : text(row.marks[0]) + "...";
        EXPECT_EQ(bands, row.bands) << marks;
        EXPECT_EQ(bounds, row.bounds) << marks << ": " << text(bounds);
        EXPECT_TRUE(dirty.empty()) << marks;
        // A second take without new marks must hand out nothing, or the same rows would be fetched
        // twice.
        bands.clear();
        dirty.take([&](unsigned first, unsigned n) { bands.push_back({first, n}); });
        EXPECT_TRUE(bands.empty()) << marks;
    }
}
