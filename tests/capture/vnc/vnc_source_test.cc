// SPDX-License-Identifier: Apache-2.0
/*
 * The vnc source against a real VNC server: Xvnc (TigerVNC), started by the
 * test on a free loopback port with -localhost, either without security or
 * with VNC authentication and a password file made by vncpasswd -f. A random
 * picture drawn on Xvnc's X display (XCB) must arrive through vnc: byte for
 * byte as `xwd -root` of that display reports it. Skipped when Xvnc is not
 * installed.
 */
#include "capture/area_average.h"
#include "capture/client_fixture.h"

#include "capture/vnc/vnc_address.h"

#include "support/free_port.h"
#include "support/x_server.h"
#include "support/xwd.h"

#include "capture/area_average.h"
#include <arpa/inet.h>
#include <filesystem>
#include <netinet/in.h>

#include <random>
#include <xcb/xcb.h>

using namespace Test;

namespace {

// Draws random pixels on an Xvnc display, captures them through the service and compares the
// result with an xwd dump of the same display. Vnc_fixture keeps the server and its latest dump:
// start must succeed before root is used, and dump must run again after each drawing, because root
// does not follow the screen. Expected pictures are cut from root. Other tests provoke failures,
// such as a wrong password, a bad password file or a killed server, and look for the one line that
// names them in the service's log or on stderr.
enum { SCREEN_W = Xvnc::DEFAULT_W, SCREEN_H = Xvnc::DEFAULT_H };

using Security = Xvnc::Security;

void write_file(std::string const &path, std::string const &text, mode_t mode)
{
    int const fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    // A short write counts as a failure too. Without a descriptor the write is not tried.
    if (fd < 0 || write(fd, text.data(), text.size()) != (ssize_t)text.size())
        ADD_FAILURE() << "cannot write " << path;
    if (fd >= 0) close(fd);
    // open applies the mode only to a file it creates, and reduces it by the umask. A password
    // file rewritten from 0600 to 0640 would keep 0600 without this call.
    chmod(path.c_str(), mode);
}

/* a service with the vnc source, and an environment that reaches it */
struct Vnc_service
{
    // The order of the members matters: the connector needs the running process's socket path and
    // env needs the connector. They are destroyed in reverse, so the clients' side goes before the
    // process.
    Service_process process;
    Capture::Service::Socket_connector connector{process.socket_path()};
    Host::Host_env env{connector, roomy};

    explicit Vnc_service(std::vector<std::string> const &options,
                         std::vector<std::string> const &extra_env = {})
        : process(options, extra_env)
    {}
};

/* random pixels drawn into the root window at (x, y); false when X refused */
bool draw_random(std::string const &display, int x, int y, unsigned w, unsigned h, unsigned seed)
{
    xcb_connection_t *const conn = xcb_connect(display.c_str(), nullptr);
    // xcb_connect returns an object even when it fails; the error is asked for separately, and the
    // object must still be disconnected.
    if (xcb_connection_has_error(conn)) {
        xcb_disconnect(conn);
        return false;
    }
    xcb_screen_t const *const screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
    xcb_gcontext_t const gc          = xcb_generate_id(conn);
    xcb_create_gc(conn, gc, screen->root, 0, nullptr);

    // The seed fixes the picture. Tests pass another seed for a redraw, so that the new pixels
    // differ from the old ones.
    std::mt19937 random(seed);
    std::vector<uint32_t> pixels((size_t)w * h);
    // At depth 24 the top byte is padding and carries no colour, so it is left zero.
    for (uint32_t &p : pixels) p = random() & 0xffffff;

    /* in strips that fit a request without BIG-REQUESTS */
    unsigned const rows_per_strip = 16384 / w ? 16384 / w : 1;
    for (unsigned row = 0; row < h; row += rows_per_strip) {
        // The last strip takes what is left: at 640 x 480 a strip has 16384 / 640 = 25 rows, so 19
        // strips cover 475 rows and the last one has 5. A picture wider than 16384 goes row by
        // row.
        unsigned const rows = h - row < rows_per_strip ? h - row : rows_per_strip;
        xcb_put_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, gc, (uint16_t)w,
                      (uint16_t)rows, (int16_t)x, (int16_t)(y + row), 0, 24, w * rows * 4,
                      reinterpret_cast<uint8_t const *>(pixels.data() + (size_t)row * w));
    }
    // Waiting for the reply to a request sent after the drawing means the server has handled the
    // drawing. Without it a dump or capture could run too early, and the error check below could
    // miss a broken connection.
    free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
    bool const ok = !xcb_connection_has_error(conn);
    xcb_disconnect(conn);
    return ok;
}

