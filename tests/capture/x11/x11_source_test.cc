// SPDX-License-Identifier: Apache-2.0
/*
 * The x11 source against a real X server (Xvfb, tests/capture/xvfb.h). The root window gets a
 * known tiled bitmap (xsetroot); what the service captures must equal, byte
 * for byte, what xwd reports for the same pixels. Skipped when Xvfb is not
 * installed.
 */
#include "capture/xvfb.h"

using namespace Test;

namespace {

struct X11_fixture
{
    Xvfb xvfb{};
    Xwd_image root{};

    /* false (after a skip or a failure) when there is no server with the known content */
    bool start()
    {
        if (xvfb.display().empty()) {
            ADD_FAILURE() << "Xvfb did not start:\n" << xvfb.log();
            return false;
        }
        std::string const bitmap = xvfb.dir() + "/tile.xbm";
        write_bitmap(bitmap);
        if (xvfb.run({"/usr/bin/xsetroot", "-bitmap", bitmap, "-fg", "#123456", "-bg",
                      "#fedcba"}) != 0) {
            ADD_FAILURE() << "xsetroot failed";
            return false;
        }
        std::string const dump = xvfb.dir() + "/root.xwd";
        if (xvfb.run({"/usr/bin/xwd", "-root", "-silent", "-out", dump}) != 0) {
            ADD_FAILURE() << "xwd failed";
            return false;
        }
        root = read_xwd(dump);
        if (!root.error.empty()) {
            ADD_FAILURE() << root.error;
            return false;
        }
        return true;
    }

    /* the region's expected pixels: the root's where it covers the screen, black elsewhere */
    std::vector<uint32_t> expected(int at_x, int at_y, unsigned w, unsigned h) const
    {
        std::vector<uint32_t> px((size_t)w * h);
        for (unsigned y = 0; y < h; y++)
            for (unsigned x = 0; x < w; x++)
                px[(size_t)y * w + x] = root.at(at_x + (int)x, at_y + (int)y);
        return px;
    }
};

} /* anonymous namespace */

TEST(X11_source, captures_equal_what_xwd_sees)
{
    if (!xvfb_installed()) GTEST_SKIP() << "Xvfb is not installed";
    X11_fixture x;
    if (!x.start()) return;

    /* the tile's two colours are both there, so the comparison means something */
    ASSERT_EQ(x.root.w, (unsigned)SCREEN_W);
    EXPECT_EQ(x.root.at(0, 0), 0x123456u);
    EXPECT_EQ(x.root.at(1, 1), 0x123456u);
    EXPECT_EQ(x.root.at(1, 2), 0xfedcbau);

    struct Mode
    {
        char const *name;
        std::vector<std::string> env;
        char const *log_line;
    } const modes[] = {
        {"memfd attached to the X server", {}, "memfd attached"},
        {"copied through SysV shared memory", {"TARNIC_CAPTURE_X11_COPY=1"}, "copying through"},
    };

    struct Row
    {
        int x, y;
        unsigned w, h;
    } const rows[] = {
        {0, 0, 640, 480},   {37, 11, 640, 480}, {700, 500, 640, 480}, {-10, -7, 320, 200},
        {900, 700, 64, 64}, {-100, 0, 64, 64},  {0, 0, 800, 600},     {13, 599, 101, 3},
    };

    for (Mode const &mode : modes) {
        Service_process service({"--source", "x11:" + x.xvfb.display()}, mode.env);
        EXPECT_TRUE(service.log_shows(mode.log_line)) << mode.name << "\n" << service.log();
        Capture::Service::Socket_connector connector(service.socket_path());
        Host::Host_env env(connector, roomy);

        for (Row const &row : rows) {
            Screen screen(env, "x11 test", row.w, row.h);
            Capture::Affected_rects const r = screen.capture(row.x, row.y);
            EXPECT_EQ(r.rects[0].w, (int)row.w);
            std::vector<uint32_t> const e = x.expected(row.x, row.y, row.w, row.h);
            EXPECT_EQ(first_difference(screen.pixels(), e.data(), row.w, row.h), "")
                << mode.name << ", region " << row.x << "," << row.y << " " << row.w << "x"
                << row.h;
        }
    }
}

