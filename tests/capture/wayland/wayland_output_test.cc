// SPDX-License-Identifier: Apache-2.0
/*
 * The wayland source on outputs as people have them, against headless sway
 * (wayland_sway_fixture.h): scaled, fractional, turned and flipped outputs
 * are captured as their physical pixels, upright, equal byte for byte to
 * `grim -o`, and a view's coordinates are in that picture. What sway cannot
 * send (a transform or scale nobody knows) comes from the bare compositor.
 * Skipped without sway, swaybg or grim.
 */
#include "capture/client_fixture.h"
#include "wayland_bare_compositor.h"
#include "wayland_sway_fixture.h"
#include "wayland_virtual_pointer.h"

#include <wayland-client-protocol.h>

using namespace Test;

namespace {

char const output_name[] = "HEADLESS-1";

/*
 * A picture of 16 x 16 blocks of random colours: scaled by a fraction, it
 * keeps most of its pixels, so a shot that shows it can be told from one
 * of the background before
 */
Rgb_image block_picture(unsigned w, unsigned h, unsigned seed)
{
    Rgb_image const colours = random_picture(w / 16 + 1, h / 16 + 1, seed);
    Rgb_image picture;
    picture.w = w;
    picture.h = h;
    picture.rgb.resize((size_t)w * h * 3);
    for (unsigned y = 0; y < h; y++)
        for (unsigned x = 0; x < w; x++)
            for (unsigned c = 0; c < 3; c++)
                picture.rgb[((size_t)y * w + x) * 3 + c] =
                    colours.rgb[((size_t)(y / 16) * colours.w + x / 16) * 3 + c];
    return picture;
}

/* most pixels of `shot` within a few steps of `picture`'s */
bool shows(Rgb_image const &shot, Rgb_image const &picture)
{
    if (shot.w != picture.w || shot.h != picture.h) return false;
    size_t near = 0;
    for (size_t i = 0; i < shot.rgb.size(); i += 3) {
        bool close = true;
        for (size_t c = 0; c < 3; c++)
            close = close && std::abs(shot.rgb[i + c] - picture.rgb[i + c]) <= 8;
        near += close;
    }
    return near * 10 >= shot.rgb.size() / 3 * 8;
}

/*
 * Set `words` on the output and a new background of its upright size, and
 * wait until grim shows it and its picture stands still: sway applies the
 * change and swaybg draws anew in steps of their own.
 */
bool change(Sway_fixture &s, std::vector<std::string> const &words, unsigned w, unsigned h,
            unsigned seed, std::string const &grim_scale = "")
{
    if (!s.sway.output(output_name, words)) return false;
    std::string const name  = "bg-" + std::to_string(seed) + ".png";
    Rgb_image const picture = block_picture(w, h, seed);
    if (!s.sway.background(name, png_of(picture))) return false;
    Rgb_image last;
    int same = 0;
    return within(20000, [&] {
        Rgb_image shot;
        if (!s.sway.grim(shot, false, output_name, grim_scale) || !shows(shot, picture))
            return false;
        same    = shot == last ? same + 1 : 0;
        last    = shot;
        s.shown = shot;
        return same == 2;
    });
}

/* "" when what `screen` captured at (x, y) equals grim's picture there */
std::string differs_from_grim(Sway_fixture const &s, Screen const &screen, int x, int y)
{
    return first_difference(screen.pixels(), s.shown.region(x, y, screen.w, screen.h).data(),
                            screen.w, screen.h);
}

struct Setting
{
    char const *scale, *transform;
    unsigned w, h; /* the upright picture in physical pixels */
};

std::string text_of(Setting const &s)
{
    return std::string("scale ") + s.scale + ", transform " + s.transform;
}

} /* anonymous namespace */