/* the screen as `xwd -root` dumps it */
Xwd_image dump_root(Xvnc const &xvnc)
{
    std::string const path = xvnc.dir() + "/root.xwd";
    if (xvnc.run({"/usr/bin/xwd", "-root", "-silent", "-out", path}) != 0) {
        // xwd's failure is put in the same error field that read_xwd uses, so callers have one
        // thing to check.
        Xwd_image failed;
        failed.error = "xwd failed";
        return failed;
    }
    return Test::read_xwd(path);
}

/* the region's expected pixels: the screen's where it covers it, black elsewhere */
std::vector<uint32_t> expected(Xwd_image const &root, int at_x, int at_y, unsigned w, unsigned h)
{
    // Coordinates may be negative or past the screen. For a region at (-10, -7), its pixel (0, 0)
    // asks for (-10, -7) and is black, while its pixel (10, 7) is the screen's (0, 0).
    std::vector<uint32_t> px((size_t)w * h);
    for (unsigned y = 0; y < h; y++)
        for (unsigned x = 0; x < w; x++)
            px[(size_t)y * w + x] = root.at(at_x + (int)x, at_y + (int)y);
    return px;
}

/* an Xvnc with a random picture all over its screen, and its xwd dump */
struct Vnc_fixture
{
    Xvnc xvnc;
    Xwd_image root{};

    explicit Vnc_fixture(Security const &security = Security()) : xvnc(security) {}

    /* false (after a failure) when there is no server with known content */
    bool start()
    {
        if (!xvnc.running()) {
            ADD_FAILURE() << "Xvnc did not start:\n" << xvnc.log();
            return false;
        }
        if (!draw_random(xvnc.display(), 0, 0, SCREEN_W, SCREEN_H, 1)) {
            ADD_FAILURE() << "cannot draw on " << xvnc.display();
            return false;
        }
        return dump();
    }

    // Call it after each drawing and before expected. It records the test failure itself, so a
    // caller only has to return on false.
    bool dump()
    {
        root = dump_root(xvnc);
        if (!root.error.empty()) ADD_FAILURE() << root.error;
        return root.error.empty();
    }
};

// A rectangle without width or height is an unused entry and counts as no change.
bool nothing_changed(Capture::Affected_rects const &r)
{
    for (auto const &rect : r.rects)
        if (rect.w > 0 && rect.h > 0) return false;
    return true;
}

/* the rectangle (x, y, w, h) of the buffer lies within the reported ones */
bool reported(Capture::Affected_rects const &r, int x, int y, int w, int h)
{
    // Checked pixel by pixel, because several rectangles may cover the area together with none of
    // them holding all of it. Right and lower edges are exclusive: x = 10, w = 5 covers the
    // columns 10 to 14.
    for (int row = y; row < y + h; row++)
        for (int col = x; col < x + w; col++) {
            bool inside = false;
            for (auto const &c : r.rects)
                inside = inside || (col >= c.x && col < c.x + c.w && row >= c.y && row < c.y + c.h);
            if (!inside) return false;
        }
    return true;
}

} /* anonymous namespace */

