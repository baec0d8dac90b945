// SPDX-License-Identifier: Apache-2.0
/*
 * Views of the x11 source against Xvfb: crop:X,Y equals xwd's dump cut at
 * (X, Y) byte for byte, and fit equals an area average of a full grab
 * within one step per channel, also after partial redraws. The source and
 * its targets run in the test's process. Skipped without Xvfb.
 */
#include "capture/area_average.h"
#include "capture/client_fixture.h"
#include "x11_painter.h"

#include "capture/x11/x11_source.h"

#include "support/headless_sway.h"
#include "support/log_recorder.h"
#include "support/process.h"
#include "support/rgb_image.h"
#include "support/x_server.h"
#include "support/xwd.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <random>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

using namespace Test;
using namespace Capture::Service;
using Capture::Rect;

namespace {

enum : unsigned { BUF_W = 640, BUF_H = 480 };

/* a session's buffer: a mapped memfd, as the service makes it */
struct Memfd_buffer
{
    unsigned long const size = BUF_W * BUF_H * 4;
    int fd                   = memfd_create("x11-view-test", MFD_CLOEXEC);
    uint32_t *base           = nullptr;

    Memfd_buffer()
    {
        if (fd >= 0 && ftruncate(fd, (off_t)size) == 0)
            base = static_cast<uint32_t *>(
                mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    }
    ~Memfd_buffer()
    {
        if (base) munmap(base, size);
        if (fd >= 0) close(fd);
    }

    Pixels pixels() const { return Pixels{base, fd, size, BUF_W, BUF_H}; }
};

/* an X server of `s` showing a random picture; null (with a failure) when it did not start */
struct Random_screen
{
    Screen_size size;
    ::Test::Xvfb xvfb;
    std::unique_ptr<X11_painter> painter{};

