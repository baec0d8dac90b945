// SPDX-License-Identifier: Apache-2.0
/*
 * The wayland source against a real compositor: headless sway (see
 * support/headless_sway.h) with a random picture as its background. What the
 * service captures must equal, byte for byte, the same region of what
 * `grim -t ppm` sees, also after the background changed. Skipped when sway,
 * swaybg or grim are not installed. What sway cannot show (no screencopy,
 * failing frames, other layouts) comes from wayland_bare_compositor.h.
 */
#include "capture/client_fixture.h"
#include "wayland_bare_compositor.h"
#include "wayland_sway_fixture.h"
#include "wayland_virtual_pointer.h"

#include "capture/wayland/wayland_pixels.h"

#include <wayland-client-protocol.h>

using namespace Test;

namespace {

// Failure messages use the form "region -10,-20 64x64", with the position first and the size after
// it.
std::string region_text(int x, int y, unsigned w, unsigned h)
{
    return "region " + std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(w) + "x" +
           std::to_string(h);
}

// True only for an exact match with the whole buffer: a rectangle that is larger, smaller or
// shifted fails just as an empty one does.
bool covers(Capture::Rect const &r, unsigned w, unsigned h)
{
    return r.x == 0 && r.y == 0 && r.w == (int)w && r.h == (int)h;
}

} /* anonymous namespace */

// One session stays open across the whole test and sees the three cases in turn: a first capture
// that reports everything, one that reports nothing, and one after a new background that reports
// everything again. Later sessions repeat this at the corners and off the output. Expected pixels
// come from s.shown, so it has to match the background on display at each compare.
TEST(Wayland_source, captures_equal_what_grim_sees_also_after_the_background_changes)
{
    if (!sway_installed()) GTEST_SKIP() << "sway, swaybg or grim is not installed";
    Sway_fixture s;
    if (!s.start() || !s.show(1)) return;

    // The socket is given by its bare name, so the service has to find its directory through the
    // environment in s.env().
    Service_process service({"--source", "wayland:" + s.sway.socket_name()}, s.env());
    EXPECT_TRUE(service.log_shows("serving wayland HEADLESS-1")) << service.log();
    // The connector, the environment and the screen each build on the one before. They are
    // destroyed in reverse, so the session ends while the service process is still there.
    Capture::Service::Socket_connector connector(service.socket_path());
    Host::Host_env env(connector, roomy);

    /* the top-left 640x480, then unchanged, then with a new background */
    Screen screen(env, "wayland test", 640, 480);
    // A new session has no earlier picture to compare with, so its first capture has to report the
    // whole buffer.
    EXPECT_TRUE(covers(screen.capture().rects[0], 640, 480));
    EXPECT_EQ(first_difference(screen.pixels(), s.shown.region(0, 0, 640, 480).data(), 640, 480),
              "");

    // Nothing was drawn since the capture above, so the reported rectangle has to be empty.
    Capture::Affected_rects const unchanged = screen.capture();
    EXPECT_TRUE(unchanged.rects[0].w == 0 && unchanged.rects[0].h == 0)
        << unchanged.rects[0].w << "x" << unchanged.rects[0].h;

    /* sessions at the corners, whose damage is the part of their buffer on the output */
    struct Corner
    {
        // The output is 1024x768. From (700, 500) a 640x480 buffer keeps 1024 - 700 = 324 columns
        // and 768 - 500 = 268 rows on it. From (-10, -7) the first 10 columns and 7 rows are off
        // it, which leaves 630x473 starting at (10, 7).
        int x, y;
        Capture::Rect damage;
    } const corners[] = {{700, 500, {0, 0, 324, 268}}, {-10, -7, {10, 7, 630, 473}}};
    std::vector<std::unique_ptr<Screen>> corner_screens;
    for (Corner const &c : corners) {
        // These sessions have to exist and have captured once before the background changes: a
        // first capture reports the whole buffer, so only a second one can show damage clipped to
        // the output.
        corner_screens.push_back(std::make_unique<Screen>(env, "wayland corner", 640, 480));
        corner_screens.back()->capture(c.x, c.y);
    }

    // This also replaces s.shown, so the compares below are against the second picture.
    ASSERT_TRUE(s.show(2));
    Capture::Affected_rects const changed = screen.capture();
    EXPECT_TRUE(covers(changed.rects[0], 640, 480));
    EXPECT_EQ(first_difference(screen.pixels(), s.shown.region(0, 0, 640, 480).data(), 640, 480),
              "");
    for (size_t i = 0; i < corner_screens.size(); i++) {
        Corner const &c                 = corners[i];
        // The coordinates are those of the first capture, which leaves the background as the only
        // thing that changed.
        Capture::Affected_rects const r = corner_screens[i]->capture(c.x, c.y);
        EXPECT_TRUE(r.rects[0].x == c.damage.x && r.rects[0].y == c.damage.y &&
                    r.rects[0].w == c.damage.w && r.rects[0].h == c.damage.h)
            << "corner " << c.x << "," << c.y << ": " << r.rects[0].x << "," << r.rects[0].y << " "
            << r.rects[0].w << "x" << r.rects[0].h;
        // The region reaches past the output, so this compare also checks what the service writes
        // into the part of the buffer that shows nothing.
        std::vector<uint32_t> const e = s.shown.region(c.x, c.y, 640, 480);
        EXPECT_EQ(first_difference(corner_screens[i]->pixels(), e.data(), 640, 480), "");
    }

    /* regions elsewhere, partly or wholly off the output */
    struct Row
    {
        // Two rows lie wholly off the output: x = 2000 is past its right edge, and -100 + 64 = -36
        // ends left of it. The last row has just one line on it, y = 767. The 1024x768 row is the
        // output exactly.
        int x, y;
        unsigned w, h;
    } const rows[] = {
        {37, 11, 640, 480},  {700, 500, 640, 480}, {-10, -7, 320, 200}, {0, 700, 640, 480},
        {2000, 100, 64, 64}, {-100, 0, 64, 64},    {0, 0, 1024, 768},   {13, 767, 101, 3},
    };
    for (Row const &row : rows) {
        Screen part(env, "wayland part", row.w, row.h);
        // The first round reports the whole buffer even where the region is off the output, unlike
        // the clipped damage of the corners. The second reports nothing, and its pixels are
        // compared again because the buffer must still hold the picture.
        for (int round = 0; round < 2; round++) {
            Capture::Affected_rects const r = part.capture(row.x, row.y);
            if (round == 0) {
                EXPECT_TRUE(covers(r.rects[0], row.w, row.h));
            } else {
                EXPECT_TRUE(r.rects[0].w == 0 && r.rects[0].h == 0)
                    << region_text(row.x, row.y, row.w, row.h) << ": nothing changed, got "
                    << r.rects[0].x << "," << r.rects[0].y << " " << r.rects[0].w << "x"
                    << r.rects[0].h;
            }
            std::vector<uint32_t> const e = s.shown.region(row.x, row.y, row.w, row.h);
            EXPECT_EQ(first_difference(part.pixels(), e.data(), row.w, row.h), "")
                << region_text(row.x, row.y, row.w, row.h) << ", capture " << round;
        }
    }
}

