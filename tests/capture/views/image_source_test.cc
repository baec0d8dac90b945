// SPDX-License-Identifier: Apache-2.0
/*
 * The image source: a PNG fixture shown at the captured region, black
 * outside it (fixtures written by tests/data/make_capture_pngs.py).
 */
#include "capture/client_fixture.h"

using namespace Test;

namespace {

std::string const rgb_fixture  = std::string(TARNIC_TEST_DATA) + "/capture_rgb_37x23.png";
std::string const rgba_fixture = std::string(TARNIC_TEST_DATA) + "/capture_rgba_4x2.png";

/* the RGB fixture's pixel at (x, y), black outside the picture */
uint32_t rgb_pixel(int x, int y)
{
    if (x < 0 || y < 0 || x >= 37 || y >= 23) return 0;
    uint32_t const r = (uint32_t)(x * 7) % 256, g = (uint32_t)(y * 11) % 256,
                   b = (uint32_t)(x * y) % 256;
    return r << 16 | g << 8 | b;
}

} /* anonymous namespace */

TEST(Image_source, shows_the_picture_at_the_region)
{
    Service_setup setup;
    setup.source = "image:" + rgb_fixture;
    Service_under_test service(Kind::PROCESS, setup);
    Host::Host_env env(service.connector(), roomy);
    Screen screen(env, "viewer", 48, 30);

    struct Row
    {
        int x, y;
    } const rows[] = {{0, 0}, {-5, 3}, {20, -10}, {30, 20}, {100, 100}, {0, 0}};

    for (Row const &row : rows) {
        screen.capture(row.x, row.y);
        std::vector<uint32_t> expected((size_t)screen.w * screen.h);
        for (unsigned y = 0; y < screen.h; y++)
            for (unsigned x = 0; x < screen.w; x++)
                expected[(size_t)y * screen.w + x] = rgb_pixel(row.x + (int)x, row.y + (int)y);
        EXPECT_EQ(first_difference(screen.pixels(), expected.data(), screen.w, screen.h), "")
            << "at " << row.x << "," << row.y;
    }

    /* a still picture changes only when the region moves */
    Capture::Affected_rects const again = screen.capture(0, 0);
    for (Capture::Rect const &r : again.rects) EXPECT_EQ(r.w * r.h, 0);
    Capture::Affected_rects const moved = screen.capture(1, 0);
    EXPECT_EQ(moved.rects[0].w, 48);
    EXPECT_EQ(moved.rects[0].h, 30);
}

TEST(Image_source, transparent_pixels_are_composed_over_black)
{
    Service_setup setup;
    setup.source = "image:" + rgba_fixture;
    Service_under_test service(Kind::EMBEDDED, setup);
    Host::Host_env env(service.connector(), roomy);
    Screen screen(env, "viewer", 4, 2);
    screen.capture();

    /* colour (200, 100, 50); alpha 255, 0, 128, 1 / 64, 255, 0, 255 */
    auto over_black = [](unsigned a) {
        auto c = [a](unsigned v) { return (v * a + 127) / 255; };
        return c(200) << 16 | c(100) << 8 | c(50);
    };
    uint32_t const expected[8] = {0xc86432, 0, over_black(128), over_black(1), over_black(64),
                                  0xc86432, 0, 0xc86432};
    EXPECT_EQ(first_difference(screen.pixels(), expected, 4, 2), "");
}