TEST(Wayland_output, scaled_and_turned_outputs_equal_grim_in_physical_pixels)
{
    if (!sway_installed()) GTEST_SKIP() << "sway, swaybg or grim is not installed";
    /* at 1.5 its logical size is whole (640x480), else grim resamples by a rounded scale */
    Sway_fixture s(960, 720);
    if (!s.start() || !s.show(7)) return;
    Service_process service({"--source", "wayland:" + s.sway.socket_name()}, s.env());
    Capture::Service::Socket_connector connector(service.socket_path());
    Host::Host_env env(connector, roomy);

    Setting const rows[] = {
        {"2", "normal", 960, 720},     {"1.5", "normal", 960, 720}, {"1", "90", 720, 960},
        {"1", "180", 960, 720},        {"1", "270", 720, 960},      {"1", "flipped-90", 720, 960},
        {"2", "flipped-90", 720, 960}, {"1.5", "270", 720, 960},    {"0.5", "normal", 960, 720},
    };
    unsigned seed = 10;
    for (Setting const &row : rows) {
        /* below 1 grim draws the logical size unless told the scale: then its pixels are whole */
        std::string const grim_scale = atof(row.scale) < 1 ? row.scale : "";
        ASSERT_TRUE(change(s, {"scale", row.scale, "transform", row.transform}, row.w, row.h,
                           seed++, grim_scale))
            << text_of(row);

        /* the whole picture, then unchanged, then a crop window across its right edge */
        Screen whole(env, "wayland whole", row.w, row.h);
        whole.capture();
        EXPECT_EQ(differs_from_grim(s, whole, 0, 0), "") << text_of(row);
        Capture::Affected_rects const unchanged = whole.capture();
        EXPECT_TRUE(unchanged.rects[0].empty()) << text_of(row);

        Screen part(env, "wayland part", 320, 240);
        int const x = (int)row.w - 200, y = 300;
        part.capture(x, y);
        EXPECT_EQ(differs_from_grim(s, part, x, y), "") << text_of(row);
    }
}

/* one session, whose output turns, turns back the other way round, and is scaled */
TEST(Wayland_output, a_session_follows_a_new_transform_and_scale_at_its_next_capture)
{
    if (!sway_installed()) GTEST_SKIP() << "sway, swaybg or grim is not installed";
    Sway_fixture s(800, 600);
    if (!s.start() || !s.show(8)) return;
    Service_process service({"--source", "wayland:" + s.sway.socket_name()}, s.env());
    Capture::Service::Socket_connector connector(service.socket_path());
    Host::Host_env env(connector, roomy);

    /* 90 and 270 have the same size: only the transform tells them apart */
    Setting const steps[] = {{"1", "normal", 800, 600}, {"1", "90", 600, 800},
                             {"1", "270", 600, 800},    {"2", "270", 600, 800},
                             {"2", "normal", 800, 600}, {"1", "normal", 800, 600}};
    Screen screen(env, "wayland turning", 800, 800);
    unsigned seed = 20;
    for (Setting const &step : steps) {
        ASSERT_TRUE(
            change(s, {"scale", step.scale, "transform", step.transform}, step.w, step.h, seed++))
            << text_of(step);
        screen.capture();
        EXPECT_EQ(differs_from_grim(s, screen, 0, 0), "") << text_of(step);
    }
}

/* the bare compositor's output turned a quarter, its frames stored bottom row first */
TEST(Wayland_output, a_turned_output_with_upside_down_frames_is_put_upright)
{
    Temp_dir dir;
    std::string const socket = dir.path() + "/bare-0";
    Bare_compositor const compositor(socket, {.transform = WL_OUTPUT_TRANSFORM_90});
    ASSERT_TRUE(compositor.running());
    Service_process service({"--source", "wayland:" + socket});
    EXPECT_TRUE(service.log_shows("(240x320, transform 90")) << service.log();
    Capture::Service::Socket_connector connector(service.socket_path());
    Host::Host_env env(connector, roomy);

    /* turned clockwise: the buffer's left column is the top row, its top row the right column */
    auto upright = [](int x, int y) {
        bool const on = x >= 0 && y >= 0 && x < Bare_compositor::H && y < Bare_compositor::W;
        return on ? Bare_compositor::picture(y, Bare_compositor::H - 1 - x) : 0u;
    };
    struct Row
    {
        int x, y;
        unsigned w, h;
    } const rows[] = {{0, 0, 240, 320}, {200, 300, 64, 64}};
    for (Row const &row : rows) {
        Screen screen(env, "bare turned", row.w, row.h);
        std::vector<uint32_t> expected((size_t)row.w * row.h);
        for (unsigned y = 0; y < row.h; y++)
            for (unsigned x = 0; x < row.w; x++)
                expected[(size_t)y * row.w + x] = upright(row.x + (int)x, row.y + (int)y);
        for (int round = 0; round < 2; round++) {
            screen.capture(row.x, row.y);
            EXPECT_EQ(first_difference(screen.pixels(), expected.data(), row.w, row.h), "")
                << row.x << "," << row.y << ", capture " << round;
        }
    }
}

