// SPDX-License-Identifier: Apache-2.0
/*
 * The pointer in x11 captures (x11:DISPLAY,cursor) against Xvfb: a known
 * two-colour pointer, moved with warp-pointer, must appear over the screen
 * exactly where the server shows it, and its moves are reported as changed.
 */
#include "capture/x11/x11_cursor_overlay.h"

#include "capture/xvfb.h"
#include "x11_painter.h"

using namespace Test;
using Capture::Protocol::Rect;

namespace {

enum { CURSOR_W = 16, CURSOR_H = 16, HOT_X = 3, HOT_Y = 2 };

uint16_t const red[3] = {0xffff, 0, 0}, blue[3] = {0, 0, 0xffff};

/* 0 transparent, 1 red, 2 blue: no symmetry, so any shift shows */
unsigned shape(int x, int y)
{
    if (x >= 12 || y >= 14 || (x > 8 && y > 10)) return 0;
    return (x + y) % 3 == 0 || x == 0 ? 1 : 2;
}

/* what a capture of the region at (0, 0) must show with the pointer's hot spot at (px, py) */
std::vector<uint32_t> with_pointer(X11_painter &painter, int px, int py)
{
    std::vector<uint32_t> frame = painter.grab(0, 0, 640, 480);
    for (int y = 0; y < CURSOR_H; y++)
        for (int x = 0; x < CURSOR_W; x++) {
            int const sx = px - HOT_X + x, sy = py - HOT_Y + y;
            if (sx < 0 || sy < 0 || sx >= 640 || sy >= 480 || !shape(x, y)) continue;
            frame[(size_t)sy * 640 + sx] = shape(x, y) == 1 ? 0xff0000 : 0x0000ff;
        }
    return frame;
}

/* the pointer's square with its hot spot at (px, py), in the region at (0, 0) */
Rect square(int px, int py)
{
    int const x0 = std::max(px - HOT_X, 0), y0 = std::max(py - HOT_Y, 0);
    int const x1 = std::min(px - HOT_X + CURSOR_W, 640), y1 = std::min(py - HOT_Y + CURSOR_H, 480);
    if (x1 <= x0 || y1 <= y0) return Rect{0, 0, 0, 0};
    return Rect{x0, y0, x1 - x0, y1 - y0};
}

std::string text(Capture::Rect const &r)
{
    return std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.w) + "x" +
           std::to_string(r.h);
}

} /* anonymous namespace */

TEST(X11_cursor, the_pointer_is_drawn_where_the_server_shows_it)
{
    if (!xvfb_installed()) GTEST_SKIP() << "Xvfb is not installed";
    Xvfb xvfb;
    ASSERT_FALSE(xvfb.display().empty()) << xvfb.log();
    X11_painter painter(xvfb.display());
    painter.fill(Rect{0, 0, SCREEN_W, SCREEN_H}, 0x336699);
    painter.set_cursor(CURSOR_W, CURSOR_H, HOT_X, HOT_Y, shape, red, blue);
    painter.warp(100, 120);

    Service_process service({"--source", "x11:" + xvfb.display() + ",cursor"});
    Capture::Service::Socket_connector connector(service.socket_path());
    Host::Host_env env(connector, roomy);
    Screen screen(env, "pointer", 640, 480);

    Capture::Affected_rects r = screen.capture();
    EXPECT_EQ(text(r.rects[0]), "0,0 640x480");
    EXPECT_EQ(first_difference(screen.pixels(), with_pointer(painter, 100, 120).data(), 640, 480),
              "");

    /*
     * Each step moves the pointer or draws, then captures: the frame and
     * the changed rectangle it must report.
     */
    struct Step
    {
        char const *what;
        int px, py; /* the pointer's hot spot afterwards */
        Rect paint; /* drawn before the capture, if not empty */
        bool moved; /* the pointer's old and new squares changed */
    } const steps[] = {
        {"nothing", 100, 120, {0, 0, 0, 0}, false},
        {"a move", 300, 200, {0, 0, 0, 0}, true},
        {"drawing under the pointer", 300, 200, {295, 195, 30, 10}, false},
        {"a move across the region's corner", 638, 478, {0, 0, 0, 0}, true},
        {"a move out of the region", 700, 520, {0, 0, 0, 0}, true},
        {"a move back in, onto fresh drawing", 50, 60, {40, 40, 50, 50}, true},
    };
    int px = 100, py = 120;
    for (Step const &s : steps) {
        if (!s.paint.empty()) painter.fill(s.paint, 0xc0ffee);
        if (s.px != px || s.py != py) painter.warp(s.px, s.py);
        Rect expected = s.moved ? unite(square(px, py), square(s.px, s.py)) : Rect{0, 0, 0, 0};
        expected      = unite(expected, s.paint);
        px            = s.px;
        py            = s.py;

        r = screen.capture();
        EXPECT_EQ(text(r.rects[0]), text(expected)) << s.what;
        EXPECT_EQ(first_difference(screen.pixels(), with_pointer(painter, px, py).data(), 640, 480),
                  "")
            << s.what;
    }
}

