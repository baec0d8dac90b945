// SPDX-License-Identifier: Apache-2.0
/*
 * Views from memory: the area scaler against an independent area average,
 * and the view base (crop, fit, damage, a screen that changes its size)
 * over a screen the test holds itself. No server.
 */
#include "capture/area_average.h"

#include "capture/view/view_target.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

using namespace Capture::Service;
using namespace Test;
using Capture::Rect;
using Capture::Protocol::Affected_rects;
using Capture::Protocol::Position;

namespace {

// 4:3, so a 16:9 screen fitted into it leaves bars above and below, while 1280x960 and 800x600
// fill it whole.
enum : unsigned { BUF_W = 640, BUF_H = 480 };

// The sizes span the ratios that matter: 1280x960 halves exactly, 800x600 shrinks by 1.25, 641x481
// is one pixel too large each way, and 8192x30 shrinks by 12.8 so that its 30 rows end as about
// 2.3.
Screen_size const fit_sizes[] = {{1920, 1080}, {1280, 800}, {1366, 768}, {3840, 2160},
                                 {800, 600},   {1280, 960}, {641, 481},  {8192, 30}};

/* a screen the test holds: what it changes it reports, like a source with damage */
class Memory_target : public View_target
{
public:
    // `size` and `screen` have to be set together before a capture: _fill reads `screen` with
    // `size.w` pixels to the row.
    Screen_size size{};
    std::vector<uint32_t> screen{};
    bool own = false; /* the base scales from `screen` itself */
    Rect changed{};   /* reported by the next fill */
    unsigned fills = 0;

    Memory_target(Pixels const &p, View_spec const &v, bool own) : View_target(p, v), own(own) {}

    Screen_size _screen_size() override { return size; }
    uint32_t const *_own_screen() override { return own ? screen.data() : nullptr; }

    // Copies the whole screen or just `changed`, then reports `changed` in the first rectangle and
    // leaves the others empty. On a first capture `changed` is still empty, so the full-buffer
    // report the tests expect then has to come from the base.
    Screen_changes _fill(Canvas const &canvas, bool whole) override
    {
        fills++;
        // Without `whole` nothing beyond `changed` is copied, so a base that asked for too little
        // after a new size would keep old pixels, and the comparison with the reference would show
        // it.
        _copy_from(screen.data(), (unsigned)size.w, canvas,
                   whole ? Rect{0, 0, size.w, size.h} : changed);
        Screen_changes result{};
        result.rects[0] = changed;
        // Forgetting the change once it is reported is what makes the next capture one of an
        // unchanged screen.
        changed         = Rect{};
        return result;
    }
};

struct Buffer
{
    // Starts as a grey that is neither black nor left by chance, so a bar expected to be 0 passes
    // only if the target really wrote it.
    std::vector<uint32_t> px = std::vector<uint32_t>(BUF_W * BUF_H, 0x5a5a5a);
    // The result points into `px`, so the Buffer has to outlive the target made from it and `px`
    // must keep its length. The size is in bytes: 640 * 480 * 4 = 1228800.
    Pixels pixels() { return Pixels{px.data(), -1, px.size() * 4, BUF_W, BUF_H}; }
};

} /* anonymous namespace */

TEST(Area_scaler, equals_an_exact_area_average)
{
    // A fixed seed gives the same random sequence on each run, so a failure can be repeated.
    std::mt19937 random(7);
    for (Screen_size const s : fit_sizes) {
        Screen_size const o             = fit_size(s, BUF_W, BUF_H);
        std::vector<uint32_t> const src = random_picture(s, random);
        // The fill has its top byte set. A pixel the scaler skips keeps it and fails the top-byte
        // check below, even if its colour happened to be close.
        std::vector<uint32_t> got((size_t)o.w * o.h, 0xffffffff);
        Area_scaler scaler(s, o);
        scaler.scale(src.data(), got.data(), (unsigned)o.w, Rect{0, 0, o.w, o.h});
        // The reference is computed separately from the scaler, so the two may round differently;
        // a difference of one is let through.
        std::string const diff =
            off_by_more_than_one(got.data(), (unsigned)o.w, area_average(src, s, o), o);
        EXPECT_EQ(diff, "") << s.w << "x" << s.h << " to " << o.w << "x" << o.h;
        for (uint32_t p : got) ASSERT_EQ(p >> 24, 0u);
    }
}