// One colon gives a display, counted from port 5900, and two give the port itself. So "h:59635" is
// the highest display, 5900 + 59635 = 65535, and "h:59636" is refused like "h::65536". An IPv6
// address needs its brackets: a bare "::1" is refused.
TEST(Vnc_address, parses_the_forms_of_the_source_name)
{
    struct Row
    {
        char const *text;
        char const *host; /* nullptr: refused */
        unsigned port;
    } const rows[] = {
        {"127.0.0.1", "127.0.0.1", 5900},
        {"127.0.0.1:1", "127.0.0.1", 5901},
        {"127.0.0.1::5901", "127.0.0.1", 5901},
        {"host.example", "host.example", 5900},
        {"[::1]", "::1", 5900},
        {"[::1]:1", "::1", 5901},
        {"[::1]::5999", "::1", 5999},
        {"h::65535", "h", 65535},
        {"h:59635", "h", 65535},
        {"", nullptr, 0},
        {":1", nullptr, 0},
        {"::5901", nullptr, 0},
        {"[]:1", nullptr, 0},
        {"[::1", nullptr, 0},
        {"::1", nullptr, 0},
        {"h:", nullptr, 0},
        {"h::", nullptr, 0},
        {"h::0", nullptr, 0},
        {"h::65536", nullptr, 0},
        {"h:59636", nullptr, 0},
        {"h:-1", nullptr, 0},
        {"h:1x", nullptr, 0},
        {"h:::1", nullptr, 0},
        {"[::1]x", nullptr, 0},
        {"a b:1", nullptr, 0},
    };
    for (Row const &row : rows) {
        auto const a = Capture::Service::parse_vnc_address(row.text);
        if (!row.host) {
            // Nothing was parsed, so there is no host or port to compare.
            EXPECT_FALSE(a) << row.text;
            continue;
        }
        ASSERT_TRUE(a) << row.text;
        EXPECT_EQ(a->host, row.host) << row.text;
        EXPECT_EQ(a->port, row.port) << row.text;
    }
    // text() gives the port form whatever form was read: display 1 becomes 5901, a missing port
    // 5900, and an IPv6 host gets its brackets back.
    EXPECT_EQ(Capture::Service::parse_vnc_address("[::1]:1")->text(), "[::1]::5901");
    EXPECT_EQ(Capture::Service::parse_vnc_address("127.0.0.1")->text(), "127.0.0.1::5900");
}

TEST(Vnc_source, captures_equal_what_xwd_sees)
{
    if (!xvnc_installed()) GTEST_SKIP() << "Xvnc is not installed";
    Vnc_fixture v;
    if (!v.start()) return;
    // A dump of another width would make all the comparisons below meaningless, so the test stops
    // here.
    ASSERT_EQ(v.root.w, (unsigned)SCREEN_W);

    struct Row
    {
        int x, y;
        unsigned w, h;
    } const rows[] = {
        {0, 0, 640, 480},    {37, 11, 640, 480}, {700, 500, 640, 480},
        {-10, -7, 320, 200}, {900, 700, 64, 64}, {0, 0, 800, 600},
    };

    // The same rows run against a service in its own process and one embedded in the test, since
    // both must deliver the same pixels.
    for (Kind kind : {Kind::PROCESS, Kind::EMBEDDED}) {
        Service_setup setup;
        setup.source = v.xvnc.source();
        Service_under_test service(kind, setup);
        Host::Host_env env(service.connector(), roomy);

        for (Row const &row : rows) {
            // A new Screen for each row has a buffer that holds nothing yet, so its first capture
            // must report the full width, whatever earlier rows captured.
            Screen screen(env, "vnc test", row.w, row.h);
            Capture::Affected_rects const first = screen.capture(row.x, row.y);
            EXPECT_EQ(first.rects[0].w, (int)row.w);
            std::vector<uint32_t> const e = expected(v.root, row.x, row.y, row.w, row.h);
            EXPECT_EQ(first_difference(screen.pixels(), e.data(), row.w, row.h), "")
                << kind_name(kind) << ", region " << row.x << "," << row.y << " " << row.w << "x"
                << row.h;

            /* the screen stands still: the next capture reports nothing and keeps the pixels */
            EXPECT_TRUE(nothing_changed(screen.capture(row.x, row.y))) << kind_name(kind);
            // An unchanged screen must leave the buffer as it was, not cleared or partly
            // rewritten.
            EXPECT_EQ(first_difference(screen.pixels(), e.data(), row.w, row.h), "");
        }
    }
}