TEST(X11_cursor, the_pointer_is_left_out_by_default)
{
    if (!xvfb_installed()) GTEST_SKIP() << "Xvfb is not installed";
    Xvfb xvfb;
    ASSERT_FALSE(xvfb.display().empty()) << xvfb.log();
    X11_painter painter(xvfb.display());
    painter.set_cursor(CURSOR_W, CURSOR_H, HOT_X, HOT_Y, shape, red, blue);
    painter.warp(100, 120);

    Service_process service({"--source", "x11:" + xvfb.display()});
    Capture::Service::Socket_connector connector(service.socket_path());
    Host::Host_env env(connector, roomy);
    Screen screen(env, "no pointer", 640, 480);
    screen.capture();
    EXPECT_EQ(first_difference(screen.pixels(), painter.grab(0, 0, 640, 480).data(), 640, 480), "");
}

TEST(X11_cursor, a_translucent_pointer_is_composed_over_the_screen)
{
    if (!xvfb_installed()) GTEST_SKIP() << "Xvfb is not installed";
    Xvfb xvfb;
    ASSERT_FALSE(xvfb.display().empty()) << xvfb.log();
    X11_painter painter(xvfb.display());
    painter.fill(Rect{0, 0, SCREEN_W, SCREEN_H}, 0x336699);

    /* a ramp of alpha from left to right over rows of red, green and white, premultiplied */
    enum { W = 24, H = 12 };
    uint32_t const colours[3] = {0xff0000, 0x00ff00, 0xffffff};
    std::vector<uint32_t> argb(W * H);
    for (unsigned y = 0; y < H; y++)
        for (unsigned x = 0; x < W; x++) {
            unsigned const a   = x * 255 / (W - 1);
            uint32_t const c   = colours[y % 3];
            auto premultiplied = [&](unsigned shift) {
                return ((c >> shift & 0xff) * a / 255) << shift;
            };
            argb[y * W + x] = a << 24 | premultiplied(16) | premultiplied(8) | premultiplied(0);
        }
    if (!painter.set_argb_cursor(W, H, 0, 0, argb)) GTEST_SKIP() << "no ARGB picture format";
    painter.warp(200, 100);

    Service_process service({"--source", "x11:" + xvfb.display() + ",cursor"});
    Capture::Service::Socket_connector connector(service.socket_path());
    Host::Host_env env(connector, roomy);
    Screen screen(env, "translucent", 640, 480);
    screen.capture();

    /* the server's screen, with each pointer pixel put over it: c + screen * (255 - a) / 255 */
    std::vector<uint32_t> expected = painter.grab(0, 0, 640, 480);
    for (unsigned y = 0; y < H; y++)
        for (unsigned x = 0; x < W; x++) {
            uint32_t &px     = expected[(size_t)(100 + y) * 640 + 200 + x];
            uint32_t const p = argb[y * W + x];
            uint32_t out     = 0;
            for (unsigned shift = 0; shift < 24; shift += 8) {
                unsigned const c =
                    (p >> shift & 0xff) + ((px >> shift & 0xff) * (255 - (p >> 24)) + 127) / 255;
                out |= std::min(c, 255u) << shift;
            }
            px = out;
        }
    EXPECT_EQ(first_difference(screen.pixels(), expected.data(), 640, 480), "");
}

TEST(Cursor_overlay, premultiplied_pixels_compose_over_the_screen)
{
    struct Row
    {
        uint32_t argb, screen, expected;
    } const rows[] = {
        {0xff123456, 0x00abcdef, 0x123456}, /* opaque: the pointer */
        {0x00000000, 0x00abcdef, 0xabcdef}, /* transparent: the screen */
        {0x80808080, 0x00000000, 0x808080}, /* half white over black */
        {0x80000000, 0x00ffffff, 0x7f7f7f}, /* half black over white: 255 * 127 / 255 */
        {0x40400000, 0x000000ff, 0x4000bf}, /* a quarter red over blue */
        {0x10ff0000, 0x00ff0000, 0xff0000}, /* a bad premultiplied value stops at 255 */
    };
    for (Row const &row : rows)
        EXPECT_EQ(Capture::Service::over(row.argb, row.screen), row.expected)
            << std::hex << row.argb << " over " << row.screen;
}