    Random_screen(Screen_size s, std::mt19937 &random) : size(s), xvfb((unsigned)s.w, (unsigned)s.h)
    {
        if (xvfb.display().empty()) return;
        painter                             = std::make_unique<X11_painter>(xvfb.display());
        std::vector<uint32_t> const picture = random_picture(s, random);
        painter->put(0, 0, (unsigned)s.w, (unsigned)s.h, picture.data());
    }
};

/* the copy path too: the service reads the variable when it opens the display */
struct Copy_mode
{
    explicit Copy_mode(bool on)
    {
        if (on) setenv("TARNIC_CAPTURE_X11_COPY", "1", 1);
    }
    ~Copy_mode() { unsetenv("TARNIC_CAPTURE_X11_COPY"); }
};

} /* anonymous namespace */

TEST(X11_view, crop_equals_xwd_cut_at_its_corner)
{
    if (!::Test::xvfb_installed()) GTEST_SKIP() << "Xvfb is not installed";
    std::mt19937 random(5);
    Random_screen screen({1280, 800}, random);
    ASSERT_TRUE(screen.painter && screen.painter->ok()) << screen.xvfb.log();

    std::string const dump = screen.xvfb.dir() + "/root.xwd";
    ASSERT_EQ(screen.xvfb.run({"/usr/bin/xwd", "-root", "-silent", "-out", dump}), 0);
    ::Test::Xwd_image const root = ::Test::read_xwd(dump);
    ASSERT_EQ(root.error, "");

    X11_source source(screen.xvfb.display());
    struct Row
    {
        int x, y;
    } const rows[] = {
        {0, 0},     {300, 200},   /* inside */
        {1000, 10}, {20, 600},    /* across the right and the bottom edge */
        {900, 500}, {1279, 799},  /* across both */
        {1280, 0},  {5000, 5000}, /* beyond */
    };
    for (Row const &row : rows) {
        Memfd_buffer buffer;
        ASSERT_NE(buffer.base, nullptr);
        memset(buffer.base, 0x5a, buffer.size);
        auto target =
            source.target(buffer.pixels(), View_spec{View_spec::Kind::CROP, row.x, row.y});
        target->capture({0, 0});
        for (unsigned y = 0; y < BUF_H; y++)
            for (unsigned x = 0; x < BUF_W; x++)
                ASSERT_EQ(buffer.base[y * BUF_W + x], root.at(row.x + (int)x, row.y + (int)y))
                    << "crop:" << row.x << "," << row.y << ", pixel " << x << "," << y;
    }
}

TEST(X11_view, fit_equals_an_area_average_also_after_redraws)
{
    if (!::Test::xvfb_installed()) GTEST_SKIP() << "Xvfb is not installed";
    std::mt19937 random(9);
    for (Screen_size const s : {Screen_size{1920, 1080}, Screen_size{1366, 768}}) {
        Random_screen screen(s, random);
        ASSERT_TRUE(screen.painter && screen.painter->ok()) << screen.xvfb.log();
        for (bool copy : {false, true}) {
            Copy_mode const mode(copy);
            X11_source source(screen.xvfb.display());
            Memfd_buffer buffer;
            ASSERT_NE(buffer.base, nullptr);
            auto target = source.target(buffer.pixels(), View_spec{View_spec::Kind::FIT, 0, 0});
            View_layout const l =
                view_layout(View_spec{View_spec::Kind::FIT, 0, 0}, {0, 0}, s, BUF_W, BUF_H);
            Screen_size const o{l.shown.w, l.shown.h};
            std::string const what =
                std::to_string(s.w) + "x" + std::to_string(s.h) + (copy ? ", copied" : "");

            auto check = [&](char const *when) {
                std::vector<uint32_t> const full =
                    screen.painter->grab(0, 0, (unsigned)s.w, (unsigned)s.h);
                EXPECT_EQ(off_by_more_than_one(buffer.base + l.shown.y * BUF_W + l.shown.x, BUF_W,
                                               area_average(full, s, o), o),
                          "")
                    << what << ", " << when;
                for (unsigned y = 0; y < BUF_H; y++)
                    for (unsigned x = 0; x < BUF_W; x++)
                        if (!inside(l.shown, x, y)) {
                            ASSERT_EQ(buffer.base[y * BUF_W + x], 0u)
                                << what << ", bar " << x << "," << y;
                        }
            };
            EXPECT_EQ(target->capture({0, 0}).rects[0], (Rect{0, 0, BUF_W, BUF_H}));
            check("first capture");

            for (int redraw = 0; redraw < 4; redraw++) {
                Rect const r{(int)(random() % s.w), (int)(random() % s.h),
                             1 + (int)(random() % 300), 1 + (int)(random() % 200)};
                screen.painter->fill(r, random() & 0xffffff);
                Rect const c  = target->capture({0, 0}).rects[0];
                Rect const on = intersection(r, Rect{0, 0, s.w, s.h});
                /* the report holds what reads the redrawn rectangle */
                EXPECT_TRUE(c.x <= l.shown.x + on.x * o.w / s.w &&
                            c.y <= l.shown.y + on.y * o.h / s.h &&
                            c.x + c.w >= l.shown.x + (on.x + on.w) * o.w / s.w &&
                            c.y + c.h >= l.shown.y + (on.y + on.h) * o.h / s.h)
                    << what;
                check("after a redraw");
            }
            Capture::Affected_rects const none = target->capture({0, 0});
            for (Rect const &r : none.rects) EXPECT_TRUE(r.empty()) << what;
        }
    }
}

/*
 * region:X,Y,WxH against xwd's dump: at an exact 2x ratio each pixel is the
 * mean of its 2 x 2 block within one step; at another ratio within one step
 * of the exact area average; a small region and one partly beside the
 * screen byte for byte; grim's form gives the same bytes. Then redraws
 * inside and beside a region keep it equal.
 */
TEST(X11_view, a_region_equals_xwd_averaged_or_cut)
{
    if (!::Test::xvfb_installed()) GTEST_SKIP() << "Xvfb is not installed";
    std::mt19937 random(21);
    Screen_size const s{1600, 1200};
    Random_screen screen(s, random);
    ASSERT_TRUE(screen.painter && screen.painter->ok()) << screen.xvfb.log();
    std::string const dump = screen.xvfb.dir() + "/root.xwd";
    ASSERT_EQ(screen.xvfb.run({"/usr/bin/xwd", "-root", "-silent", "-out", dump}), 0);
    ::Test::Xwd_image const root = ::Test::read_xwd(dump);
    ASSERT_EQ(root.error, "");

    X11_source source(screen.xvfb.display());
    auto capture = [&](std::string const &text) {
        std::optional<View_spec> const view = parse_view(text);
        EXPECT_TRUE(view) << text;
        Memfd_buffer buffer;
        memset(buffer.base, 0x5a, buffer.size);
        source.target(buffer.pixels(), view.value_or(View_spec{}))->capture({0, 0});
        return std::vector<uint32_t>(buffer.base, buffer.base + BUF_W * BUF_H);
    };
    auto cut_of_root = [&](int x, int y, int w, int h) {
        std::vector<uint32_t> px((size_t)w * h);
        for (int j = 0; j < h; j++)
            for (int i = 0; i < w; i++) px[(size_t)j * w + i] = root.at(x + i, y + j);
        return px;
    };

    /* exactly 2x: each output pixel from its own 2 x 2 block of the dump */
    std::vector<uint32_t> const twice = capture("region:101,57,1280x960");
    for (int y = 0; y < (int)BUF_H; y++)
        for (int x = 0; x < (int)BUF_W; x++)
            for (int c = 0; c < 24; c += 8) {
                int sum = 0;
                for (int k = 0; k < 4; k++)
                    sum += root.at(101 + 2 * x + k % 2, 57 + 2 * y + k / 2) >> c & 0xff;
                int const got = twice[(size_t)y * BUF_W + x] >> c & 0xff;
                ASSERT_LE(std::abs(got * 4 - sum), 4) << "pixel " << x << "," << y;
            }

    /* another ratio, inside and partly beside the screen: the exact area average of the cut */
    struct Scaled
    {
        int x, y, w, h;
    } const scaled[] = {{37, 21, 1001, 777}, {-300, 900, 1000, 700}};
    for (Scaled const &g : scaled) {
        std::string const text = "region:" + std::to_string(g.x) + "," + std::to_string(g.y) + "," +
                                 std::to_string(g.w) + "x" + std::to_string(g.h);
        View_layout const l = view_layout(*parse_view(text), {0, 0}, s, BUF_W, BUF_H);
        Screen_size const o{l.shown.w, l.shown.h};
        std::vector<uint32_t> const got = capture(text);
        EXPECT_EQ(off_by_more_than_one(got.data() + l.shown.y * BUF_W + l.shown.x, BUF_W,
                                       area_average(cut_of_root(g.x, g.y, g.w, g.h), {g.w, g.h}, o),
                                       o),
                  "")
            << text;
    }

    /* small ones 1:1 in the middle, black around them and beside the screen */
    struct Small
    {
        int x, y, w, h;
    } const small[] = {{500, 400, 300, 200}, {1450, 1100, 400, 300}, {-20, -10, 640, 480}};
    for (Small const &g : small) {
        std::string const text = std::to_string(g.x) + "," + std::to_string(g.y) + " " +
                                 std::to_string(g.w) + "x" + std::to_string(g.h);
        std::vector<uint32_t> const got = capture(text);
        int const left = ((int)BUF_W - g.w) / 2, top = ((int)BUF_H - g.h) / 2;
        for (int y = 0; y < (int)BUF_H; y++)
            for (int x = 0; x < (int)BUF_W; x++) {
                int const i = x - left, j = y - top;
                bool const in = i >= 0 && j >= 0 && i < g.w && j < g.h;
                ASSERT_EQ(got[(size_t)y * BUF_W + x], in ? root.at(g.x + i, g.y + j) : 0u)
                    << text << ", pixel " << x << "," << y;
            }
        EXPECT_EQ(got, capture("region:" + std::to_string(g.x) + "," + std::to_string(g.y) + "," +
                               std::to_string(g.w) + "x" + std::to_string(g.h)))
            << text;
    }
    EXPECT_EQ(capture("37,21 1001x777"), capture("region:37,21,1001x777"));

    /* redraws inside and beside a scaled region, followed through damage */
    Memfd_buffer buffer;
    View_spec const view{View_spec::Kind::REGION, 200, 100, 1000, 900};
    auto target         = source.target(buffer.pixels(), view);
    View_layout const l = view_layout(view, {0, 0}, s, BUF_W, BUF_H);
    Screen_size const o{l.shown.w, l.shown.h};
    target->capture({0, 0});
    for (Rect const r :
         {Rect{150, 80, 200, 200}, Rect{0, 0, 100, 100}, Rect{1100, 950, 300, 300}}) {
        screen.painter->fill(r, random() & 0xffffff);
        target->capture({0, 0});
        std::vector<uint32_t> const full = screen.painter->grab(0, 0, (unsigned)s.w, (unsigned)s.h);
        EXPECT_EQ(off_by_more_than_one(
                      buffer.base + l.shown.y * BUF_W + l.shown.x, BUF_W,
                      area_average(cut(full, s, 200, 100, 1000, 900), {1000, 900}, o), o),
                  "")
            << "after a redraw at " << r.x << "," << r.y;
    }
}

/*
 * Two virtual monitors side by side (xrandr --setmonitor): output=NAME
 * shows one of them, through either view; one that moves is followed, one
 * that is gone fails the capture with its name, one that never was fails
 * the start.
 */
TEST(X11_view, an_output_is_a_monitor_of_the_display)
{
    if (!::Test::xvfb_installed()) GTEST_SKIP() << "Xvfb is not installed";
    std::mt19937 random(13);
    Screen_size const s{1920, 1080};
    Random_screen screen(s, random);
    ASSERT_TRUE(screen.painter && screen.painter->ok()) << screen.xvfb.log();
    auto xrandr = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "xrandr");
        return screen.xvfb.run(args);
    };
    ASSERT_EQ(xrandr({"--setmonitor", "LEFT", "1000/254x1080/286+0+0", "none"}), 0);
    ASSERT_EQ(xrandr({"--setmonitor", "RIGHT", "920/254x700/286+1000+0", "none"}), 0);
    std::vector<uint32_t> const full = screen.painter->grab(0, 0, (unsigned)s.w, (unsigned)s.h);

    /* the part of the screen at (x, y) of w x h, rows packed */
    auto part = [&](int x0, int y0, int w, int h) {
        std::vector<uint32_t> px((size_t)w * h);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                px[(size_t)y * w + x] = full[(size_t)(y0 + y) * s.w + x0 + x];
        return px;
    };

    X11_source source(screen.xvfb.display() + ",output=RIGHT");
    EXPECT_NE(source.description().find("output RIGHT (920x700 at 1000,0"), std::string::npos)
        << source.description();
    {
        Memfd_buffer buffer;
        auto crop = source.target(buffer.pixels(), View_spec{View_spec::Kind::CROP, 300, 300});
        crop->capture({0, 0});
        for (unsigned y = 0; y < BUF_H; y++)
            for (unsigned x = 0; x < BUF_W; x++) {
                bool const on = x + 300 < 920 && y + 300 < 700;
                ASSERT_EQ(buffer.base[y * BUF_W + x],
                          on ? full[(size_t)(y + 300) * s.w + 1000 + 300 + x] : 0u)
                    << "crop, pixel " << x << "," << y;
            }
    }

    Memfd_buffer buffer;
    auto fit        = source.target(buffer.pixels(), View_spec{View_spec::Kind::FIT, 0, 0});
    auto fit_equals = [&](int x0, int w, int h, uint32_t const *base) {
        View_layout const l =
            view_layout(View_spec{View_spec::Kind::FIT, 0, 0}, {0, 0}, {w, h}, BUF_W, BUF_H);
        Screen_size const o{l.shown.w, l.shown.h};
        return off_by_more_than_one(base + l.shown.y * BUF_W + l.shown.x, BUF_W,
                                    area_average(part(x0, 0, w, h), {w, h}, o), o);
    };
    fit->capture({0, 0});
    EXPECT_EQ(fit_equals(1000, 920, 700, buffer.base), "");

    /* moved and resized */
    ASSERT_EQ(xrandr({"--delmonitor", "RIGHT"}), 0);
    ASSERT_EQ(xrandr({"--setmonitor", "RIGHT", "800/254x800/286+1100+200", "none"}), 0);
    EXPECT_EQ(fit->capture({0, 0}).rects[0], (Rect{0, 0, BUF_W, BUF_H}));
    std::vector<uint32_t> const moved = part(1100, 200, 800, 800);
    View_layout const l =
        view_layout(View_spec{View_spec::Kind::FIT, 0, 0}, {0, 0}, {800, 800}, BUF_W, BUF_H);
    Screen_size const o{l.shown.w, l.shown.h};
    EXPECT_EQ(off_by_more_than_one(buffer.base + l.shown.y * BUF_W + l.shown.x, BUF_W,
                                   area_average(moved, {800, 800}, o), o),
              "");

    ASSERT_EQ(xrandr({"--delmonitor", "RIGHT"}), 0);
    try {
        fit->capture({0, 0});
        ADD_FAILURE() << "a capture of a gone output succeeded";
    } catch (Capture_error const &e) {
        EXPECT_STREQ(e.what(), "x11 source: the output RIGHT is gone");
    }

    try {
        X11_source const nope(screen.xvfb.display() + ",output=NOPE");
        ADD_FAILURE() << "output=NOPE started";
    } catch (Source_unavailable const &e) {
        EXPECT_STREQ(e.what(),
                     "x11 source: the output NOPE is not there; the source has LEFT, screen");
    }

    /* back again: a new session shows it, with no new source */
    ASSERT_EQ(xrandr({"--setmonitor", "RIGHT", "920/254x700/286+1000+0", "none"}), 0);
    Memfd_buffer again;
    source.target(again.pixels(), View_spec{View_spec::Kind::FIT, 0, 0})->capture({0, 0});
    EXPECT_EQ(fit_equals(1000, 920, 700, again.base), "");
}