// The same source runs through the embedded kind of service. The socket is a full path here, so
// finding it does not depend on a runtime directory, and the output is named after the comma.
TEST(Wayland_source, the_embedded_service_captures_too)
{
    if (!sway_installed()) GTEST_SKIP() << "sway, swaybg or grim is not installed";
    Sway_fixture s;
    if (!s.start() || !s.show(3)) return;

    Service_setup setup;
    setup.source = "wayland:" + s.sway.socket_path() + ",HEADLESS-1";
    Service_under_test service(Kind::EMBEDDED, setup);
    Host::Host_env env(service.connector(), roomy);
    Screen screen(env, "embedded wayland", 640, 480);
    // Two different offsets make a capture that ignores or swaps x and y differ from the expected
    // region.
    screen.capture(5, 6);
    EXPECT_EQ(first_difference(screen.pixels(), s.shown.region(5, 6, 640, 480).data(), 640, 480),
              "");
}

TEST(Wayland_source, with_and_without_the_cursor_captures_equal_what_grim_c_and_grim_see)
{
    if (!sway_installed()) GTEST_SKIP() << "sway, swaybg or grim is not installed";
    Sway_fixture s;
    if (!s.start() || !s.show(4)) return;
    // The position (100, 80) is inside the 640x480 region compared below, so the cursor is part of
    // what the captures have to match.
    Virtual_pointer const pointer(s.sway.socket_path(), 100, 80, SCREEN_W, SCREEN_H);
    ASSERT_TRUE(pointer.ok());
    Rgb_image with_cursor;
    // The pointer's move takes effect in sway at a time of its own, so grim is asked until its
    // picture with the cursor differs from s.shown, which was taken before the pointer existed.
    ASSERT_TRUE(within(5000, [&] {
        return s.sway.grim(with_cursor, true) && !(with_cursor == s.shown);
    })) << "grim -c shows no cursor";

    /* headless sway draws its cursor in software, into every frame, so grim shows it too */
    Rgb_image without_cursor;
    ASSERT_TRUE(s.sway.grim(without_cursor));

    // In ",,cursor" the output name is left empty and the option follows it; the other row names
    // the output and asks for no cursor. The rows refer to the two pictures rather than copy them,
    // so both have to be complete by now and outlive the loop.
    struct Row
    {
        char const *options;
        Rgb_image const &expected;
    } const rows[] = {{",,cursor", with_cursor}, {",HEADLESS-1", without_cursor}};
    for (Row const &row : rows) {
        Service_process service({"--source", "wayland:" + s.sway.socket_path() + row.options});
        Capture::Service::Socket_connector connector(service.socket_path());
        Host::Host_env env(connector, roomy);
        Screen screen(env, "wayland cursor", 640, 480);
        screen.capture(0, 0);
        EXPECT_EQ(
            first_difference(screen.pixels(), row.expected.region(0, 0, 640, 480).data(), 640, 480),
            "")
            << row.options;
    }
}