TEST(Vnc_source, a_change_is_seen_by_the_next_capture)
{
    if (!xvnc_installed()) GTEST_SKIP() << "Xvnc is not installed";
    Vnc_fixture v;
    if (!v.start()) return;

    Vnc_service service({"--source", v.xvnc.source()});
    Screen screen(service.env, "vnc test", 640, 480);
    // Fills the buffer once, so that the captures in the loop have only the patches to report.
    screen.capture(20, 10);

    /* patches inside the region, on its edge, and one outside it */
    struct Patch
    {
        int x, y;
        unsigned w, h;
    } const patches[] = {{100, 100, 50, 40},
                         {600, 400, 100, 120},
                         {5, 300, 1, 1},
                         {700, 540, 80, 50},
                         {20, 10, 640, 480}};
    // Counts up so that the last patch, which covers the whole region, differs from the patches
    // already drawn there.
    unsigned seed     = 100;
    for (Patch const &p : patches) {
        ASSERT_TRUE(draw_random(v.xvnc.display(), p.x, p.y, p.w, p.h, seed++));
        if (!v.dump()) return;

        // A single capture with no retry: draw_random has waited for the X server, so the change
        // must be in this one.
        Capture::Affected_rects const r = screen.capture(20, 10);
        std::vector<uint32_t> const e   = expected(v.root, 20, 10, 640, 480);
        EXPECT_EQ(first_difference(screen.pixels(), e.data(), 640, 480), "")
            << "patch at " << p.x << "," << p.y;

        /* what changed is reported, in buffer coordinates and clipped to it */
        int const x0 = std::max(p.x - 20, 0), y0 = std::max(p.y - 10, 0);
        // The region starts at (20, 10). The patch at (600, 400) of 100 x 120 becomes x 580 to
        // 680, cut at 640, and y 390 to 510, cut at 480: 60 x 90 must be reported. The patch at
        // (5, 300) gives x0 = 0 and x1 = -14, so it lies outside.
        int const x1 = std::min(p.x - 20 + (int)p.w, 640), y1 = std::min(p.y - 10 + (int)p.h, 480);
        if (x1 > x0 && y1 > y0)
            EXPECT_TRUE(reported(r, x0, y0, x1 - x0, y1 - y0)) << "patch at " << p.x << "," << p.y;
        else
            EXPECT_TRUE(nothing_changed(r)) << "patch at " << p.x << "," << p.y;
        for (auto const &c : r.rects) {
            /* braces: EXPECT_TRUE is an if-else of its own */
            if (c.w > 0) {
                EXPECT_TRUE(c.x >= 0 && c.y >= 0 && c.x + c.w <= 640 && c.y + c.h <= 480);
            }
        }
    }
}

TEST(Vnc_source, two_sessions_read_one_server_at_once)
{
    if (!xvnc_installed()) GTEST_SKIP() << "Xvnc is not installed";
    Vnc_fixture v;
    if (!v.start()) return;

    Vnc_service service({"--source", v.xvnc.source()});

    struct Reader
    {
        int x, y;
        std::string difference{};
    } readers[] = {{0, 0}, {160, 120}};

    /* both read while a patch changes under them; each ends with what xwd sees */
    std::atomic<bool> patched{false};
    // Runs in a thread for each reader. Its result goes into the Reader and is checked after the
    // join, in the test's own thread.
    auto read = [&](Reader &reader, char const *label) {
        Screen screen(service.env, label, 640, 480);
        // These captures overlap the drawing and may show any part of it, so their pixels are not
        // compared.
        for (int i = 0; i < 40; i++) screen.capture(reader.x, reader.y);
        while (!patched) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The one that counts: patched is set after the drawing and the dump, so this capture sees
        // the finished screen and v.root is no longer being written.
        screen.capture(reader.x, reader.y);
        std::vector<uint32_t> const e = expected(v.root, reader.x, reader.y, 640, 480);
        reader.difference             = first_difference(screen.pixels(), e.data(), 640, 480);
    };
    std::thread a(read, std::ref(readers[0]), "reader a");
    std::thread b(read, std::ref(readers[1]), "reader b");
    bool const drawn = draw_random(v.xvnc.display(), 300, 200, 200, 150, 7) && v.dump();
    // Set even when the drawing failed, as both threads wait for it and the joins would never
    // return.
    patched          = true;
    a.join();
    b.join();
    // Only after the joins: a failed ASSERT returns, and destroying a thread that was not joined
    // ends the whole test process.
    ASSERT_TRUE(drawn);
    for (Reader const &r : readers) EXPECT_EQ(r.difference, "") << r.x << "," << r.y;
}