TEST(Area_scaler, a_part_writes_what_the_whole_writes_there_and_nothing_else)
{
    // The preceding test compares the scaler with a reference; here it is compared with itself, so
    // equality can be exact. A partial redraw that rounded otherwise than the full one would leave
    // seams in the picture.
    std::mt19937 random(11);
    for (Screen_size const s : fit_sizes) {
        Screen_size const o             = fit_size(s, BUF_W, BUF_H);
        std::vector<uint32_t> const src = random_picture(s, random);
        std::vector<uint32_t> whole((size_t)o.w * o.h);
        Area_scaler scaler(s, o);
        scaler.scale(src.data(), whole.data(), (unsigned)o.w, Rect{0, 0, o.w, o.h});
        /* odd places and widths: the vector loops' tails and a span's start mid-vector */
        for (Rect const part : {Rect{1, 1, 1, 1}, Rect{o.w / 3, o.h / 2, 7, 2},
                                Rect{o.w - 5, o.h - 1, 5, 1}, Rect{3, 0, o.w - 3, 1}}) {
            // Filled anew for each part. Scaled pixels have a zero top byte, so 0xffffffff cannot
            // be mistaken for output, and a single write outside the part is seen.
            std::vector<uint32_t> got((size_t)o.w * o.h, 0xffffffff);
            scaler.scale(src.data(), got.data(), (unsigned)o.w, part);
            for (int y = 0; y < o.h; y++)
                for (int x = 0; x < o.w; x++) {
                    // Rectangles are half-open: the part {1, 1, 1, 1} holds the pixel 1,1 and
                    // nothing else.
                    bool const in =
                        x >= part.x && x < part.x + part.w && y >= part.y && y < part.y + part.h;
                    size_t const at = (size_t)y * o.w + x;
                    ASSERT_EQ(got[at], in ? whole[at] : 0xffffffff)
                        << s.w << "x" << s.h << " at " << x << "," << y;
                }
        }
    }
}

TEST(Area_scaler, a_flat_picture_keeps_its_colour_and_a_part_covers_what_reads_it)
{
    for (Screen_size const s : fit_sizes) {
        Screen_size const o = fit_size(s, BUF_W, BUF_H);
        // The channels sit at or next to their limits. Weights that sum to slightly less than one
        // would turn ff into fe, and slightly more could carry into the neighbouring channel, so
        // the result is compared exactly.
        std::vector<uint32_t> const src((size_t)s.w * s.h, 0xfe01ff);
        std::vector<uint32_t> got((size_t)o.w * o.h, 0);
        Area_scaler scaler(s, o);
        scaler.scale(src.data(), got.data(), (unsigned)o.w, Rect{0, 0, o.w, o.h});
        for (uint32_t p : got) ASSERT_EQ(p, 0xfe01ffu) << s.w << "x" << s.h;

        /* a screen pixel's change reaches only output pixels inside its covering */
        struct Row
        {
            Rect r;
        } const rows[] = {
            {{0, 0, 1, 1}}, {{s.w - 1, s.h - 1, 1, 1}}, {{s.w / 3, 7, 5, 3}}, {{-10, -10, 20, 20}}};
        // The last row hangs over the top-left corner: {-10, -10, 20, 20} has just {0, 0, 10, 10}
        // on the screen, and the covering is measured against that part.
        for (Row const &row : rows) {
            Rect const c  = scaler.covering(row.r);
            Rect const on = intersection(row.r, Rect{0, 0, s.w, s.h});
            // The edges are compared by cross-multiplying, which avoids a rounding division. For
            // 1920 to 640 columns, a change at x = 640 and 5 wide maps to 213.3 up to 215, so the
            // covering must start at 213 or before and end at 215 or after.
            EXPECT_LE(c.x * (long long)s.w, on.x * (long long)o.w);
            EXPECT_GE((c.x + c.w) * (long long)s.w, (on.x + on.w) * (long long)o.w);
            EXPECT_LE(c.y * (long long)s.h, on.y * (long long)o.h);
            EXPECT_GE((c.y + c.h) * (long long)s.h, (on.y + on.h) * (long long)o.h);
            // Rounding outwards must still stop at the output's edges, also for the change in the
            // last screen pixel.
            EXPECT_TRUE(c.x >= 0 && c.y >= 0 && c.x + c.w <= o.w && c.y + c.h <= o.h);
        }
    }
}

