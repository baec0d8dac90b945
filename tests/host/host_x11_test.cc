// SPDX-License-Identifier: Apache-2.0
/*
 * A snapshot of a real X display: Xvfb on a free display, a pattern on its
 * root window, and the pixels that xwd reports as the reference.
 */
#include "host_fixture.h"

#include "support/x_server.h"
#include "support/xwd.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace Test;

namespace {

/* the 640x480 of the screen at (left, 0) */
std::vector<uint32_t> region(Xwd_image const &image, int left = 0)
{
    std::vector<uint32_t> pixels((std::size_t)WIDTH * HEIGHT);
    for (unsigned y = 0; y < HEIGHT; y++)
        for (unsigned x = 0; x < WIDTH; x++)
            pixels[(std::size_t)y * WIDTH + x] = image.at(left + (int)x, (int)y);
    return pixels;
}

/* the root window of `x` as xwd reports it (dumped into dir) */
Xwd_image root_window(Xvfb const &x, Temp_dir const &dir)
{
    Result const dump =
        shell("xwd -root -silent -display " + x.display() + " -out " + (dir / "root.xwd"));
    if (dump.status != 0) return Xwd_image{0, 0, {}, "xwd failed: " + dump.shown()};
    return read_xwd(dir / "root.xwd");
}

} /* namespace */

TEST(Host_x11, a_snapshot_equals_what_xwd_reports)
{
    if (!have_program("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    for (char const *tool : {"xwd", "xsetroot"})
        if (!have_program(tool)) GTEST_SKIP() << tool << " is not installed";

    Xvfb const x(1024, 768);
    ASSERT_NE(x.display(), "") << "Xvfb did not start:\n" << x.log();
    Temp_dir dir;

    /* a plaid of two colours on the root window; -noreset keeps it after xsetroot ends */
    Result const root =
        shell("xsetroot -display " + x.display() + " -mod 7 5 -fg '#ff8000' -bg '#2040c0'");
    ASSERT_EQ(root.status, 0) << root.shown();

    Result const snap = vfs({"--source", "x11:" + x.display(), "snapshot", dir / "x.png"});
    ASSERT_EQ(snap.status, 0) << snap.shown();

    Xwd_image const screen = root_window(x, dir);
    ASSERT_EQ(screen.error, "");
    std::vector<uint32_t> const reference = region(screen);

    Png const png = decode_png(dir / "x.png");
    EXPECT_EQ(difference(png, reference), "");

    /* the picture is the plaid, not an empty screen */
    bool orange = false, blue = false;
    for (uint32_t p : reference) {
        orange |= p == 0xff8000;
        blue |= p == 0x2040c0;
    }
    EXPECT_TRUE(orange && blue);
}

TEST(Host_x11, two_monitors_of_one_display_are_two_files_of_one_tree)
{
    if (!have_program("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    for (char const *tool : {"xwd", "xsetroot", "xrandr"})
        if (!have_program(tool)) GTEST_SKIP() << tool << " is not installed";

    Xvfb const x(1280, 480);
    ASSERT_NE(x.display(), "") << "Xvfb did not start:\n" << x.log();
    Temp_dir dir;

    /* a tile 17 pixels wide, which does not divide 640, so that the two halves differ */
    write_file(dir / "tile.xbm", "#define tile_width 17\n#define tile_height 2\n"
                                 "static unsigned char tile_bits[] = {\n"
                                 "0x01, 0x00, 0x00, 0xff, 0x0f, 0x01};\n");
    Result const drawn =
        shell("xsetroot -display " + x.display() + " -bitmap " + dir / "tile.xbm" +
              " -fg '#ff8000' -bg '#2040c0' && " + "xrandr -display " + x.display() +
              " --setmonitor LEFT 640/169x480/127+0+0 none && " + "xrandr -display " + x.display() +
              " --setmonitor RIGHT 640/169x480/127+640+0 none");
    ASSERT_EQ(drawn.status, 0) << drawn.shown();

    write_file(dir / "policy.xml", "<policy><rule label=\"left\" source=\"x11:" + x.display() +
                                       ",output=LEFT\"/>"
                                       "<rule label=\"right\" source=\"x11:" +
                                       x.display() + ",output=RIGHT\"/></policy>");
    std::string const config = "<vfs><dir name=\"dev\"><capture name=\"left\" label=\"left\"/>"
                               "<capture name=\"right\" label=\"right\"/></dir></vfs>";
    for (char const *file : {"left", "right"}) {
        Result const snap = vfs({"--policy", dir / "policy.xml", "--config", config, "snapshot",
                                 std::string("/dev/") + file, dir / (std::string(file) + ".png")});
        ASSERT_EQ(snap.status, 0) << snap.shown();
    }

    Xwd_image const screen = root_window(x, dir);
    ASSERT_EQ(screen.error, "");

    EXPECT_EQ(difference(decode_png(dir / "left.png"), region(screen, 0)), "");
    EXPECT_EQ(difference(decode_png(dir / "right.png"), region(screen, 640)), "");
    EXPECT_NE(region(screen, 0), region(screen, 640));
}
