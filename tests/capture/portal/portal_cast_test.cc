// SPDX-License-Identifier: Apache-2.0
/*
 * The portal source against a real desktop portal: xdg-desktop-portal and
 * xdg-desktop-portal-wlr casting a headless sway (support/portal_desktop.h),
 * consumed by the tarnic-capture process. What a session captures must
 * equal, byte for byte, what `grim -t ppm` sees of the output; what changed
 * in part of the output arrives as a changed rectangle of that part; the
 * restore token is kept and offered at the next start. Skipped where the
 * desktop cannot run.
 */
#include "portal_fixture.h"

#include <chrono>
#include <thread>

#include <sys/stat.h>

using namespace Test;

namespace {

enum { OUTPUT_W = 800, OUTPUT_H = 600 };

struct Portal_fixture
{
    ::Test::Portal_desktop desktop{{OUTPUT_W, OUTPUT_H}};
    Rgb_image shown{};

    bool show(unsigned seed)
    {
        shown = random_picture(OUTPUT_W, OUTPUT_H, seed);
        if (desktop.show(shown, "bg-" + std::to_string(seed))) return true;
        ADD_FAILURE() << "the background did not appear:\n" << desktop.sway().log();
        return false;
    }

    /* the first capture of a cast */
    bool first_frame(Screen &screen)
    {
        ::Test::Portal_desktop::Changing const changing(desktop);
        try {
            screen.capture();
            return true;
        } catch (Tarnic::Ipc_error const &) {
            return false;
        }
    }

    /* capture until the session shows what grim sees (frames come at the compositor's pace) */
    bool shows_grim(Screen &screen, int x, int y)
    {
        Rgb_image now;
        return ::Test::eventually(
            [&] {
                if (!desktop.sway().grim(now)) return false;
                screen.capture(x, y);
                std::vector<uint32_t> const expected = now.region(x, y, screen.w, screen.h);
                return first_difference(screen.pixels(), expected.data(), screen.w, screen.h)
                    .empty();
            },
            5);
    }
};

std::string token_file(::Test::Portal_desktop const &desktop)
{
    for (auto const &e : desktop.env())
        if (e.rfind("XDG_STATE_HOME=", 0) == 0)
            return e.substr(15) + "/tarnic/portal-restore-token";
    return "";
}

/* a desktop for each test, where one can run */
class Portal_cast : public ::testing::Test
{
protected:
    std::unique_ptr<Portal_fixture> f{};

    void SetUp() override
    {
        if (std::string const why = ::Test::Portal_desktop::skipped(); !why.empty())
            GTEST_SKIP() << why;
        f = std::make_unique<Portal_fixture>();
        ASSERT_EQ(f->desktop.error(), "");
    }
};

} /* anonymous namespace */

TEST_F(Portal_cast, sessions_see_what_grim_sees_also_after_the_background_changes)
{
    if (!f->show(1)) return;

    Served service("portal", f->desktop.env());

    /* two sessions of one cast, at two places of the output */
    Screen left(service.host, "portal left", 640, 480);
    Screen right(service.host, "portal right", 640, 480);
    ASSERT_TRUE(f->first_frame(left)) << service.log();
    ASSERT_TRUE(f->show(2));
    EXPECT_TRUE(f->shows_grim(left, 0, 0)) << service.log();
    EXPECT_TRUE(f->shows_grim(right, 160, 120)) << service.log();

    /* a still screen: nothing changed, nothing reported */
    Capture::Affected_rects const still = left.capture();
    EXPECT_TRUE(still.rects[0].empty()) << still.rects[0].x << "," << still.rects[0].y << " "
                                        << still.rects[0].w << "x" << still.rects[0].h;
}

/* xdpw sends a new cast nothing while the screen stands still: the cast outlives its session */
TEST_F(Portal_cast, a_session_that_opens_on_a_still_screen_gets_the_newest_frame_at_once)
{
    if (!f->show(7)) return;

    Served service("portal", f->desktop.env());
    {
        Screen first(service.host, "portal first", 640, 480);
        ASSERT_TRUE(f->first_frame(first)) << service.log();
        ASSERT_TRUE(f->show(8));
        ASSERT_TRUE(f->shows_grim(first, 0, 0)) << service.log();
    }

    for (int i = 0; i < 3; i++) {
        std::this_thread::sleep_for(std::chrono::seconds(1)); /* no session has the cast */
        auto const start = std::chrono::steady_clock::now();
        Screen next(service.host, "portal next", 640, 480);
        next.capture();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << i;
        Rgb_image now;
        ASSERT_TRUE(f->desktop.sway().grim(now));
        std::vector<uint32_t> const expected = now.region(0, 0, 640, 480);
        EXPECT_EQ(first_difference(next.pixels(), expected.data(), 640, 480), "") << i;
    }
}