TEST(View_layout, crop_and_fit_place_the_screen)
{
    using Kind = View_spec::Kind;
    // `area` is in screen coordinates, `shown` in buffer coordinates. Crop corner 100,0 with
    // position -200,10 puts the area at -100,10; the buffer's first 100 columns then lie left of
    // the screen, so `shown` starts at x = 100 and is 540 wide.
    struct Row
    {
        View_spec view;
        // The position moves a crop and nothing else: the fit row at 33,44 and the region row at
        // 50,50 expect the same places as at 0,0.
        Position at;
        Screen_size screen;
        // Fit centres what it shows: 1366x768 becomes 640x360 and leaves (480 - 360) / 2 = 60
        // black rows above. A smaller screen is not enlarged: 320x200 sits at 160,140, so its area
        // starts at -160,-140. The region at -100,1000 loses its 100 columns left of the screen
        // and the rows below 1080, which leaves 220x80 at 260,140.
        Rect area, shown;
        bool scaled;
    } const rows[] = {
        {{Kind::CROP, 0, 0}, {0, 0}, {1920, 1080}, {0, 0, 640, 480}, {0, 0, 640, 480}, false},
        {{Kind::CROP, 1500, 900},
         {0, 0},
         {1920, 1080},
         {1500, 900, 640, 480},
         {0, 0, 420, 180},
         false},
        {{Kind::CROP, 100, 0},
         {-200, 10},
         {1920, 1080},
         {-100, 10, 640, 480},
         {100, 0, 540, 480},
         false},
        {{Kind::CROP, 5000, 0}, {0, 0}, {1920, 1080}, {5000, 0, 640, 480}, {0, 0, 0, 0}, false},
        {{Kind::FIT, 0, 0}, {0, 0}, {1920, 1080}, {0, 0, 1920, 1080}, {0, 60, 640, 360}, true},
        {{Kind::FIT, 0, 0}, {33, 44}, {1280, 960}, {0, 0, 1280, 960}, {0, 0, 640, 480}, true},
        {{Kind::FIT, 0, 0}, {0, 0}, {1366, 768}, {0, 0, 1366, 768}, {0, 60, 640, 360}, true},
        {{Kind::FIT, 0, 0}, {0, 0}, {800, 1200}, {0, 0, 800, 1200}, {160, 0, 320, 480}, true},
        {{Kind::FIT, 0, 0},
         {0, 0},
         {320, 200},
         {-160, -140, 640, 480},
         {160, 140, 320, 200},
         false},
        {{Kind::FIT, 0, 0}, {0, 0}, {640, 480}, {0, 0, 640, 480}, {0, 0, 640, 480}, false},
        {{Kind::FIT, 0, 0}, {0, 0}, {0, 0}, {-320, -240, 640, 480}, {0, 0, 0, 0}, false},
        /* a region is placed like a screen of its size, showing only its part on the screen */
        {{Kind::REGION, 100, 100, 1280, 720},
         {50, 50},
         {1920, 1080},
         {100, 100, 1280, 720},
         {0, 60, 640, 360},
         true},
        {{Kind::REGION, 10, 20, 320, 200},
         {0, 0},
         {1920, 1080},
         {-150, -120, 640, 480},
         {160, 140, 320, 200},
         false},
        {{Kind::REGION, -100, 1000, 320, 200},
         {0, 0},
         {1920, 1080},
         {-260, 860, 640, 480},
         {260, 140, 220, 80},
         false},
        {{Kind::REGION, 1900, 0, 640, 480},
         {0, 0},
         {1920, 1080},
         {1900, 0, 640, 480},
         {0, 0, 20, 480},
         false},
        {{Kind::REGION, 5000, 0, 100, 100},
         {0, 0},
         {1920, 1080},
         {4730, -190, 640, 480},
         {},
         false},
        {{Kind::REGION, INT32_MAX, INT32_MAX, INT32_MAX, 1},
         {0, 0},
         {1920, 1080},
         {INT32_MAX, INT32_MAX, INT32_MAX, 1},
         {0, 239, 640, 1},
         true},
    };
    for (Row const &row : rows) {
        // The row with INT32_MAX for corner and width needs care in the arithmetic: corner plus
        // width does not fit in 32 signed bits.
        View_layout const l    = view_layout(row.view, row.at, row.screen, BUF_W, BUF_H);
        std::string const what = view_text(row.view) + " of " + std::to_string(row.screen.w) + "x" +
                                 std::to_string(row.screen.h);
        EXPECT_EQ(l.area, row.area) << what;
        // An empty rectangle may carry any corner, so emptiness is compared and not where the
        // empty rectangle lies.
        EXPECT_EQ(l.shown.empty() ? Rect{} : l.shown, row.shown) << what;
        EXPECT_EQ(l.scaled, row.scaled) << what;
    }
}

