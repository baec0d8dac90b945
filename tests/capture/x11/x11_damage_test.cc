// SPDX-License-Identifier: Apache-2.0
/*
 * Damage tracking of the x11 source against Xvfb: after any drawing, a
 * capture equals a full grab of the screen byte for byte, and reports
 * exactly the bounding rectangle of the drawing within its region.
 */
#include "capture/xvfb.h"
#include "x11_painter.h"

#include <random>

using namespace Test;
using Capture::Protocol::Rect;

namespace {

/* `r` clipped to the screen, then to the region at (x, y) of w x h, in buffer coordinates */
Rect seen_by(Rect r, int x, int y, unsigned w, unsigned h)
{
    long const x0 = std::max<long>({r.x, 0, x}), y0 = std::max<long>({r.y, 0, y});
    long const x1 = std::min<long>({(long)r.x + r.w, SCREEN_W, (long)x + w});
    long const y1 = std::min<long>({(long)r.y + r.h, SCREEN_H, (long)y + h});
    if (x1 <= x0 || y1 <= y0) return Rect{0, 0, 0, 0};
    return Rect{(int)(x0 - x), (int)(y0 - y), (int)(x1 - x0), (int)(y1 - y0)};
}

std::string text(Rect r)
{
    return std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.w) + "x" +
           std::to_string(r.h);
}

/* one session's screen at a fixed region, and what it has not yet seen */
struct Viewer
{
    Screen screen;
    int x, y;
    unsigned every; /* captures on every n-th step */
    Rect pending{0, 0, 0, 0};

    Viewer(Tarnic::Env &env, char const *label, int x, int y, unsigned every)
        : screen(env, label, 640, 480),
          x(x),
          y(y),
          every(every)
    {}

    void painted(Rect r) { pending = unite(pending, seen_by(r, x, y, screen.w, screen.h)); }

    /* capture, compare with a full grab; "" when all is well */
    std::string check(X11_painter &painter, bool first)
    {
        Capture::Affected_rects const got = screen.capture(x, y);
        Rect const expected = first ? Rect{0, 0, (int)screen.w, (int)screen.h} : pending;
        pending             = Rect{0, 0, 0, 0};

        std::vector<uint32_t> const full = painter.grab(x, y, screen.w, screen.h);
        std::string const diff = first_difference(screen.pixels(), full.data(), screen.w, screen.h);
        if (!diff.empty()) return diff;

        auto const as_rect = [](Capture::Rect const &c) { return Rect{c.x, c.y, c.w, c.h}; };
        Rect const r       = as_rect(got.rects[0]);
        bool const same    = expected.empty() ? r.x == 0 && r.y == 0 && r.w == 0 && r.h == 0
                                              : r.x == expected.x && r.y == expected.y &&
                                                 r.w == expected.w && r.h == expected.h;
        if (!same || !as_rect(got.rects[1]).empty() || !as_rect(got.rects[2]).empty())
            return "reported " + text(r) + ", expected " + text(expected);
        return "";
    }
};

/* a rectangle of one of the kinds the tests mix */
Rect random_rect(std::mt19937 &rng, Rect const &previous)
{
    auto in = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    switch (in(0, 5)) {
    case 0: /* inside the 640 x 480 area */
        return Rect{in(0, 600), in(0, 440), in(1, 40), in(1, 40)};
    case 1: /* across its right or bottom edge */
        return in(0, 1) ? Rect{in(600, 639), in(0, 470), in(2, 80), in(1, 30)}
                        : Rect{in(0, 630), in(450, 479), in(1, 30), in(2, 80)};
    case 2: /* outside it, on the screen or beyond the screen's edge */
        return in(0, 1) ? Rect{in(640, 780), in(0, 580), in(1, 30), in(1, 30)}
                        : Rect{in(-40, 700), in(580, 640), in(1, 60), in(1, 60)};
    case 3: /* a single pixel */
        return Rect{in(0, SCREEN_W - 1), in(0, SCREEN_H - 1), 1, 1};
    case 4: /* overlapping the one before */
        return Rect{previous.x + in(-5, 5), previous.y + in(-5, 5), in(1, 30), in(1, 30)};
    default: /* large, from above the screen's top-left corner */
        return Rect{in(-50, 0), in(-50, 0), in(100, 900), in(1, 200)};
    }
}

struct Mode
{
    char const *name;
    std::vector<std::string> env;
    bool shared; /* the sessions share one connection to the server */
};

Mode const modes[] = {
    {"memfd attached to the X server", {}, false},
    {"copied through SysV shared memory", {"TARNIC_CAPTURE_X11_COPY=1"}, false},
    {"sessions sharing one connection", {"TARNIC_CAPTURE_X11_CONNECTIONS=1"}, true},
};

} /* anonymous namespace */