TEST(Vnc_source, vnc_authentication_takes_the_password_from_a_file_or_the_environment)
{
    if (!xvnc_installed()) GTEST_SKIP() << "Xvnc is not installed";
    Vnc_fixture v(Security{"VncAuth", "s3cret"});
    if (!v.start()) return;

    std::string const file = v.xvnc.dir() + "/password";
    write_file(file, "s3cret\n", 0600);

    // Each row names one origin of the password and leaves the other out, so a row passes only if
    // its own origin works.
    struct Row
    {
        char const *name;
        std::vector<std::string> options;
        std::vector<std::string> env;
    } const rows[] = {
        {"file", {"--vnc-password-file", file}, {}},
        {"environment", {}, {"TARNIC_VNC_PASSWORD=s3cret"}},
    };
    for (Row const &row : rows) {
        std::vector<std::string> options{"--source", v.xvnc.source()};
        options.insert(options.end(), row.options.begin(), row.options.end());
        Vnc_service service(options, row.env);
        Screen screen(service.env, "vnc auth", 640, 480);
        screen.capture();
        std::vector<uint32_t> const e = expected(v.root, 0, 0, 640, 480);
        EXPECT_EQ(first_difference(screen.pixels(), e.data(), 640, 480), "") << row.name;
        EXPECT_EQ(service.process.log().find("s3cret"), std::string::npos) << row.name;
    }

    /* a file that goes bad while the service runs is said at the next handshake */
    {
        // Starts with the good file, mode 0600. The file is changed afterwards, and each new
        // client causes a new handshake that must notice it.
        Vnc_service service({"--source", v.xvnc.source(), "--vnc-password-file", file});
        struct Change
        {
            char const *content;
            mode_t mode;
            char const *line;
        } const changes[] = {
            {"s3cret\n", 0640, "is open to other users (mode 0640)"},
            {"", 0600, "is empty"},
        };
        // The second change sets the mode back to 0600, so that the complaint can only be about
        // the empty content.
        for (Change const &c : changes) {
            write_file(file, c.content, c.mode);
            Raw_client client(service.process.socket_path());
            ASSERT_TRUE(client.open_session(client_args("file changed")));
            // Opening the session still works; it is the buffer that needs the connection to the
            // server, so the failure shows here as -1.
            EXPECT_EQ(client.buffer_with_upgrades(64, 64).back(), -1) << c.line;
            EXPECT_TRUE(service.process.log_shows(std::string("the VNC password file ") + file +
                                                  " " + c.line))
                << service.process.log();
        }
    }

    /* a file that others may read is refused when the service starts */
    write_file(file, "s3cret\n", 0644);
    Temp_dir dir;
    pid_t const pid = spawn({capture_binary(), "--socket", dir.path() + "/s", "--source",
                             v.xvnc.source(), "--vnc-password-file", file},
                            {.err_file = dir.path() + "/stderr"});
    // The process must give up by itself with status 1. A service that accepted the file would go
    // on running.
    EXPECT_EQ(wait_for(pid, 60), 1);
    std::string const said = read_file(dir.path() + "/stderr");
    EXPECT_NE(said.find("is open to other users (mode 0644)"), std::string::npos) << said;
    EXPECT_EQ(said.find("s3cret"), std::string::npos);
}

/* as ssh refuses a key of another user: that user could change the password at will */
TEST(Vnc_source, a_password_file_of_another_user_is_refused)
{
    // Only root may give a file away, so other users cannot prepare this case.
    if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";

    Temp_dir dir;
    std::string const file = dir.path() + "/password";
    write_file(file, "s3cret\n", 0600);
    ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0) << strerror(errno);

    // No server has to listen on port 1: both runs are about the start, before a session asks for
    // a connection.
    pid_t const pid = spawn({capture_binary(), "--socket", dir.path() + "/s", "--source",
                             "vnc:127.0.0.1::1", "--vnc-password-file", file},
                            {.err_file = dir.path() + "/stderr"});
    EXPECT_EQ(wait_for(pid, 60), 1);
    std::string const said = read_file(dir.path() + "/stderr");
    // Compared whole, so stderr may hold this line and nothing else.
    EXPECT_EQ(said, "tarnic-capture: the VNC password file " + file +
                        " belongs to another user (uid 65534); it must be this user's (uid 0)\n");

    /* root's own is the service's */
    ASSERT_EQ(chown(file.c_str(), 0, 0), 0) << strerror(errno);
    // The same file, mode and source as before with only the owner changed back, so the refusal
    // above was about the owner.
    Capture_process service({"--source", "vnc:127.0.0.1::1", "--vnc-password-file", file});
    EXPECT_EQ(service.error(), "");
}

TEST(Vnc_source, sessions_authenticate_at_the_same_time)
{
    if (!xvnc_installed()) GTEST_SKIP() << "Xvnc is not installed";
    Vnc_fixture v(Security{"VncAuth", "together"});
    if (!v.start()) return;
    Vnc_service service({"--source", v.xvnc.source()}, {"TARNIC_VNC_PASSWORD=together"});

    /* each new buffer is a new connection with a handshake of its own */
    std::atomic<unsigned> failures{0};
    // An exception that left the thread's function would end the test process, so it is caught and
    // counted. Four threads with six screens each make 24 handshakes, and a single failure fails
    // the test.
    auto connect_often = [&](char const *label) {
        for (int i = 0; i < 6; i++) {
            try {
                Screen screen(service.env, label, 64, 64);
                screen.capture();
            } catch (...) {
                failures++;
            }
        }
    };
    std::vector<std::thread> threads;
    for (char const *label : {"a", "b", "c", "d"}) threads.emplace_back(connect_often, label);
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(failures.load(), 0u) << service.process.log();
}