/*
 * Fit through the view base, from its own scratch and from the source's
 * copy: the first capture equals the reference with black bars, random
 * partial redraws report only what changed and keep it equal, an
 * unchanged screen writes nothing, and a new size is followed at once.
 */
TEST(View_target, fit_follows_redraws_and_new_sizes)
{
    std::mt19937 random(11);
    for (bool own : {false, true}) {
        // Buffer and target live through all four sizes, so each new size reaches a target that
        // still holds the state of the one before.
        Buffer buffer;
        Memory_target t(buffer.pixels(), View_spec{View_spec::Kind::FIT, 0, 0}, own);
        // The last size is smaller than the buffer and is shown 1:1 at 170,140. It follows
        // 800x600, which filled the whole buffer, so its bars must be painted over old picture.
        for (Screen_size const s : {Screen_size{1366, 768}, Screen_size{1920, 1080},
                                    Screen_size{800, 600}, Screen_size{300, 200}}) {
            t.size   = s;
            t.screen = random_picture(s, random);
            // The expected placement comes from the same function the layout table checks against
            // written numbers; this test is about the pixels and the reports.
            View_layout const l =
                view_layout(View_spec{View_spec::Kind::FIT, 0, 0}, {0, 0}, s, BUF_W, BUF_H);
            Screen_size const o{l.shown.w, l.shown.h};
            // Captures by reference and computes the reference anew on each call, so it compares
            // with the screen as it is after the latest redraw.
            auto check = [&](char const *when) {
                // Unscaled, `shown` has the size of the screen, so the screen itself serves as the
                // reference.
                std::vector<uint32_t> const ref =
                    l.scaled ? area_average(t.screen, s, o) : t.screen;
                std::string const what = std::string(when) + ", " + std::to_string(s.w) + "x" +
                                         std::to_string(s.h) + (own ? ", own copy" : "");
                // The comparison starts at the first shown pixel and steps by the buffer's width,
                // not the picture's: with 60 rows of bar that is pixel 60 * 640 = 38400.
                EXPECT_EQ(off_by_more_than_one(buffer.px.data() + l.shown.y * BUF_W + l.shown.x,
                                               BUF_W, ref, o),
                          "")
                    << what;
                for (unsigned y = 0; y < BUF_H; y++)
                    for (unsigned x = 0; x < BUF_W; x++)
                        if (!inside(l.shown, x, y)) {
                            ASSERT_EQ(buffer.px[y * BUF_W + x], 0u)
                                << what << ", bar at " << x << "," << y;
                        }
            };

            Affected_rects const first = t.capture({0, 0});
            // The whole buffer is expected and not just `shown`, because a new size can move the
            // bars as well.
            EXPECT_EQ(first.rects[0], (Rect{0, 0, BUF_W, BUF_H}));
            check("first capture");

            for (int redraw = 0; redraw < 4; redraw++) {
                // The corner is on the screen but the rectangle may run past the right or bottom
                // edge. The loops below stop at the edge while `changed` keeps the full rectangle,
                // so the base also has to cope with damage that overhangs.
                Rect const r{(int)(random() % s.w), (int)(random() % s.h),
                             1 + (int)(random() % 200), 1 + (int)(random() % 100)};
                for (int y = r.y; y < std::min(r.y + r.h, s.h); y++)
                    for (int x = r.x; x < std::min(r.x + r.w, s.w); x++)
                        t.screen[(size_t)y * s.w + x] = random() & 0xffffff;
                t.changed                          = r;
                // Kept to tell afterwards which buffer pixels the capture touched.
                std::vector<uint32_t> const before = buffer.px;
                Affected_rects const got           = t.capture({0, 0});
                Rect const c                       = got.rects[0];
                // The redraw starts on the screen, so it reaches at least one output pixel however
                // small it is; an empty report would lose the change.
                EXPECT_FALSE(c.empty());
                EXPECT_TRUE(got.rects[1].empty());
                // A reader that copies just the reported rectangle must miss nothing, so every
                // pixel outside it has to be as before. A report larger than needed would pass.
                for (unsigned y = 0; y < BUF_H; y++)
                    for (unsigned x = 0; x < BUF_W; x++)
                        if (!inside(c, x, y)) {
                            ASSERT_EQ(buffer.px[y * BUF_W + x], before[y * BUF_W + x])
                                << "outside the reported change, at " << x << "," << y;
                        }
                check("after a redraw");
            }

            std::vector<uint32_t> const before = buffer.px;
            buffer.px.assign(buffer.px.size(), 0x777777); /* what is written shows */
            // The position differs from the earlier captures on purpose: fit does not depend on
            // it, so moving it must count as no change.
            Affected_rects const none = t.capture({5, 5});
            for (Rect const &r : none.rects) EXPECT_TRUE(r.empty());
            EXPECT_EQ(buffer.px, std::vector<uint32_t>(buffer.px.size(), 0x777777));
            // Puts the picture back, so the next size starts from what the target last wrote and
            // not from the test's fill.
            buffer.px = before;
        }
    }
}