// The bare compositor marks a request for the cursor in the picture itself: pixel (0, 0) turns
// white, while its neighbour keeps its normal colour in both cases. The neighbour shows that the
// frame is otherwise the usual picture.
TEST(Wayland_source, the_cursor_option_asks_the_compositor_for_the_cursor)
{
    Temp_dir dir;
    std::string const socket = dir.path() + "/bare-0";
    Bare_compositor const compositor(socket, {});
    ASSERT_TRUE(compositor.running());
    for (bool const cursor : {true, false}) {
        Service_process service({"--source", "wayland:" + socket + (cursor ? ",,cursor" : "")});
        Capture::Service::Socket_connector connector(service.socket_path());
        Host::Host_env env(connector, roomy);
        Screen screen(env, "bare cursor", 64, 64);
        screen.capture();
        EXPECT_EQ(screen.pixels()[0], cursor ? 0xffffffu : Bare_compositor::picture(0, 0));
        EXPECT_EQ(screen.pixels()[1], Bare_compositor::picture(1, 0));
    }
}

// No background is set because no pixels are compared. The first captures prove that the session
// worked, so the error after the kill comes from the lost compositor and not from the setup.
TEST(Wayland_source, a_compositor_killed_mid_recording_fails_captures_but_not_the_service)
{
    if (!sway_installed()) GTEST_SKIP() << "sway, swaybg or grim is not installed";
    Sway_fixture s;
    if (!s.start()) return;

    Service_process service({"--source", "wayland:" + s.sway.socket_path()});
    Capture::Service::Socket_connector connector(service.socket_path());
    Host::Host_env env(connector, roomy);
    Screen screen(env, "wayland recording", 64, 64);
    for (int i = 0; i < 5; i++) screen.capture();

    s.sway.kill_hard();
    EXPECT_THROW(screen.capture(), Tarnic::Ipc_error);
    EXPECT_TRUE(service.log_shows("wayland source: the connection to the compositor"))
        << service.log();

    /* the service goes on: a new session is served (and refused a buffer it cannot fill) */
    Raw_client client(service.socket_path());
    ASSERT_TRUE(client.open_session(client_args("after the compositor")));
    // The session itself opens, and the last answer to the buffer request is the refusal, -1.
    EXPECT_EQ(client.buffer_with_upgrades(64, 64).back(), -1);
}

