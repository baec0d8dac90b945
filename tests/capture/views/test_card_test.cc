// SPDX-License-Identifier: Apache-2.0
/*
 * The pattern source's test card: what it shows and what it reports as changed.
 */
#include "capture/card/test_card.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace Card = Capture::Service::Test_card;
using Capture::Protocol::Affected_rects;
using Capture::Protocol::Position;
using Capture::Protocol::Rect;

namespace {

std::vector<uint32_t> render(uint64_t frame, Position at, unsigned w, unsigned h)
{
    std::vector<uint32_t> px((size_t)w * h, 0xdeadbeef);
    Card::render(frame, at, w, h, px.data());
    return px;
}

bool covered(Affected_rects const &r, int x, int y)
{
    for (Rect const &rect : r.rects)
        if (x >= rect.x && x < rect.x + rect.w && y >= rect.y && y < rect.y + rect.h) return true;
    return false;
}

} /* anonymous namespace */

TEST(Test_card, landmarks)
{
    /* frame 200: the block is far from the places looked at */
    struct Row
    {
        int x, y;
        uint32_t colour;
    } const rows[] = {
        {450, 10, 0xff0000},
        {500, 300, 0x0000ff},
        {600, 200, 0x000000},
        {0, 350, 0x000000},
        {639, 350, 0xffffff},
        {600, 450, Card::BAND_COLOUR},
        {-1, 10, 0},
        {10, -1, 0},
        {640, 10, 0},
        {10, 480, 0},
        /* frame 200 shows 00000200: the top row of the leftmost digit 0 is lit */
        {Card::COUNTER_X, Card::COUNTER_Y, Card::DIGIT_COLOUR},
        /* the middle cell of a 0 is dark */
        {Card::COUNTER_X + Card::DIGIT_CELL, Card::COUNTER_Y + Card::DIGIT_CELL, Card::BAND_COLOUR},
    };
    Rect const blk = Card::block(200);
    for (Row const &row : rows) {
        ASSERT_FALSE(row.x >= blk.x && row.x < blk.x + blk.w && row.y >= blk.y &&
                     row.y < blk.y + blk.h);
        EXPECT_EQ(Card::pixel(200, row.x, row.y), row.colour) << row.x << "," << row.y;
    }
    EXPECT_EQ(Card::pixel(200, blk.x, blk.y), Card::BLOCK_COLOUR);
    EXPECT_EQ(Card::pixel(200, blk.x + Card::BLOCK_SIZE - 1, blk.y + Card::BLOCK_SIZE - 1),
              Card::BLOCK_COLOUR);
}

TEST(Test_card, the_block_moves_and_stays_on_the_bars)
{
    for (uint64_t f = 0; f < 1000; f++) {
        Rect const b = Card::block(f);
        ASSERT_GE(b.x, 0);
        ASSERT_GE(b.y, 0);
        ASSERT_LE(b.x + b.w, Card::WIDTH);
        ASSERT_LE(b.y + b.h, Card::BARS_HEIGHT);
        Rect const prev = Card::block(f + 1);
        ASSERT_TRUE(prev.x != b.x || prev.y != b.y) << "frame " << f;
    }
}

TEST(Test_card, render_is_the_pixel_function)
{
    struct Row
    {
        uint64_t frame;
        Position at;
        unsigned w, h;
    } const rows[] = {
        {0, {0, 0}, 640, 480},
        {7, {400, 300}, 640, 480},
        {123456789, {-5, 400}, 97, 130},
        {3, {1000, 760}, 50, 20},
        {9, {-2000, 0}, 10, 10},
        /* the ends of the wire's 32 bits */
        {5, {INT32_MIN, INT32_MIN}, 10, 10},
        {5, {INT32_MIN, 100}, 700, 3},
        {5, {INT32_MAX - 9, INT32_MAX - 9}, 10, 10},
    };
    for (Row const &row : rows) {
        std::vector<uint32_t> const px = render(row.frame, row.at, row.w, row.h);
        for (unsigned y = 0; y < row.h; y++)
            for (unsigned x = 0; x < row.w; x++)
                ASSERT_EQ(px[(size_t)y * row.w + x],
                          Card::pixel(row.frame, row.at.x + (int)x, row.at.y + (int)y))
                    << "frame " << row.frame << " at " << x << "," << y;
    }
}