/*
 * A region through the base, from its scratch and with the source's own
 * copy: scaled like a screen under fit from the rectangle, black where it
 * leaves the screen, 1:1 when small; redraws inside and outside it keep the
 * buffer equal and report what they change.
 */
TEST(View_target, region_shows_its_rectangle_like_a_screen_under_fit)
{
    std::mt19937 random(17);
    Screen_size const s{1366, 768};
    // The first overhangs by 14 columns and 2 rows (100 + 1280 = 1380, 50 + 720 = 770), the third
    // crosses the left and bottom edges. The 200x100 ones are small enough for 1:1, the second of
    // them over the top-right corner, and 641 columns are just one too many, which forces scaling.
    Rect const regions[] = {{100, 50, 1280, 720}, {0, 0, 1366, 768},     {-200, 600, 900, 500},
                            {300, 200, 200, 100}, {1300, -40, 200, 100}, {7, 9, 641, 100}};
    for (bool own : {false, true})
        for (Rect const &g : regions) {
            View_spec const view{View_spec::Kind::REGION, g.x, g.y, g.w, g.h};
            std::string const what = view_text(view) + (own ? ", own copy" : "");
            Buffer buffer;
            Memory_target t(buffer.pixels(), view, own);
            t.size              = s;
            t.screen            = random_picture(s, random);
            View_layout const l = view_layout(view, {0, 0}, s, BUF_W, BUF_H);
            Screen_size const o{l.shown.w, l.shown.h};
            auto check = [&](char const *when) {
                std::vector<uint32_t> ref;
                if (l.scaled) {
                    // The region is cut out first and averaged as if it were a screen of its own,
                    // so pixels next to the region must not bleed into its edges.
                    ref = area_average(cut(t.screen, s, g.x, g.y, g.w, g.h), {g.w, g.h}, o);
                    EXPECT_EQ(off_by_more_than_one(buffer.px.data() + l.shown.y * BUF_W + l.shown.x,
                                                   BUF_W, ref, o),
                              "")
                        << what << ", " << when;
                } else {
                    /* the region centred, then everything but it black */
                    ref = cut(t.screen, s, l.area.x, l.area.y, BUF_W, BUF_H);
                    // The area is as large as the buffer, so the cut also holds screen around a
                    // small region: for {300, 200, 200, 100} it starts at 80,10. Those neighbours
                    // must not be shown and are blanked in the reference.
                    for (unsigned y = 0; y < BUF_H; y++)
                        for (unsigned x = 0; x < BUF_W; x++)
                            if (!inside(g, l.area.x + x, l.area.y + y)) ref[y * BUF_W + x] = 0;
                    EXPECT_EQ(buffer.px, ref) << what << ", " << when;
                }
                // Needed for the scaled case alone; 1:1 has already compared the whole buffer,
                // bars included.
                for (unsigned y = 0; y < BUF_H; y++)
                    for (unsigned x = 0; x < BUF_W; x++)
                        if (l.scaled && !inside(l.shown, x, y)) {
                            ASSERT_EQ(buffer.px[y * BUF_W + x], 0u)
                                << what << ", bar at " << x << "," << y;
                        }
            };
            t.capture({0, 0});
            check("first capture");
            // A redraw may miss the region altogether, so unlike under fit no change has to be
            // reported.
            for (int redraw = 0; redraw < 6; redraw++) {
                Rect const r{(int)(random() % s.w), (int)(random() % s.h),
                             1 + (int)(random() % 300), 1 + (int)(random() % 200)};
                for (int y = r.y; y < std::min(r.y + r.h, s.h); y++)
                    for (int x = r.x; x < std::min(r.x + r.w, s.w); x++)
                        t.screen[(size_t)y * s.w + x] = random() & 0xffffff;
                t.changed                          = r;
                std::vector<uint32_t> const before = buffer.px;
                Affected_rects const got           = t.capture({0, 0});
                // With an empty report no pixel is inside, and the loop then demands that the
                // entire buffer is untouched.
                for (unsigned y = 0; y < BUF_H; y++)
                    for (unsigned x = 0; x < BUF_W; x++)
                        if (!inside(got.rects[0], x, y)) {
                            ASSERT_EQ(buffer.px[y * BUF_W + x], before[y * BUF_W + x])
                                << what << ", outside the reported change, at " << x << "," << y;
                        }
                check("after a redraw");
            }
        }
}