/* what no compositor should send is refused with one line, never captured sideways */
TEST(Wayland_output, an_unknown_transform_or_scale_and_a_buffer_of_the_wrong_size_are_refused)
{
    Temp_dir dir;
    struct Row
    {
        int transform, scale;
        std::string line;
    } const at_start[] = {
        {9, 1,
         "wayland source: the output BARE-1 has the transform 9, which this source does not know"},
        {0, 0,
         "wayland source: the output BARE-1 has the scale 0, which this source does not know"},
    };
    for (Row const &row : at_start) {
        std::string const socket = dir.path() + "/bare-start";
        Bare_compositor const compositor(socket, {.transform = row.transform, .scale = row.scale});
        ASSERT_TRUE(compositor.running());
        std::string const log = dir.path() + "/stderr";
        pid_t const pid       = spawn(
                  {capture_binary(), "--socket", dir.path() + "/run/s", "--source", "wayland:" + socket},
                  {.err_file = log});
        EXPECT_EQ(wait_for(pid, 60), 1) << row.line;
        std::string const text = read_file(log);
        EXPECT_NE(text.find(row.line), std::string::npos) << text;
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    }

    /* once the service runs: the output turns to what nobody knows; a frame of another size */
    std::string const socket = dir.path() + "/bare-0", narrow = dir.path() + "/bare-1";
    Bare_compositor compositor(socket, {});
    Bare_compositor const narrow_frames(narrow, {.scale = 2, .offer_w = 100});
    ASSERT_TRUE(compositor.running() && narrow_frames.running());
    for (bool turned : {true, false}) {
        Service_process service({"--source", "wayland:" + (turned ? socket : narrow)});
        Capture::Service::Socket_connector connector(service.socket_path());
        Host::Host_env env(connector, roomy);
        if (turned) compositor.change_output(12, 1);
        Screen screen(env, "refused", 640, 480);
        EXPECT_THROW(screen.capture(), Tarnic::Ipc_error);
        std::string const line =
            turned ? "the output BARE-1 has the transform 12, which this source does not know"
                   : "the compositor offers a 100x240 buffer for the output BARE-1, whose mode is "
                     "320x240";
        EXPECT_TRUE(service.log_shows(line)) << service.log();
    }
}

/*
 * output=NAME (and the older bare NAME) picks an output; one that is not
 * there is refused with one line that lists those there are, and is found
 * once it is plugged in (sway's create_output)
 */