TEST(Vnc_source, each_failure_is_one_line_that_names_the_server)
{
    if (!xvnc_installed()) GTEST_SKIP() << "Xvnc is not installed";
    Xvnc none;
    Xvnc vnc_auth(Security{"VncAuth", "right-one"});
    Xvnc tls_only(Security{"TLSNone"});
    ASSERT_TRUE(none.running() && vnc_auth.running() && tls_only.running()) << vnc_auth.log();
    unsigned const dead = ::Test::free_port();

    std::string const dead_address = "127.0.0.1::" + std::to_string(dead);
    struct Row
    {
        std::string name, source;
        std::vector<std::string> env;
        std::string line;
    } const rows[] = {
        {"dead port", "vnc:" + dead_address, {}, "cannot reach the VNC server " + dead_address},
        {"wrong password",
         vnc_auth.source(),
         {"TARNIC_VNC_PASSWORD=wrong-one"},
         "the VNC server " + vnc_auth.address() + " refuses the password"},
        {"no password",
         vnc_auth.source(),
         {},
         "the VNC server " + vnc_auth.address() + " asks for a password"},
        {"no security type of ours",
         tls_only.source(),
         {},
         "the VNC server " + tls_only.address() + " offers no security type we support"},
    };
    for (Row const &row : rows) {
        // A service of its own for each row, since source and password are given at its start, and
        // its log then holds one failing session.
        Service_process service({"--source", row.source}, row.env);
        {
            // The inner block ends the client, which closes the session and brings the "session
            // closed" line that is waited for below.
            Raw_client client(service.socket_path());
            ASSERT_TRUE(client.open_session(client_args("failing")));
            std::vector<long> const results = client.buffer_with_upgrades(64, 64);
            EXPECT_EQ(results.back(), -1) << row.name;
        }
        EXPECT_TRUE(service.log_shows(row.line)) << row.name << ":\n" << service.log();
        // Must be in the log before it is read: the cut below runs from the opening line to the
        // closing one and needs both.
        ASSERT_TRUE(service.log_shows("session closed, label \"failing\"")) << service.log();

        /* one line of ours; nothing of libvncclient's, never the password */
        std::string const log = service.log();
        EXPECT_EQ(log.find("wrong-one"), std::string::npos) << row.name;
        EXPECT_EQ(log.find("VNC server supports"), std::string::npos) << row.name << log;
        // First and last position are the same only if the line stands there once. That it is
        // there at all was checked above.
        EXPECT_EQ(log.find(row.line), log.rfind(row.line)) << row.name;
        /* and only one: the session's lines hold nothing else */
        size_t const start = log.find('\n', log.find("session opened, label \"failing\"")) + 1;
        // From the line after "session opened" up to "session closed". Whatever precedes the
        // closing words on their own line has no newline, so one newline means one line between
        // the two.
        std::string const between =
            log.substr(start, log.find("session closed, label \"failing\"") - start);
        EXPECT_EQ(std::count(between.begin(), between.end(), '\n'), 1) << row.name << ":\n"
                                                                       << between;

        /* the service goes on: a session on a working server after the failure */
        Raw_client other(service.socket_path());
        // Opening a session needs no server, so it shows that the service itself outlived the
        // failure.
        EXPECT_TRUE(other.open_session(client_args("after")));
    }
}

