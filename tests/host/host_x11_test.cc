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

/* the top-left 640x480 of the screen */
std::vector<uint32_t> top_left(Xwd_image const &image)
{
    std::vector<uint32_t> pixels((std::size_t)WIDTH * HEIGHT);
    for (unsigned y = 0; y < HEIGHT; y++)
        for (unsigned x = 0; x < WIDTH; x++) pixels[(std::size_t)y * WIDTH + x] = image.at(x, y);
    return pixels;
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

    Result const dump =
        shell("xwd -root -silent -display " + x.display() + " -out " + (dir / "root.xwd"));
    ASSERT_EQ(dump.status, 0) << dump.shown();

    Xwd_image const screen = read_xwd(dir / "root.xwd");
    ASSERT_EQ(screen.error, "");
    std::vector<uint32_t> const reference = top_left(screen);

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