/* a root window that RandR resizes is followed by the next capture */
TEST(X11_view, fit_follows_a_new_screen_size)
{
    if (!::Test::xvfb_installed()) GTEST_SKIP() << "Xvfb is not installed";
    std::mt19937 random(17);
    Random_screen screen({1920, 1080}, random);
    ASSERT_TRUE(screen.painter && screen.painter->ok()) << screen.xvfb.log();
    X11_source source(screen.xvfb.display());
    Memfd_buffer buffer;
    auto fit = source.target(buffer.pixels(), View_spec{View_spec::Kind::FIT, 0, 0});
    fit->capture({0, 0});

    /* Xvfb's one output keeps its mode and xrandr says so, but the root window is resized */
    screen.xvfb.run({"xrandr", "--fb", "1280x960"});
    std::string const dump = screen.xvfb.dir() + "/root.xwd";
    ASSERT_EQ(screen.xvfb.run({"/usr/bin/xwd", "-root", "-silent", "-out", dump}), 0);
    ::Test::Xwd_image const root = ::Test::read_xwd(dump);
    ASSERT_EQ(root.error, "");
    ASSERT_EQ(root.w, 1280u);

    EXPECT_EQ(fit->capture({0, 0}).rects[0], (Rect{0, 0, BUF_W, BUF_H}));
    EXPECT_EQ(off_by_more_than_one(buffer.base, BUF_W,
                                   area_average(root.pixels, {1280, 960}, {640, 480}), {640, 480}),
              "");
}

