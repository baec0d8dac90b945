// SPDX-License-Identifier: Apache-2.0
/*
 * Views of the wayland source against headless sway (wayland_sway.h):
 * crop:X,Y equals grim's picture cut at (X, Y) byte for byte, and fit
 * equals an area average of grim's picture within one step per channel,
 * also after the background changed. Skipped without sway, swaybg or grim.
 */
#include "capture/area_average.h"
#include "capture/client_fixture.h"
#include "wayland_sway_fixture.h"

using namespace Test;

namespace {

/* grim's picture as XRGB, rows packed */
std::vector<uint32_t> xrgb_of(Rgb_image const &image)
{
    return image.region(0, 0, image.w, image.h);
}

} /* anonymous namespace */

TEST(Wayland_view, crop_equals_grim_cut_and_fit_an_area_average)
{
    if (!sway_installed()) GTEST_SKIP() << "sway, swaybg or grim is not installed";
    Sway_fixture s(1366, 768);
    if (!s.start() || !s.show(3)) return;

    /* inside, across the right and the bottom edge, beyond */
    struct Row
    {
        int x, y;
    } const crops[] = {{0, 0}, {300, 100}, {1000, 50}, {100, 500}, {1300, 700}, {2000, 0}};
    for (Row const &c : crops) {
        std::string const view = "crop:" + std::to_string(c.x) + "," + std::to_string(c.y);
        Service_process service({"--source", "wayland:" + s.sway.socket_name(), "--view", view},
                                s.env());
        Capture::Service::Socket_connector connector(service.socket_path());
        Host::Host_env env(connector, roomy);
        Screen screen(env, "wayland crop", 640, 480);
        screen.capture();
        EXPECT_EQ(
            first_difference(screen.pixels(), s.shown.region(c.x, c.y, 640, 480).data(), 640, 480),
            "")
            << view;
    }

    Service_process service({"--source", "wayland:" + s.sway.socket_name(), "--view", "fit"},
                            s.env());
    Capture::Service::Socket_connector connector(service.socket_path());
    Host::Host_env env(connector, roomy);
    Screen screen(env, "wayland fit", 640, 480);
    Capture::Service::Screen_size const size{1366, 768};
    Capture::Service::View_layout const l = Capture::Service::view_layout(
        Capture::Service::View_spec{Capture::Service::View_spec::Kind::FIT, 0, 0}, {0, 0}, size,
        640, 480);
    Capture::Service::Screen_size const o{l.shown.w, l.shown.h};
    auto fit_differs = [&] {
        return off_by_more_than_one(screen.pixels() + l.shown.y * 640 + l.shown.x, 640,
                                    area_average(xrgb_of(s.shown), size, o), o);
    };
    EXPECT_EQ(screen.capture().rects[0], (Capture::Rect{0, 0, 640, 480}));
    EXPECT_EQ(fit_differs(), "");
    EXPECT_TRUE(screen.capture().rects[0].empty()); /* unchanged */

    ASSERT_TRUE(s.show(4));
    Capture::Rect const changed = screen.capture().rects[0];
    EXPECT_EQ(changed, l.shown);
    EXPECT_EQ(fit_differs(), "");
}

/* a new mode of the output is followed by the next capture */
TEST(Wayland_view, fit_follows_a_new_mode)
{
    if (!sway_installed()) GTEST_SKIP() << "sway, swaybg or grim is not installed";
    Sway_fixture s(1280, 800);
    if (!s.start() || !s.show(5)) return;

    Service_process service({"--source", "wayland:" + s.sway.socket_name(), "--view", "fit"},
                            s.env());
    Capture::Service::Socket_connector connector(service.socket_path());
    Host::Host_env env(connector, roomy);
    Screen screen(env, "wayland fit", 640, 480);
    EXPECT_EQ(screen.capture().rects[0], (Capture::Rect{0, 0, 640, 480}));

    ASSERT_TRUE(s.sway.run({"/usr/bin/swaymsg", "output", "HEADLESS-1", "mode", "800x600"}));
    Rgb_image shown;
    ASSERT_TRUE(within(10000, [&] { return s.sway.grim(shown) && shown.w == 800; }));
    EXPECT_EQ(screen.capture().rects[0], (Capture::Rect{0, 0, 640, 480}));

    /* swaybg draws the new size in its own time: compare once the picture stands still */
    Capture::Service::Screen_size const o{640, 480};
    std::string diff = "not compared";
    for (int tries = 0; tries < 100 && !diff.empty(); tries++) {
        Rgb_image before, after;
        if (!s.sway.grim(before)) continue;
        screen.capture();
        if (!s.sway.grim(after) || !(before == after) || after.w != 800) continue;
        diff = off_by_more_than_one(screen.pixels(), 640,
                                    area_average(xrgb_of(after), {800, 600}, o), o);
    }
    EXPECT_EQ(diff, "");
}

/*
 * A region of an output: a small one, partly beside it, equals grim's
 * picture cut byte for byte, in both forms; a larger one is within one step
 * of the area average of grim's cut.
 */
TEST(Wayland_view, a_region_equals_grim_cut_or_averaged)
{
    if (!sway_installed()) GTEST_SKIP() << "sway, swaybg or grim is not installed";
    Sway_fixture s(1366, 768);
    if (!s.start() || !s.show(6)) return;

    auto capture = [&](std::string const &view) {
        Service_process service({"--source", "wayland:" + s.sway.socket_name(), "--view", view},
                                s.env());
        Capture::Service::Socket_connector connector(service.socket_path());
        Host::Host_env env(connector, roomy);
        Screen screen(env, "wayland region", 640, 480);
        screen.capture();
        return std::vector<uint32_t>(screen.pixels(), screen.pixels() + 640 * 480);
    };

    /* 400 x 300 at (1166, 600): its right and bottom parts are beside the output */
    std::vector<uint32_t> const small = capture("1166,600 400x300");
    std::vector<uint32_t> expected(640 * 480, 0);
    std::vector<uint32_t> const part = s.shown.region(1166, 600, 400, 300);
    for (int y = 0; y < 300; y++)
        for (int x = 0; x < 400; x++)
            if (1166 + x < 1366 && 600 + y < 768)
                expected[(size_t)(90 + y) * 640 + 120 + x] = part[(size_t)y * 400 + x];
    EXPECT_EQ(first_difference(small.data(), expected.data(), 640, 480), "");
    EXPECT_EQ(small, capture("region:1166,600,400x300"));

    Capture::Service::View_spec const view{Capture::Service::View_spec::Kind::REGION, 100, 50, 1000,
                                           700};
    Capture::Service::View_layout const l =
        Capture::Service::view_layout(view, {0, 0}, {1366, 768}, 640, 480);
    Capture::Service::Screen_size const o{l.shown.w, l.shown.h};
    std::vector<uint32_t> const scaled = capture(Capture::Service::view_text(view));
    EXPECT_EQ(off_by_more_than_one(scaled.data() + l.shown.y * 640 + l.shown.x, 640,
                                   area_average(s.shown.region(100, 50, 1000, 700), {1000, 700}, o),
                                   o),
              "");
}