TEST(X11_source, the_embedded_service_captures_too)
{
    if (!xvfb_installed()) GTEST_SKIP() << "Xvfb is not installed";
    X11_fixture x;
    if (!x.start()) return;

    Service_setup setup;
    setup.source = "x11:" + x.xvfb.display();
    Service_under_test service(Kind::EMBEDDED, setup);
    Host::Host_env env(service.connector(), roomy);
    Screen screen(env, "embedded x11", 640, 480);
    screen.capture(5, 6);
    std::vector<uint32_t> const e = x.expected(5, 6, 640, 480);
    EXPECT_EQ(first_difference(screen.pixels(), e.data(), 640, 480), "");
}

TEST(X11_source, a_lost_x_server_fails_captures_but_not_the_service)
{
    if (!xvfb_installed()) GTEST_SKIP() << "Xvfb is not installed";
    X11_fixture x;
    if (!x.start()) return;

    Service_process service({"--source", "x11:" + x.xvfb.display()});
    Capture::Service::Socket_connector connector(service.socket_path());
    Host::Host_env env(connector, roomy);
    Screen screen(env, "x11 test", 64, 64);
    screen.capture();

    x.xvfb.kill_hard();
    EXPECT_THROW(screen.capture(), Tarnic::Ipc_error);
    EXPECT_TRUE(service.log_shows("x11 source:"));

    /* the service still answers: a session without a buffer is refused nothing */
    Raw_client client(service.socket_path());
    EXPECT_TRUE(client.open_session(client_args("after the server")));
}

/*
 * A monitor that is not there at start: the service serves all the same,
 * refuses its sessions with one line, and serves them once it is there;
 * gone again, it ends their captures with one line; back, it serves anew
 */
TEST(X11_source, a_monitor_that_comes_and_goes_is_served_while_it_is_there)
{
    if (!xvfb_installed()) GTEST_SKIP() << "Xvfb is not installed";
    X11_fixture x;
    if (!x.start()) return;
    auto monitor = [&](bool there) {
        return there ? x.xvfb.run(
                           {"xrandr", "--setmonitor", "LATER", "400/105x300/79+100+50", "none"})
                     : x.xvfb.run({"xrandr", "--delmonitor", "LATER"});
    };

    Service_process service({"--source", "x11:" + x.xvfb.display() + ",output=LATER"});
    EXPECT_TRUE(
        service.log_shows("x11 source: the output LATER is not there; the source has screen"))
        << service.log();
    Capture::Service::Socket_connector connector(service.socket_path());
    Host::Host_env env(connector, roomy);
    EXPECT_ANY_THROW(Screen(env, "too early", 64, 64));

    ASSERT_EQ(monitor(true), 0);
    std::vector<uint32_t> const e = x.expected(100 + 7, 50 + 8, 64, 64);
    {
        Screen screen(env, "there", 64, 64);
        screen.capture(7, 8);
        EXPECT_EQ(first_difference(screen.pixels(), e.data(), 64, 64), "");

        ASSERT_EQ(monitor(false), 0);
        EXPECT_THROW(screen.capture(7, 8), Tarnic::Ipc_error);
        EXPECT_TRUE(service.log_shows("x11 source: the output LATER is gone")) << service.log();
    }

    ASSERT_EQ(monitor(true), 0);
    Screen again(env, "back", 64, 64);
    again.capture(7, 8);
    EXPECT_EQ(first_difference(again.pixels(), e.data(), 64, 64), "");
}

TEST(X11_source, sessions_of_a_server_that_asks_for_a_cookie_connect_on_their_own)
{
    if (!xvfb_installed() || access("/usr/bin/xauth", X_OK) != 0)
        GTEST_SKIP() << "Xvfb or xauth is not installed";
    Temp_dir dir;
    std::string const cookie = "5e55105c0c0c1e0f7a11c0de2b0dd00d";
    ASSERT_EQ(run({"/usr/bin/xauth", "-f", dir / "server", "add", ":0", ".", cookie}).status, 0);
    Xvfb xvfb({"-auth", dir / "server"});
    ASSERT_FALSE(xvfb.display().empty()) << xvfb.log();
    ASSERT_EQ(
        run({"/usr/bin/xauth", "-f", dir / "client", "add", xvfb.display(), ".", cookie}).status,
        0);

    /* every session after the first opens its connection inside its sandbox */
    Service_process service({"--source", "x11:" + xvfb.display()},
                            {"XAUTHORITY=" + (dir / "client")});
    Capture::Service::Socket_connector connector(service.socket_path());
    Host::Host_env env(connector, roomy);
    Screen first(env, "first", 64, 64), second(env, "second", 64, 64);
    first.capture();
    second.capture();
    EXPECT_EQ(service.log().find("sessions share connections"), std::string::npos) << service.log();
}