TEST(Wayland_output, output_names_an_output_and_one_plugged_in_later_is_found)
{
    if (!sway_installed()) GTEST_SKIP() << "sway, swaybg or grim is not installed";
    Sway_fixture s(640, 480);
    if (!s.start() || !s.show(30)) return;
    std::string const source = "wayland:" + s.sway.socket_name() + ",output=HEADLESS-2";

    Temp_dir dir;
    std::string const err = dir.path() + "/stderr";
    pid_t const pid       = spawn({std::string(TARNIC_BIN_DIR) + "/tarnic-vfs", "--source", source,
                                   "snapshot", dir.path() + "/shot.png"},
                                  {.err_file = err, .extra_env = s.env()});
    EXPECT_EQ(wait_for(pid, 60), 2);
    std::string const text = read_file(err);
    EXPECT_NE(text.find("wayland source: the output HEADLESS-2 is not there; the source has "
                        "HEADLESS-1"),
              std::string::npos)
        << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;

    /* a service serves all the same, and refuses the output's sessions until it is there */
    Service_process waiting({"--source", source}, s.env());
    EXPECT_TRUE(waiting.log_shows("the output HEADLESS-2 is not there; the source has HEADLESS-1"))
        << waiting.log();
    Capture::Service::Socket_connector waiting_connector(waiting.socket_path());
    Host::Host_env waiting_env(waiting_connector, roomy);
    EXPECT_ANY_THROW(Screen(waiting_env, "too early", 640, 480));

    ASSERT_TRUE(s.sway.run({"/usr/bin/swaymsg", "create_output"}));
    ASSERT_TRUE(s.sway.output("HEADLESS-2", {"resolution", "800x600"}));
    Rgb_image const picture = random_picture(800, 600, 31);
    ASSERT_TRUE(s.sway.background("bg-31.png", png_of(picture), "HEADLESS-2"));
    Rgb_image shown;
    ASSERT_TRUE(
        within(20000, [&] { return s.sway.grim(shown, false, "HEADLESS-2") && shown == picture; }));

    Screen served(waiting_env, "once there", 640, 480);
    served.capture(100, 50);
    EXPECT_EQ(first_difference(served.pixels(), picture.region(100, 50, 640, 480).data(), 640, 480),
              "");

    for (std::string const &spelling :
         {source, "wayland:" + s.sway.socket_name() + ",HEADLESS-2"}) {
        Service_process service({"--source", spelling}, s.env());
        EXPECT_TRUE(service.log_shows("serving wayland HEADLESS-2")) << service.log();
        Capture::Service::Socket_connector connector(service.socket_path());
        Host::Host_env env(connector, roomy);
        Screen screen(env, "second output", 640, 480);
        screen.capture(100, 50);
        EXPECT_EQ(
            first_difference(screen.pixels(), picture.region(100, 50, 640, 480).data(), 640, 480),
            "")
            << spelling;
    }
}

/* unplugged, an output ends its session's captures with one line; plugged in again, it serves */
TEST(Wayland_output, an_unplugged_output_ends_its_captures_and_serves_again_once_back)
{
    Temp_dir dir;
    std::string const socket = dir.path() + "/bare-0";
    Bare_compositor compositor(socket, {});
    ASSERT_TRUE(compositor.running());
    Service_process service({"--source", "wayland:" + socket + ",output=BARE-1"});
    Capture::Service::Socket_connector connector(service.socket_path());
    Host::Host_env env(connector, roomy);

    Screen screen(env, "bare", 64, 64);
    EXPECT_NO_THROW(screen.capture());
    ASSERT_TRUE(compositor.plug_output(false));
    EXPECT_THROW(screen.capture(), Tarnic::Ipc_error);
    EXPECT_TRUE(service.log_shows("wayland source: the output BARE-1 is gone")) << service.log();

    ASSERT_TRUE(compositor.plug_output(true));
    Screen again(env, "bare again", 64, 64);
    again.capture(10, 20);
    EXPECT_EQ(again.pixels()[0], Bare_compositor::picture(10, 20));
}

/*
 * On a turned output a change reports only where it is, turned upright
 * with the picture: the cursor drawn in, moved in, is the one change
 */
TEST(Wayland_output, a_change_on_a_turned_output_is_reported_upright_where_it_is)
{
    if (!sway_installed()) GTEST_SKIP() << "sway, swaybg or grim is not installed";
    Sway_fixture s(800, 600);
    if (!s.start() || !s.show(40)) return;
    ASSERT_TRUE(change(s, {"transform", "90"}, 600, 800, 41));
    Service_process service({"--source", "wayland:" + s.sway.socket_name() + ",cursor"}, s.env());
    Capture::Service::Socket_connector connector(service.socket_path());
    Host::Host_env env(connector, roomy);
    Screen screen(env, "turned cursor", 600, 800);
    screen.capture();

    Virtual_pointer const pointer(s.sway.socket_path(), 100, 80, 600, 800);
    ASSERT_TRUE(pointer.ok());
    Rgb_image with_cursor;
    ASSERT_TRUE(within(5000, [&] {
        return s.sway.grim(with_cursor, true, output_name) && !(with_cursor == s.shown);
    })) << "grim -c shows no cursor";

    Capture::Rect const changed = screen.capture().rects[0];
    EXPECT_FALSE(changed.empty());
    EXPECT_TRUE(changed.w < 600 && changed.h < 800)
        << changed.x << "," << changed.y << " " << changed.w << "x" << changed.h;
    EXPECT_EQ(
        first_difference(screen.pixels(), with_cursor.region(0, 0, 600, 800).data(), 600, 800), "");
}