// Each row starts the capture binary with a source it has to refuse, then checks the exit status,
// the reason and that the reason is all it printed.
TEST(Wayland_source, a_source_that_cannot_start_says_why_in_one_line)
{
    Temp_dir dir;
    std::string const bare = dir.path() + "/bare-0", plain = dir.path() + "/plain-0";
    Bare_compositor const with_screencopy(bare, {});
    Bare_compositor const without_screencopy(plain, {.screencopy = false});
    ASSERT_TRUE(with_screencopy.running() && without_screencopy.running());

    // The line is looked up as a part of the output, so a row may give just the telling piece of a
    // message. Variables set to nothing, such as "WAYLAND_DISPLAY=", override what the test's own
    // environment holds and have to count as not set. The last row uses a compositor that is
    // running and has screencopy, so the missing name is the only thing wrong.
    struct Row
    {
        std::string source;
        std::vector<std::string> env;
        std::string line;
    } const rows[] = {
        {"wayland:" + dir.path() + "/wayland-9",
         {},
         "wayland source: no compositor at " + dir.path() +
             "/wayland-9 (No such file or directory)"},
        {"wayland:wayland-9",
         {"XDG_RUNTIME_DIR=" + dir.path()},
         "wayland source: no compositor at " + dir.path() + "/wayland-9"},
        {"wayland",
         {"WAYLAND_DISPLAY="},
         "wayland source: no socket given and WAYLAND_DISPLAY is not set"},
        {"wayland:wayland-1", {"XDG_RUNTIME_DIR="}, "wayland source: XDG_RUNTIME_DIR is not set"},
        {"wayland:plain-0",
         {"XDG_RUNTIME_DIR=" + dir.path()},
         "lacks the wlr-screencopy protocol; GNOME, KDE and other desktops"},
        {"wayland:" + bare + ",", {}, "wayland source: no output name after the comma"},
    };
    for (Row const &row : rows) {
        // All rows write to the same path, and the count of one newline below holds only if each
        // run starts with an empty file.
        std::string const log = dir.path() + "/stderr";
        pid_t const pid =
            spawn({capture_binary(), "--socket", dir.path() + "/run/s", "--source", row.source},
                  {.err_file = log, .extra_env = row.env});
        // Waiting for the exit comes before reading the log, so the text is complete.
        EXPECT_EQ(wait_for(pid, 60), 1) << row.source;
        std::string const text = read_file(log);
        EXPECT_NE(text.find(row.line), std::string::npos) << row.source << ": " << text;
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    }
}

// The compositor accepts connections and fails only the frames, so the session opens and the error
// belongs to the capture alone.
TEST(Wayland_source, a_frame_that_fails_fails_its_capture_but_not_the_service)
{
    Temp_dir dir;
    Bare_compositor const compositor(dir.path() + "/bare-0", {.frames_fail = true});
    ASSERT_TRUE(compositor.running());

    Service_process service({"--source", "wayland:" + dir.path() + "/bare-0"});
    Capture::Service::Socket_connector connector(service.socket_path());
    Host::Host_env env(connector, roomy);
    Screen screen(env, "failing frames", 64, 64);
    EXPECT_THROW(screen.capture(), Tarnic::Ipc_error);
    EXPECT_TRUE(service.log_shows("wayland source: the compositor failed to copy a frame"))
        << service.log();

    // This constructor is outside EXPECT_THROW: a service that no longer accepted sessions would
    // throw here and fail the test, while the capture after it is meant to throw.
    Screen other(env, "another session", 64, 64);
    EXPECT_THROW(other.capture(), Tarnic::Ipc_error);
}

/* another layout, upside down, on an output smaller than the buffer; with and without damage */
TEST(Wayland_source, other_layouts_and_upside_down_frames_are_put_right)
{
    Temp_dir dir;
    // Version 1 of the protocol cannot report damage and version 3 can, which decides what the
    // second capture is expected to return.
    for (unsigned version : {1u, 3u}) {
        std::string const socket = dir.path() + "/bare-" + std::to_string(version);
        Bare_compositor const compositor(socket, {.version = version});
        ASSERT_TRUE(compositor.running());
        Service_process service({"--source", "wayland:" + socket});
        EXPECT_TRUE(service.log_shows("screencopy version " + std::to_string(version)));
        Capture::Service::Socket_connector connector(service.socket_path());
        Host::Host_env env(connector, roomy);

        // The output is 320x240, and the damage is the region's part on it, in buffer coordinates.
        // At (-10, -20) a 64x64 buffer has 54x44 on it, starting at (10, 20). At (300, 230) a
        // 50x50 buffer keeps 320 - 300 = 20 columns and 240 - 230 = 10 rows.
        struct Row
        {
            int x, y;
            unsigned w, h;
            Capture::Rect damage; /* reported by the second capture, with damage */
        } const rows[] = {
            {0, 0, 640, 480, {0, 0, 320, 240}},
            {-10, -20, 64, 64, {10, 20, 54, 44}},
            {0, 100, 320, 200, {0, 0, 320, 140}},
            {300, 230, 50, 50, {0, 0, 20, 10}},
        };
        for (Row const &row : rows) {
            Screen screen(env, "bare", row.w, row.h);
            std::vector<uint32_t> expected((size_t)row.w * row.h);
            for (unsigned y = 0; y < row.h; y++)
                for (unsigned x = 0; x < row.w; x++) {
                    int const sx = row.x + (int)x, sy = row.y + (int)y;
                    bool const on =
                        sx >= 0 && sy >= 0 && sx < Bare_compositor::W && sy < Bare_compositor::H;
                    // Pixels outside the output are expected to be 0.
                    expected[(size_t)y * row.w + x] = on ? Bare_compositor::picture(sx, sy) : 0;
                }
            for (int round = 0; round < 2; round++) {
                Capture::Rect const r = screen.capture(row.x, row.y).rects[0];
                // The whole buffer is expected on a first capture, and on both when the version
                // has no damage. Otherwise it is the part on the output, even though the pixels
                // are the same in both rounds.
                Capture::Rect const e = round == 0 || version < 2
                                            ? Capture::Rect{0, 0, (int)row.w, (int)row.h}
                                            : row.damage;
                EXPECT_TRUE(r.x == e.x && r.y == e.y && r.w == e.w && r.h == e.h)
                    << "version " << version << ", " << region_text(row.x, row.y, row.w, row.h)
                    << ", capture " << round << ": " << r.x << "," << r.y << " " << r.w << "x"
                    << r.h;
                EXPECT_EQ(first_difference(screen.pixels(), expected.data(), row.w, row.h), "")
                    << "version " << version << ", " << region_text(row.x, row.y, row.w, row.h)
                    << ", capture " << round;
            }
        }
    }
}