/* a turned output: the stream's transform puts its picture upright, as grim shows it */
TEST_F(Portal_cast, a_turned_output_is_captured_upright)
{
    for (char const *transform : {"90", "180", "270", "flipped-90"}) {
        ASSERT_TRUE(f->desktop.sway().run(
            {"/usr/bin/swaymsg", std::string("output HEADLESS-1 transform ") + transform}));
        bool const turned = std::string(transform).find("90") != std::string::npos;
        Rgb_image const picture =
            random_picture(turned ? OUTPUT_H : OUTPUT_W, turned ? OUTPUT_W : OUTPUT_H, 20);
        Served service("portal", f->desktop.env());
        Screen screen(service.host, "portal turned", 640, 480);
        /*
         * the cast's first frame comes with the new background; sway's pixman turns some
         * pictures a little unevenly, so what counts is what grim sees
         */
        std::thread first([&] { EXPECT_NO_THROW(screen.capture()) << service.log(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_TRUE(f->desktop.sway().background(std::string("turned-") + transform + ".png",
                                                 png_of(picture)));
        first.join();
        EXPECT_TRUE(f->shows_grim(screen, 0, 0)) << transform << "\n" << service.log();
        EXPECT_TRUE(f->shows_grim(screen, 160, 320)) << transform << "\n" << service.log();
    }
}

TEST_F(Portal_cast, the_output_listing_names_the_casts_stream)
{
    ::Test::Portal_desktop::Changing const changing(f->desktop);
    ::Test::Temp_dir dir;
    pid_t const pid = ::Test::spawn(
        {std::string(TARNIC_BIN_DIR) + "/tarnic-capture", "--list-outputs", "--source",
         "portal:output=left"},
        {.out_file = dir / "out", .err_file = dir / "err", .extra_env = f->desktop.env()});
    EXPECT_EQ(::Test::wait_for(pid, 30), 0) << ::Test::read_file(dir / "err");
    std::string const out   = ::Test::read_file(dir / "out");
    std::string const start = "left 0,0 800x600 scale=1 transform=normal stream=";
    EXPECT_EQ(out.rfind(start, 0), 0u) << out;
    EXPECT_EQ(out.find_first_not_of("0123456789", start.size()), out.size() - 1) << out;
}

TEST_F(Portal_cast, a_change_in_part_of_the_output_arrives_as_that_part)
{
    if (!f->show(3)) return;

    Served service("portal", f->desktop.env());
    Screen screen(service.host, "portal damage", 640, 480);
    ASSERT_TRUE(f->first_frame(screen)) << service.log();
    ASSERT_TRUE(f->show(6));
    ASSERT_TRUE(f->shows_grim(screen, 160, 120)) << service.log();

    /* a bar whose clock ticks ten times: only the clock's part changes, at the bottom right */
    ASSERT_TRUE(f->desktop.sway().run(
        {"/usr/bin/swaymsg", "bar tarnic status_command 'for i in 0 1 2 3 4 5 6 7 8 9; do date "
                             "+%T.%N; sleep 0.2; done'"}));
    Capture::Rect part{};
    ASSERT_TRUE(::Test::eventually(
        [&] {
            Capture::Rect const r = screen.capture(160, 120).rects[0];
            if (!r.empty() && (long)r.w * r.h < 640L * 480) part = r;
            return !part.empty();
        },
        5))
        << service.log();
    EXPECT_GT(part.y, 400) << part.x << "," << part.y << " " << part.w << "x" << part.h;

    /* once the clock stands still, the screen is what grim sees */
    EXPECT_TRUE(f->shows_grim(screen, 160, 120)) << service.log();
}

TEST_F(Portal_cast, the_restore_token_is_kept_and_offered_at_the_next_start)
{
    if (!f->show(4)) return;
    std::string const file = token_file(f->desktop);

    {
        Served service("portal", f->desktop.env());
        Screen screen(service.host, "portal token", 640, 480);
        ASSERT_TRUE(f->first_frame(screen)) << service.log();
    }
    struct stat st
    {};
    ASSERT_EQ(stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string const token = ::Test::read_file(file);
    EXPECT_GT(token.size(), 8u);
    EXPECT_EQ(f->desktop.log("xdpw").find("restoring session"), std::string::npos);

    Served service("portal", f->desktop.env());
    Screen screen(service.host, "portal token again", 640, 480);
    ASSERT_TRUE(f->first_frame(screen)) << service.log();
    ASSERT_TRUE(f->show(5));
    EXPECT_TRUE(f->shows_grim(screen, 0, 0)) << service.log();
    EXPECT_NE(f->desktop.log("xdpw").find("restoring session"), std::string::npos)
        << f->desktop.log("xdpw");
    EXPECT_EQ(::Test::read_file(file), token);
}