TEST(Vnc_source, a_server_that_refuses_the_connection_gives_its_reason)
{
    if (!xvnc_installed()) GTEST_SKIP() << "Xvnc is not installed";
    /* after one failed authentication Xvnc turns this address away for a while */
    Xvnc xvnc(Security{"VncAuth", "right-one", {"-BlacklistThreshold", "1"}});
    ASSERT_TRUE(xvnc.running()) << xvnc.log();
    Service_process service({"--source", xvnc.source()}, {"TARNIC_VNC_PASSWORD=wrong-one"});

    /* the first try may be turned away already: Xvnc may count the probe of its port */
    for (int attempt = 0; attempt < 2; attempt++) {
        // Both tries must fail, whether for the wrong password or because the address is turned
        // away. By the second at the latest the threshold of 1 is reached and the server states
        // its reason.
        Raw_client client(service.socket_path());
        ASSERT_TRUE(client.open_session(client_args("turned away")));
        EXPECT_EQ(client.buffer_with_upgrades(64, 64).back(), -1);
    }
    // What follows the colon is the server's own wording, passed on in our line.
    EXPECT_TRUE(service.log_shows("the VNC server " + xvnc.address() +
                                  " refuses the connection: Too many security failures"))
        << service.log();
}

TEST(Vnc_source, a_server_killed_mid_recording_fails_that_session_and_a_new_one_connects_afresh)
{
    if (!xvnc_installed()) GTEST_SKIP() << "Xvnc is not installed";
    auto first = std::make_unique<Vnc_fixture>();
    if (!first->start()) return;
    // Kept so that the second server can be started on the same port and reached by the same
    // source.
    unsigned const port       = first->xvnc.port();
    std::string const source  = first->xvnc.source();
    std::string const address = first->xvnc.address();

    Vnc_service service({"--source", source});
    Screen screen(service.env, "recording", 640, 480);
    // Several captures first, so that the loss hits a session already at work and not its
    // handshake.
    for (int i = 0; i < 5; i++) screen.capture();

    first->xvnc.kill_hard();
    EXPECT_THROW(screen.capture(), Tarnic::Ipc_error);
    std::string const line = "the VNC server " + address + " closed the connection";
    EXPECT_TRUE(service.process.log_shows(line)) << service.process.log();
    EXPECT_THROW(screen.capture(), Tarnic::Ipc_error); /* the session stays failed */

    /* a server on the same port again: a new session connects to it */
    Xvnc second(Security(), port);
    ASSERT_TRUE(second.running()) << second.log();
    // Seed 2 and not the fixture's 1: the picture differs from the first server's, so pixels left
    // over from before could not pass the comparison.
    ASSERT_TRUE(draw_random(second.display(), 0, 0, SCREEN_W, SCREEN_H, 2));
    Xwd_image const root = dump_root(second);
    ASSERT_EQ(root.error, "");
    // Goes to the service that is still running, so it shows that the lost connection is neither
    // reused nor in the way.
    Screen fresh(service.env, "after the restart", 640, 480);
    fresh.capture();
    std::vector<uint32_t> const e = expected(root, 0, 0, 640, 480);
    EXPECT_EQ(first_difference(fresh.pixels(), e.data(), 640, 480), "");
}

TEST(Vnc_source, the_host_says_each_failure_in_its_error)
{
    if (!xvnc_installed()) GTEST_SKIP() << "Xvnc is not installed";
    Vnc_fixture v(Security{"VncAuth", "right-one"});
    if (!v.start()) return;
    std::string const password_file = v.xvnc.dir() + "/password";
    write_file(password_file, "right-one\n", 0600);
    std::string const host = bin_dir() + "/tarnic-vfs";
    Temp_dir dir;

    /* what tarnic-vfs says on stderr; `during` runs while it records */
    auto host_says = [&](
                         std::vector<std::string> args, std::vector<std::string> env,
                         std::function<void()> const &during = [] {}) {
        // The program's path is put first, so callers pass only its arguments.
        args.insert(args.begin(), host);
        pid_t const pid = spawn(args, {.err_file = dir.path() + "/stderr", .extra_env = env});
        during();
        // Both uses expect a failing run, status 1 within the time limit. stderr is read only
        // after the exit, when it is complete.
        EXPECT_EQ(wait_for(pid, 60), 1);
        return read_file(dir.path() + "/stderr");
    };

    std::string said = host_says({"--source", v.xvnc.source(), "snapshot", dir.path() + "/x.png"},
                                 {"TARNIC_VNC_PASSWORD=wrong-one"});
    std::string const could_not = "tarnic-vfs: the embedded capture service could not capture: ";
    // Equality, so the error is this one line, with the service's own words inside the quotes.
    EXPECT_EQ(said,
              could_not + "\"the VNC server " + v.xvnc.address() + " refuses the password\"\n");

    /* a recording that loses its server half-way */
    said = host_says({"--source", v.xvnc.source(), "--vnc-password-file", password_file, "record",
                      "--frames", "1000", "--fps", "50", "-o", dir.path() + "/x.raw"},
                     {}, [&] {
                         /* frames go to a temporary beside x.raw until the recording is whole */
                         eventually([&] {
                             // A temporary that is no longer empty shows that frame data has
                             // arrived, so the server is lost during the recording and not before
                             // it. At 50 frames a second, 1000 frames take about 20 s, which
                             // leaves time for the kill.
                             for (auto const &e : std::filesystem::directory_iterator(dir.path()))
                                 if (e.path().filename().string().rfind(".tarnic-vfs-", 0) == 0 &&
                                     e.file_size() > 0)
                                     return true;
                             return false;
                         });
                         // Done even when the wait above gave up, so that the host's run is cut
                         // short either way.
                         v.xvnc.kill_hard();
                     });
    std::string const lost = could_not + "\"the VNC server " + v.xvnc.address() +
                             " closed the connection\"; '" + dir.path() + "/x.raw' holds ";
    // Only the beginning is compared, because how many frames were recorded before the loss
    // varies.
    EXPECT_EQ(said.rfind(lost, 0), 0u) << said;
    /* the recording keeps its whole frames up to the loss */
    auto const size = std::filesystem::file_size(dir.path() + "/x.raw");
    EXPECT_GT(size, 0u);
    // A frame is 640 * 480 * 4 = 1228800 bytes. A remainder would mean that a part of a frame was
    // kept.
    EXPECT_EQ(size % (640 * 480 * 4), 0u);
}