/* conversions the headless compositor never needs: other byte orders, upside-down frames */
TEST(Wayland_pixels, other_layouts_become_xrgb_the_right_way_up)
{
    namespace P = Capture::Service::Wayland_pixels;
    /* two rows of two pixels with components (r, g, b) = (0x10 * i + 1, 2, 3) */
    struct Row
    {
        uint32_t format;
        // Builds one pixel as a 32-bit word in the row's format. The byte that carries no colour
        // is filled with a value other than 0, while the expected words have 0 in their top byte.
        uint32_t (*pack)(uint32_t r, uint32_t g, uint32_t b);
    } const rows[] = {
        {WL_SHM_FORMAT_XRGB8888,
         [](uint32_t r, uint32_t g, uint32_t b) { return 0xffu << 24 | r << 16 | g << 8 | b; }},
        {WL_SHM_FORMAT_ARGB8888,
         [](uint32_t r, uint32_t g, uint32_t b) { return 0x80u << 24 | r << 16 | g << 8 | b; }},
        {WL_SHM_FORMAT_XBGR8888,
         [](uint32_t r, uint32_t g, uint32_t b) { return 0xffu << 24 | b << 16 | g << 8 | r; }},
        {WL_SHM_FORMAT_ABGR8888,
         [](uint32_t r, uint32_t g, uint32_t b) { return 0x7fu << 24 | b << 16 | g << 8 | r; }},
        {WL_SHM_FORMAT_RGBX8888,
         [](uint32_t r, uint32_t g, uint32_t b) { return r << 24 | g << 16 | b << 8 | 0xff; }},
        {WL_SHM_FORMAT_BGRA8888,
         [](uint32_t r, uint32_t g, uint32_t b) { return b << 24 | g << 16 | r << 8 | 0x40; }},
    };
    for (Row const &row : rows) {
        P::Layout const *layout = P::layout_of(row.format);
        // The test has to stop on a null layout, because it is dereferenced below.
        ASSERT_NE(layout, nullptr) << row.format;
        for (bool y_invert : {false, true}) {
            // The conversion works in place, so the block is filled anew for each direction.
            uint32_t block[3][2], expected[3][2];
            // For i = 5 the pixel is in row 2, column 1, with r = 0x51, g = 0x22 and b = 0x38. It
            // is expected as 0x512238, in row 2 as it stands or in row 2 - 2 = 0 when inverted.
            for (uint32_t i = 0; i < 6; i++) {
                uint32_t const r = 0x10 * i + 1, g = 0x22, b = 0x33 + i;
                block[i / 2][i % 2]                           = row.pack(r, g, b);
                expected[y_invert ? 2 - i / 2 : i / 2][i % 2] = r << 16 | g << 8 | b;
            }
            // The block is 2 wide and 3 high. With an odd number of rows the middle one stays in
            // place when the picture is flipped, and it still has to be converted.
            P::to_xrgb(&block[0][0], 2, 3, *layout, y_invert);
            EXPECT_EQ(first_difference(&block[0][0], &expected[0][0], 2, 3), "")
                << "format " << row.format << (y_invert ? ", y inverted" : "");
        }
    }

    /* a layout of another size is refused */
    EXPECT_EQ(P::layout_of(WL_SHM_FORMAT_RGB565), nullptr);
    // This format also takes 32 bits a pixel, but its components are 10 bits wide, so moving whole
    // bytes could not convert it.
    EXPECT_EQ(P::layout_of(WL_SHM_FORMAT_XRGB2101010), nullptr);
}