TEST(Test_card, every_frame_differs_and_the_changes_cover_every_difference)
{
    struct Row
    {
        uint64_t frame;
        Position at;
        unsigned w, h;
    } const rows[] = {
        {1, {0, 0}, 640, 480},      {120, {0, 0}, 640, 480},
        {100, {0, 0}, 640, 480},    {99999999 + 1, {0, 0}, 640, 480},
        {57, {300, 200}, 200, 500}, {61, {-10, 380}, 64, 168},
    };
    for (Row const &row : rows) {
        std::vector<uint32_t> const before = render(row.frame - 1, row.at, row.w, row.h);
        std::vector<uint32_t> const after  = render(row.frame, row.at, row.w, row.h);
        Affected_rects const changes       = Card::changes(row.frame, row.at, row.w, row.h);

        unsigned differing = 0;
        for (unsigned y = 0; y < row.h; y++)
            for (unsigned x = 0; x < row.w; x++) {
                if (before[(size_t)y * row.w + x] == after[(size_t)y * row.w + x]) continue;
                differing++;
                ASSERT_TRUE(covered(changes, (int)x, (int)y))
                    << "frame " << row.frame << ": change at " << x << "," << y << " not reported";
            }
        if (row.w == (unsigned)Card::WIDTH) {
            EXPECT_GT(differing, 0u) << "frame " << row.frame;
        }

        for (Rect const &r : changes.rects) {
            if (r.w == 0) {
                EXPECT_EQ(r.x | r.y | r.h, 0);
                continue;
            }
            EXPECT_GE(r.x, 0);
            EXPECT_GE(r.y, 0);
            EXPECT_LE(r.x + r.w, (int)row.w);
            EXPECT_LE(r.y + r.h, (int)row.h);
        }
    }
}

TEST(Test_card, the_counter_reports_only_the_digits_that_change)
{
    /* 00000123 -> 00000124: only the last digit */
    Affected_rects const r = Card::changes(124, {0, 0}, Card::WIDTH, Card::HEIGHT);
    Rect const last        = Card::counter(7);
    bool found             = false;
    for (Rect const &rect : r.rects)
        found |= rect.x == last.x && rect.y == last.y && rect.w == last.w && rect.h == last.h;
    EXPECT_TRUE(found);
}

TEST(Test_card, drawing_only_the_changes_over_the_previous_frame_gives_the_next_frame)
{
    /* long runs, so the block turns at the edges and the counter carries over */
    struct Row
    {
        uint64_t first;
        Position at;
        unsigned w, h;
    } const rows[] = {
        {0, {0, 0}, 640, 480},
        {99999990, {0, 0}, 640, 480},
        {995, {-30, 290}, 200, 200},
        {40, {500, 100}, 320, 400},
    };
    for (Row const &row : rows) {
        std::vector<uint32_t> px = render(row.first, row.at, row.w, row.h);
        for (uint64_t frame = row.first + 1; frame < row.first + 160; frame++) {
            for (Rect const &r : Card::changes(frame, row.at, row.w, row.h).rects)
                if (!r.empty()) Card::render(frame, row.at, row.w, row.h, px.data(), r);
            ASSERT_TRUE(px == render(frame, row.at, row.w, row.h))
                << "frame " << frame << " at " << row.at.x << "," << row.at.y;
        }
    }
}

TEST(Test_card, a_partial_render_touches_only_its_rectangle)
{
    std::vector<uint32_t> px((size_t)640 * 480, 0xdeadbeef);
    Rect const part{100, 300, 50, 100};
    Card::render(7, {0, 0}, 640, 480, px.data(), part);
    for (int y = 0; y < 480; y++)
        for (int x = 0; x < 640; x++) {
            bool const in =
                x >= part.x && x < part.x + part.w && y >= part.y && y < part.y + part.h;
            ASSERT_EQ(px[(size_t)y * 640 + x], in ? Card::pixel(7, x, y) : 0xdeadbeef)
                << x << "," << y;
        }
}