TEST(X11_damage, captures_equal_full_grabs_after_random_drawing)
{
    if (!xvfb_installed()) GTEST_SKIP() << "Xvfb is not installed";

    for (Mode const &mode : modes) {
        Xvfb xvfb;
        ASSERT_FALSE(xvfb.display().empty()) << xvfb.log();
        X11_painter painter(xvfb.display());
        ASSERT_TRUE(painter.ok());
        painter.fill(Rect{0, 0, SCREEN_W, SCREEN_H}, 0x406080);

        Service_process service({"--source", "x11:" + xvfb.display()}, mode.env);
        ASSERT_TRUE(service.log_shows("damage tracked")) << service.log();
        Capture::Service::Socket_connector connector(service.socket_path());
        Host::Host_env env(connector, roomy);

        /*
         * Two sessions with different rhythms: one captures every step at
         * the screen's corner, the other every third step at a region that
         * crosses the screen's right and bottom edges.
         */
        Viewer fast(env, "fast", 0, 0, 1), slow(env, "slow", 300, 250, 3);
        Viewer *const viewers[] = {&fast, &slow};
        for (Viewer *v : viewers) ASSERT_EQ(v->check(painter, true), "") << mode.name;
        char const *const shared = "sessions share connections";
        if (mode.shared)
            EXPECT_TRUE(service.log_shows(shared)) << service.log();
        else
            EXPECT_EQ(service.log().find(shared), std::string::npos) << service.log();

        std::mt19937 rng(1234);
        Rect previous{100, 100, 10, 10};
        for (unsigned step = 1; step <= 90; step++) {
            /* some steps draw nothing: an unchanged screen reports nothing */
            unsigned const paints = step % 5 == 0 ? 0 : rng() % 4;
            for (unsigned i = 0; i < paints; i++) {
                Rect const r = random_rect(rng, previous);
                previous     = r;
                /* any value in the unused byte, which a capture must clear */
                painter.fill(r, (uint32_t)rng());
                for (Viewer *v : viewers) v->painted(r);
            }
            for (Viewer *v : viewers) {
                if (step % v->every) continue;
                ASSERT_EQ(v->check(painter, false), "")
                    << mode.name << ", step " << step << ", session at " << v->x << "," << v->y;
            }
        }
    }
}

TEST(X11_damage, a_change_right_after_a_capture_shows_in_the_next)
{
    if (!xvfb_installed()) GTEST_SKIP() << "Xvfb is not installed";
    Xvfb xvfb;
    ASSERT_FALSE(xvfb.display().empty()) << xvfb.log();
    X11_painter painter(xvfb.display());
    Service_process service({"--source", "x11:" + xvfb.display()});
    Capture::Service::Socket_connector connector(service.socket_path());
    Host::Host_env env(connector, roomy);
    Viewer viewer(env, "quick", 0, 0, 1);
    ASSERT_EQ(viewer.check(painter, true), "");

    /*
     * Each drawing is done by the server before the capture is asked for,
     * while its damage event may still be on its way to the service.
     */
    for (int i = 0; i < 200; i++) {
        Rect const r{(i * 37) % 600, (i * 23) % 440, 1 + i % 40, 1 + i % 30};
        painter.fill(r, 0x010101u * (uint32_t)i);
        viewer.painted(r);
        ASSERT_EQ(viewer.check(painter, false), "") << "drawing " << i;
    }

    /* nothing drawn: nothing changed, the same pixels */
    for (int i = 0; i < 3; i++) ASSERT_EQ(viewer.check(painter, false), "");

    /*
     * The same place again and again: once reported, a place must be
     * reported again after each capture, and many drawings between two
     * captures are one change.
     */
    Rect const same{200, 150, 64, 32};
    for (uint32_t i = 0; i < 20; i++) {
        painter.fill(same, 0x00ff00u + i);
        viewer.painted(same);
        ASSERT_EQ(viewer.check(painter, false), "") << "drawing " << i << " at the same place";
    }
    for (uint32_t i = 0; i < 500; i++) painter.fill(same, 0x800000u + i);
    viewer.painted(same);
    ASSERT_EQ(viewer.check(painter, false), "");
}

TEST(X11_damage, without_damage_every_capture_grabs_everything)
{
    if (!xvfb_installed()) GTEST_SKIP() << "Xvfb is not installed";
    Xvfb xvfb({"-extension", "DAMAGE"});
    ASSERT_FALSE(xvfb.display().empty()) << xvfb.log();
    X11_painter painter(xvfb.display());
    Service_process service({"--source", "x11:" + xvfb.display()});
    EXPECT_TRUE(service.log_shows("lacks the DAMAGE extension")) << service.log();
    Capture::Service::Socket_connector connector(service.socket_path());
    Host::Host_env env(connector, roomy);
    Screen screen(env, "plain", 640, 480);

    for (int i = 0; i < 3; i++) {
        painter.fill(Rect{10 * i, 20, 30, 40}, 0xff00ff00);
        Capture::Affected_rects const r = screen.capture();
        EXPECT_EQ(r.rects[0].w, 640);
        EXPECT_EQ(r.rects[0].h, 480);
        std::vector<uint32_t> const full = painter.grab(0, 0, 640, 480);
        EXPECT_EQ(first_difference(screen.pixels(), full.data(), 640, 480), "");
    }
    std::string const log = service.log();
    size_t const first    = log.find("DAMAGE");
    EXPECT_EQ(log.find("DAMAGE", first + 1), std::string::npos) << "said more than once:\n" << log;
}
