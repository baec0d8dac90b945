// SPDX-License-Identifier: Apache-2.0
/*
 * `tarnic-capture --list-outputs` and `tarnic-vfs outputs` against real
 * servers: an Xvfb whose RandR monitors come and go, an Xvnc's one screen
 * and a headless sway with a scaled and a turned output. Both programs
 * print the same lines. Each server's part is skipped where it is not
 * installed.
 */
#include "capture/fixture.h"

#include "support/headless_sway.h"
#include "support/x_server.h"

using namespace Test;

namespace {

struct Listed
{
    int status;
    std::string out, err;
};

/* what `args` (after the program) print, with `env` added */
Listed run_listing(std::string const &program, std::vector<std::string> const &args,
                   std::vector<std::string> const &env = {})
{
    Temp_dir dir;
    std::vector<std::string> argv{std::string(TARNIC_BIN_DIR) + "/" + program};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t const pid =
        spawn(argv, {.out_file = dir / "out", .err_file = dir / "err", .extra_env = env});
    int const status = wait_for(pid, 60);
    return Listed{status, read_file(dir / "out"), read_file(dir / "err")};
}

/* both programs list `source` as `lines`; "" when they do */
std::string listing_differs(std::string const &source, std::string const &lines,
                            std::vector<std::string> const &env = {})
{
    Listed const service =
        run_listing("tarnic-capture", {"--list-outputs", "--source", source}, env);
    Listed const host = run_listing("tarnic-vfs", {"outputs", "--source", source}, env);
    for (Listed const &l : {service, host})
        if (l.status != 0 || l.out != lines)
            return "status " + std::to_string(l.status) + ", printed\n" + l.out + l.err;
    return "";
}

} /* anonymous namespace */

TEST(Output_list, x11_lists_its_randr_monitors_as_they_come_and_go)
{
    if (!xvfb_installed()) GTEST_SKIP() << "Xvfb is not installed";
    Xvfb xvfb(1600, 900);
    ASSERT_FALSE(xvfb.display().empty()) << xvfb.log();
    std::string const source = "x11:" + xvfb.display();
    EXPECT_EQ(listing_differs(source, "screen 0,0 1600x900 scale=1 transform=normal\n"), "");

    ASSERT_EQ(xvfb.run({"xrandr", "--setmonitor", "LEFT", "800/211x900/238+0+0", "none"}), 0);
    ASSERT_EQ(xvfb.run({"xrandr", "--setmonitor", "RIGHT", "800/211x600/159+800+0", "none"}), 0);
    EXPECT_EQ(listing_differs(source, "LEFT 0,0 800x900 scale=1 transform=normal\n"
                                      "RIGHT 800,0 800x600 scale=1 transform=normal\n"
                                      "screen 0,0 1600x900 scale=1 transform=normal\n"),
              "");

    ASSERT_EQ(xvfb.run({"xrandr", "--delmonitor", "LEFT"}), 0);
    EXPECT_EQ(listing_differs(source, "RIGHT 800,0 800x600 scale=1 transform=normal\n"
                                      "screen 0,0 1600x900 scale=1 transform=normal\n"),
              "");

    /* a monitor asked for that is not there: one line naming those there are */
    Listed const missing =
        run_listing("tarnic-capture", {"--list-outputs", "--source", source + ",output=LEFT"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err, "tarnic-capture: x11 source: the output LEFT is not there; the source "
                           "has RIGHT, screen\n");
}

TEST(Output_list, vnc_lists_its_one_screen)
{
    if (!xvnc_installed()) GTEST_SKIP() << "Xvnc is not installed";
    Xvnc vnc;
    ASSERT_TRUE(vnc.running()) << vnc.log();
    EXPECT_EQ(listing_differs("vnc:" + vnc.address(),
                              "screen 0,0 " + std::to_string(Xvnc::DEFAULT_W) + "x" +
                                  std::to_string(Xvnc::DEFAULT_H) + " scale=1 transform=normal\n"),
              "");
}

/* the layout's place and the scale from xdg-output, the size in physical pixels, upright */
TEST(Output_list, wayland_lists_scaled_and_turned_outputs_in_physical_pixels)
{
    if (!sway_installed()) GTEST_SKIP() << "sway, swaybg or grim is not installed";
    Headless_sway sway(960, 720);
    ASSERT_EQ(sway.error(), "");
    ASSERT_TRUE(sway.output("HEADLESS-1", {"scale", "1.5", "position", "0", "0"}));
    ASSERT_TRUE(sway.run({"/usr/bin/swaymsg", "create_output"}));
    ASSERT_TRUE(sway.output("HEADLESS-2",
                            {"resolution", "800x600", "transform", "90", "position", "1000", "0"}));
    std::vector<std::string> const env{"XDG_RUNTIME_DIR=" + sway.runtime_dir()};
    /* sway's transform 90 turns clockwise: wl_output's 270, which turns counter-clockwise */
    std::string const lines = "HEADLESS-1 0,0 960x720 scale=1.5 transform=normal\n"
                              "HEADLESS-2 1000,0 600x800 scale=1 transform=270\n";
    std::string diff        = "not listed";
    /* sway applies an output's settings in its own time */
    within(10000, [&] {
        diff = listing_differs("wayland:" + sway.socket_name(), lines, env);
        return diff.empty();
    });
    EXPECT_EQ(diff, "");
}