/* captures while RandR resizes the root window meanwhile: none fails */
TEST(X11_view, captures_during_resizes_do_not_fail)
{
    if (!::Test::xvfb_installed()) GTEST_SKIP() << "Xvfb is not installed";
    std::mt19937 random(23);
    Random_screen screen({1920, 1080}, random);
    ASSERT_TRUE(screen.painter && screen.painter->ok()) << screen.xvfb.log();
    X11_source source(screen.xvfb.display());
    Memfd_buffer buffer;
    /* a fitted view grabs the whole screen, so a grab runs into a screen that shrank */
    auto fit = source.target(buffer.pixels(), View_spec{View_spec::Kind::FIT, 0, 0});

    std::atomic<bool> resizing{true};
    std::thread resizer([&] {
        for (int i = 0; i < 16; i++) {
            screen.xvfb.run({"xrandr", "--fb", i % 2 ? "1920x1080" : "1280x960"});
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        resizing = false;
    });
    unsigned captures = 0, failures = 0;
    std::string failure;
    while (resizing) {
        try {
            fit->capture({0, 0});
        } catch (Capture_error const &e) {
            failures++;
            failure = e.what();
        }
        captures++;
    }
    resizer.join();
    EXPECT_EQ(failures, 0u) << "of " << captures << " captures: " << failure;
}

namespace {

/* a window that ImageMagick's display shows a random picture in, 1:1 at (x, y) */
struct Shown_picture
{
    Rgb_image picture;
    std::unique_ptr<Background> viewer{};
    std::string id{};     /* as xdotool prints it, decimal; empty when it did not come up */
    std::string search{}; /* what the last search said, for failure messages */

    Shown_picture(X_server const &x, std::string const &title, unsigned w, unsigned h, int at_x,
                  int at_y, unsigned seed)
        : picture(random_picture(w, h, seed))
    {
        std::string const file = x.dir() + "/" + title + ".png";
        write_file(file, png_of(picture));
        viewer = std::make_unique<Background>(
            std::vector<std::string>{"display", "-title", title, "-geometry",
                                     "+" + std::to_string(at_x) + "+" + std::to_string(at_y), file},
            x.dir() + "/" + title + ".log", Spawn_options{.extra_env = {"DISPLAY=" + x.display()}});
        /*
         * a search ends at once, empty, on an X error about a window that went away meanwhile
         * (the viewer opens and closes windows while it starts), so it is asked again
         */
        within(20000, [&] {
            Result const found =
                shell("DISPLAY=" + x.display() +
                          " timeout 20 xdotool search --sync --onlyvisible --name " + title,
                      30);
            id     = found.out.substr(0, found.out.find('\n'));
            search = found.shown();
            return !id.empty();
        });
    }

    uint32_t xrgb(int x, int y) const { return picture.xrgb(x, y); }
};

/* `xwd -id` of the window without its border */
Xwd_image window_dump(X_server const &x, std::string const &id)
{
    std::string const dump = x.dir() + "/window.xwd";
    if (x.run({"/usr/bin/xwd", "-id", id, "-nobdrs", "-silent", "-out", dump}) != 0) return {};
    return read_xwd(dump);
}

/* xdotool's command against the server; its exit status */
int xdotool(X_server const &x, std::string const &command)
{
    return shell("DISPLAY=" + x.display() + " xdotool " + command, 30).status;
}

bool xdotool_installed()
{
    return access("/usr/bin/xdotool", X_OK) == 0 && access("/usr/bin/display", X_OK) == 0;
}

} /* anonymous namespace */

/*
 * window=ID: the buffer shows the window's own pixels at the view's corner,
 * byte for byte, in place, moved partly off the screen, resized, and half
 * covered by another window; a closed window ends the capture in one line.
 */
TEST(X11_window, shows_its_own_pixels_wherever_it_goes_and_under_others)
{
    if (!::Test::xvfb_installed()) GTEST_SKIP() << "Xvfb is not installed";
    if (!xdotool_installed()) GTEST_SKIP() << "xdotool or ImageMagick is not installed";
    ::Test::Xvfb xvfb(1024, 768);
    ASSERT_FALSE(xvfb.display().empty()) << xvfb.log();
    Shown_picture shown(xvfb, "tarnic-window", 300, 200, 50, 60, 1);
    ASSERT_FALSE(shown.id.empty()) << shown.search << shown.viewer->log();
    /* the viewer draws in its own time */
    ASSERT_TRUE(within(20000, [&] {
        Xwd_image const d = window_dump(xvfb, shown.id);
        return d.w == 300 && d.pixels == shown.picture.region(0, 0, 300, 200);
    }));

    char hex[16];
    snprintf(hex, sizeof(hex), "0x%lx", std::stoul(shown.id));
    X11_source source(xvfb.display() + ",window=" + hex);
    EXPECT_NE(source.description().find("window " + std::string(hex) + " (300x200, composite"),
              std::string::npos)
        << source.description();
    Memfd_buffer buffer;
    auto target = source.target(buffer.pixels(), View_spec{});
    /* the w x h window at the buffer's corner, black beside it */
    auto differs = [&](std::function<uint32_t(int, int)> const &pixel, int w, int h) {
        for (int y = 0; y < (int)BUF_H; y++)
            for (int x = 0; x < (int)BUF_W; x++) {
                uint32_t const want = x < w && y < h ? pixel(x, y) : 0u;
                if (buffer.base[(size_t)y * BUF_W + x] != want)
                    return "pixel " + std::to_string(x) + "," + std::to_string(y);
            }
        return std::string();
    };
    auto picture = [&](int x, int y) { return shown.xrgb(x, y); };

    target->capture({0, 0});
    EXPECT_EQ(differs(picture, 300, 200), "") << "in place";

    /* the same through tarnic-capture, whose sessions are confined */
    {
        Service_process service({"--source", "x11:" + xvfb.display() + ",window=" + hex});
        Capture::Service::Socket_connector connector(service.socket_path());
        Host::Host_env env(connector, roomy);
        Screen screen(env, "window", BUF_W, BUF_H);
        screen.capture();
        std::vector<uint32_t> expected(BUF_W * BUF_H, 0);
        for (int y = 0; y < 200; y++)
            for (int x = 0; x < 300; x++) expected[(size_t)y * BUF_W + x] = shown.xrgb(x, y);
        EXPECT_EQ(first_difference(screen.pixels(), expected.data(), BUF_W, BUF_H), "")
            << "through the service";
    }

    /* ,cursor: the pointer drawn where it is over the window, in the window's coordinates */
    {
        X11_source pointed(xvfb.display() + ",window=" + hex + ",cursor");
        Memfd_buffer pointed_buffer;
        auto pointer = pointed.target(pointed_buffer.pixels(), View_spec{});
        /* the pixels unlike the picture: how many, and how many beyond 32 of (x, y) */
        auto changed = [&](int px, int py) {
            std::pair<unsigned, unsigned> count{0, 0};
            for (int y = 0; y < 200; y++)
                for (int x = 0; x < 300; x++)
                    if (pointed_buffer.base[(size_t)y * BUF_W + x] != shown.xrgb(x, y)) {
                        count.first++;
                        if (std::abs(x - px) > 32 || std::abs(y - py) > 32) count.second++;
                    }
            return count;
        };
        /* the window's pixels begin inside its border of 2 */
        ASSERT_EQ(
            xdotool(xvfb, "mousemove " + std::to_string(52 + 20) + " " + std::to_string(62 + 30)),
            0);
        pointer->capture({0, 0});
        auto const over = changed(20, 30);
        EXPECT_GT(over.first, 0u) << "the pointer over the window";
        EXPECT_EQ(over.second, 0u) << "only near the pointer";
        ASSERT_EQ(xdotool(xvfb, "mousemove 700 700"), 0);
        pointer->capture({0, 0});
        EXPECT_EQ(changed(20, 30).first, 0u) << "the pointer beside the window";
    }

    ASSERT_EQ(xdotool(xvfb, "windowmove " + shown.id + " 900 650"), 0);
    target->capture({0, 0});
    EXPECT_EQ(differs(picture, 300, 200), "") << "moved partly off the screen";

    ASSERT_EQ(xdotool(xvfb, "windowmove " + shown.id + " 100 100"), 0);
    ASSERT_EQ(xdotool(xvfb, "windowsize " + shown.id + " 200 150"), 0);
    /* the viewer scales the picture to the new size: the server's own dump is the reference */
    Xwd_image resized;
    EXPECT_TRUE(
        within(20000,
               [&] {
                   /* and has done so: the same picture a while later */
                   resized = window_dump(xvfb, shown.id);
                   usleep(100000);
                   target->capture({0, 0});
                   return resized.w == 200 && resized.h == 150 &&
                          window_dump(xvfb, shown.id).pixels == resized.pixels &&
                          differs([&](int x, int y) { return resized.at(x, y); }, 200, 150).empty();
               }))
        << "resized: " << differs([&](int x, int y) { return resized.at(x, y); }, 200, 150);

    Shown_picture cover(xvfb, "tarnic-cover", 300, 300, 200, 50, 2);
    ASSERT_FALSE(cover.id.empty()) << cover.search << cover.viewer->log();
    ASSERT_TRUE(within(20000, [&] {
        Xwd_image const d = window_dump(xvfb, cover.id);
        return d.w == 300 && d.pixels == cover.picture.region(0, 0, 300, 300);
    }));
    target->capture({0, 0});
    EXPECT_EQ(differs([&](int x, int y) { return resized.at(x, y); }, 200, 150), "")
        << "half covered";
    std::string const dump = xvfb.dir() + "/root.xwd";
    ASSERT_EQ(xvfb.run({"/usr/bin/xwd", "-root", "-silent", "-out", dump}), 0);
    EXPECT_EQ(read_xwd(dump).at(102 + 150, 102 + 10),
              cover.xrgb(252 - 202, 112 - 52)) /* inside its border of 2 */
        << "the screen shows the cover there";

    /* unmapped it shows nothing; mapped again, itself */
    ASSERT_EQ(xdotool(xvfb, "windowunmap --sync " + shown.id), 0);
    target->capture({0, 0});
    EXPECT_EQ(differs(picture, 0, 0), "") << "unmapped";
    ASSERT_EQ(xdotool(xvfb, "windowmap --sync " + shown.id), 0);
    EXPECT_TRUE(within(10000, [&] {
        target->capture({0, 0});
        return differs([&](int x, int y) { return resized.at(x, y); }, 200, 150).empty();
    })) << "mapped again";

    shown.viewer.reset();
    std::string line;
    EXPECT_TRUE(within(10000, [&] {
        try {
            target->capture({0, 0});
        } catch (Capture_error const &e) {
            line = e.what();
        }
        return !line.empty();
    }));
    EXPECT_EQ(line, "x11 source: the window " + std::string(hex) + " is gone");
}

/*
 * window-name=TEXT: the first viewable window whose title holds TEXT; one
 * that closes leaves the buffer black until another appears, which is
 * shown then. Without Composite the window is read from the screen, and the
 * log says so.
 */
TEST(X11_window, a_title_finds_the_window_again_and_no_composite_reads_the_screen)
{
    if (!::Test::xvfb_installed()) GTEST_SKIP() << "Xvfb is not installed";
    if (!xdotool_installed()) GTEST_SKIP() << "xdotool or ImageMagick is not installed";
    for (bool composite : {true, false}) {
        ::Test::Xvfb xvfb(800, 600,
                          composite ? std::vector<std::string>{}
                                    : std::vector<std::string>{"-extension", "Composite"});
        ASSERT_FALSE(xvfb.display().empty()) << xvfb.log();
        auto first = std::make_unique<Shown_picture>(xvfb, "tarnic-titled-1", 120, 90, 10, 10, 3);
        ASSERT_FALSE(first->id.empty()) << first->search << first->viewer->log();
        ASSERT_TRUE(within(20000, [&] {
            Xwd_image const d = window_dump(xvfb, first->id);
            return d.w == 120 && d.pixels == first->picture.region(0, 0, 120, 90);
        }));

        Log_recorder log;
        X11_source source(xvfb.display() + ",window-name=titled");
        EXPECT_EQ(log.text().find("lacks Composite") != std::string::npos, !composite)
            << log.text();
        Memfd_buffer buffer;
        auto target = source.target(buffer.pixels(), View_spec{});
        auto shows  = [&](Shown_picture const *p, int w, int h) {
            for (int y = 0; y < (int)BUF_H; y++)
                for (int x = 0; x < (int)BUF_W; x++)
                    if (buffer.base[(size_t)y * BUF_W + x] !=
                        (p && x < w && y < h ? p->xrgb(x, y) : 0u))
                        return false;
            return true;
        };
        target->capture({0, 0});
        EXPECT_TRUE(shows(first.get(), 120, 90)) << (composite ? "composite" : "from the screen");

        first.reset();
        EXPECT_TRUE(within(10000, [&] {
            target->capture({0, 0});
            return shows(nullptr, 0, 0);
        })) << "black while none is there";

        Shown_picture const second(xvfb, "tarnic-titled-2", 100, 80, 300, 200, 4);
        ASSERT_FALSE(second.id.empty()) << second.search << second.viewer->log();
        EXPECT_TRUE(within(20000, [&] {
            target->capture({0, 0});
            return shows(&second, 100, 80);
        })) << "the next window so titled";
    }
}