/*
 * Views of the whole remote screen: crop:X,Y equals xwd cut at (X, Y), fit
 * an area average of xwd's dump within one step per channel, also after a
 * part of the screen was redrawn.
 */
TEST(Vnc_source, views_show_the_whole_remote_screen)
{
    if (!xvnc_installed()) GTEST_SKIP() << "Xvnc is not installed";
    Vnc_fixture v;
    if (!v.start()) return;

    for (std::string const view : {"crop:0,0", "crop:300,200", "crop:700,500", "crop:900,0"}) {
        Vnc_service service({"--source", v.xvnc.source(), "--view", view});
        Screen screen(service.env, "vnc crop", 640, 480);
        screen.capture();
        // For "crop:300,200" the text from index 5 is "300,200", where stoi stops at the comma and
        // gives 300; the text after the comma gives 200.
        int const x = std::stoi(view.substr(5)), y = std::stoi(view.substr(view.find(',') + 1));
        std::vector<uint32_t> const e = expected(v.root, x, y, 640, 480);
        EXPECT_EQ(first_difference(screen.pixels(), e.data(), 640, 480), "") << view;
    }

    namespace S = Capture::Service;
    S::Screen_size const size{SCREEN_W, SCREEN_H};
    // The layout tells where the fitted picture lies in the 640 x 480 buffer and how large it is.
    // The checks below need both, as the picture may not fill the buffer.
    S::View_layout const l =
        S::view_layout(S::View_spec{S::View_spec::Kind::FIT, 0, 0}, {0, 0}, size, 640, 480);
    S::Screen_size const o{l.shown.w, l.shown.h};
    Vnc_service service({"--source", v.xvnc.source(), "--view", "fit"});
    Screen screen(service.env, "vnc fit", 640, 480);
    auto fit_differs = [&] {
        // Starts at the picture's upper left pixel, while rows stay 640 apart because the buffer
        // is wider than the picture may be. v.root is read at each call, so after a new dump the
        // same check compares the new screen.
        return off_by_more_than_one(screen.pixels() + l.shown.y * 640 + l.shown.x, 640,
                                    area_average(v.root.pixels, size, o), o);
    };
    screen.capture();
    EXPECT_EQ(fit_differs(), "");

    ASSERT_TRUE(draw_random(v.xvnc.display(), 123, 45, 200, 100, 2));
    // Without a new dump, fit_differs would compare with the picture from before the patch.
    ASSERT_TRUE(v.dump());
    Capture::Affected_rects const changed = screen.capture();
    // The patch is scaled to the fitted picture and moved by its offset in the buffer. Multiplying
    // before dividing matters with integers: 123 / SCREEN_W alone would be 0.
    EXPECT_TRUE(reported(changed, l.shown.x + 123 * o.w / SCREEN_W, l.shown.y + 45 * o.h / SCREEN_H,
                         200 * o.w / SCREEN_W, 100 * o.h / SCREEN_H));
    EXPECT_EQ(fit_differs(), "");
}