/* crop through the base: the window at the view's corner plus the position, black outside */
TEST(View_target, crop_shows_the_window_at_the_corner_plus_the_position)
{
    std::mt19937 random(3);
    Screen_size const s{1000, 700};
    struct Row
    {
        // The view's corner and the capture's position. On the 1000x700 screen, corner 900,650
        // leaves 100x50 pixels to show, 1000,0 is the first column past the edge and shows none,
        // and 100,100 moved by -150,-120 starts at -50,-20 with black to the left and above.
        int x, y, at_x, at_y;
    } const rows[] = {{0, 0, 0, 0},    {100, 50, 0, 0},    {500, 400, 0, 0},       {900, 650, 0, 0},
                      {1000, 0, 0, 0}, {5000, 5000, 0, 0}, {100, 100, -150, -120}, {0, 0, 30, 40}};
    for (Row const &row : rows) {
        Buffer buffer;
        Memory_target t(buffer.pixels(), View_spec{View_spec::Kind::CROP, row.x, row.y}, false);
        t.size   = s;
        t.screen = random_picture(s, random);
        t.capture({row.at_x, row.at_y});
        int const x0 = row.x + row.at_x, y0 = row.y + row.at_y;
        for (int y = 0; y < (int)BUF_H; y++)
            for (int x = 0; x < (int)BUF_W; x++) {
                int const sx = x0 + x, sy = y0 + y;
                bool const on = sx >= 0 && sy >= 0 && sx < s.w && sy < s.h;
                // A crop is never scaled, so the pixels have to match exactly.
                ASSERT_EQ(buffer.px[(size_t)y * BUF_W + x],
                          on ? t.screen[(size_t)sy * s.w + sx] : 0u)
                    << "crop:" << row.x << "," << row.y << " at " << row.at_x << "," << row.at_y
                    << ", pixel " << x << "," << y;
            }
    }
}

/* the copy a scaled view keeps of the screen is as large as the peer's screen says: charged */
TEST(View_target, the_screen_copy_of_a_scaled_view_is_charged_to_the_budget)
{
    Screen_size const s{1920, 1080};
    // Four bytes for each screen pixel: 1920 * 1080 * 4 = 8294400.
    uint64_t const copy = (uint64_t)s.w * s.h * 4;
    std::mt19937 random(5);

    // One byte too few and exactly enough, so the limit itself is shown to be allowed.
    for (uint64_t const limit : {copy - 1, copy}) {
        SCOPED_TRACE(limit);
        // Declared before the target, which is given a pointer to it, so that it is destroyed
        // after the target.
        Ram_budget budget(limit);
        Buffer buffer;
        Pixels pixels = buffer.pixels();
        pixels.budget = &budget;
        // Held by pointer so that the target can be destroyed while the budget is still there to
        // be read. `own` is false because a source that lends its screen leaves the base no copy
        // to charge.
        auto t =
            std::make_unique<Memory_target>(pixels, View_spec{View_spec::Kind::FIT, 0, 0}, false);
        // The size is set after construction, so the charge can be made no earlier than the
        // capture, which is where the refusal is expected.
        t->size   = s;
        t->screen = random_picture(s, random);

        if (limit < copy) {
            EXPECT_THROW(t->capture({0, 0}), Capture_error);
            // A refused charge must leave nothing behind, or repeated attempts would use up the
            // budget.
            EXPECT_EQ(budget.used(), 0u);
            continue;
        }
        t->capture({0, 0});
        // Equality shows that neither the caller's 640x480 buffer nor any scaling table is counted
        // here.
        EXPECT_EQ(budget.used(), copy);
        t.reset();
        EXPECT_EQ(budget.used(), 0u);
    }
}
