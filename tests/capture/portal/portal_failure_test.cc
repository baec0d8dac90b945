// SPDX-License-Identifier: Apache-2.0
/*
 * How the portal source fails: one line in the service's log for each way
 * (no session bus, no portal on it, the user refused, the compositor gone
 * in the middle of a recording), a failed call for the session, and a
 * service that goes on. Against the real portal of support/portal_desktop.h
 * where one is needed; skipped where it cannot run.
 */
#include "portal_fixture.h"

#include <chrono>
#include <thread>

using namespace Test;

namespace {

/* a session of the portal source in a service with `env`; the line its failure logs */
void expect_refused_session(std::vector<std::string> const &env, std::string const &line,
                            std::string const &source = "portal")
{
    Served service(source, env);
    EXPECT_ANY_THROW(Screen(service.host, "portal failure", 640, 480));
    EXPECT_TRUE(service.log_shows("capture: portal source: " + line)) << service.log();
}

} /* anonymous namespace */

TEST(Portal_failure, without_a_session_bus)
{
    ::Test::Temp_dir dir;
    expect_refused_session({"DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir / "bus",
                            "XDG_RUNTIME_DIR=" + dir.path(), "XDG_STATE_HOME=" + dir.path()},
                           "no D-Bus session bus");
}

/* output=NAME, anywhere among the options, or NAME bare: the name that keeps the choice */
TEST(Portal_failure, output_names_the_kept_choice_in_each_spelling)
{
    ::Test::Temp_dir dir;
    std::vector<std::string> const env{"DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir / "bus",
                                       "XDG_RUNTIME_DIR=" + dir.path(),
                                       "XDG_STATE_HOME=" + dir.path()};
    for (char const *spelling :
         {"portal:output=left,cursor", "portal:left,cursor", "portal:,cursor,output=left"}) {
        Served service(spelling, env);
        EXPECT_TRUE(service.log_shows("serving the desktop portal's screen cast 'left', with the "
                                      "cursor"))
            << spelling << ": " << service.log();
    }
}

TEST(Portal_failure, without_a_portal_when_the_user_refuses_or_for_a_window_it_lacks)
{
    if (std::string const why = ::Test::Portal_desktop::skipped(); !why.empty())
        GTEST_SKIP() << why;
    using Portal = ::Test::Portal_desktop::Portal;
    struct Row
    {
        Portal portal;
        char const *source, *line;
    } const rows[] = {
        {Portal::NONE, "portal", "no desktop portal on the session bus"},
        {Portal::REFUSES, "portal", "the user refused the screen cast (SelectSources)"},
        /* xdg-desktop-portal-wlr 0.7 casts outputs only */
        {Portal::CASTS, "portal:window",
         "the desktop portal casts no windows (it casts monitors only)"},
    };
    for (Row const &row : rows) {
        ::Test::Portal_desktop desktop({640, 480, row.portal});
        ASSERT_EQ(desktop.error(), "");
        expect_refused_session(desktop.env(), row.line, row.source);
    }
}

TEST(Portal_failure, the_compositor_gone_in_the_middle_of_a_recording)
{
    if (std::string const why = ::Test::Portal_desktop::skipped(); !why.empty())
        GTEST_SKIP() << why;
    ::Test::Portal_desktop desktop;
    ASSERT_EQ(desktop.error(), "");

    Served service("portal", desktop.env());
    Screen screen(service.host, "portal recording", 640, 480);
    {
        ::Test::Portal_desktop::Changing const changing(desktop);
        EXPECT_NO_THROW(screen.capture()) << service.log();
    }

    desktop.sway().kill_hard();
    EXPECT_TRUE(::Test::eventually(
        [&] {
            try {
                screen.capture();
                return false;
            } catch (Tarnic::Ipc_error const &) {
                return true;
            }
        },
        10));
    EXPECT_TRUE(service.log_shows("capture: portal source: the stream ended")) << service.log();

    /* the service goes on: a new session asks the portal again, which has no screen left */
    EXPECT_ANY_THROW(Screen(service.host, "portal after", 640, 480));
}

/* the client gives up after 10 s; the service waits for the person, whose answer is kept */
TEST(Portal_failure, an_answer_after_the_client_gave_up_serves_the_next_session)
{
    if (std::string const why = ::Test::Portal_desktop::skipped(); !why.empty())
        GTEST_SKIP() << why;
    ::Test::Portal_desktop desktop({640, 480, ::Test::Portal_desktop::Portal::ASKS_SLOWLY});
    ASSERT_EQ(desktop.error(), "");
    Served service("portal", desktop.env());

    EXPECT_ANY_THROW(Screen(service.host, "portal asks", 640, 480));
    EXPECT_TRUE(::Test::eventually([&] { return service.log_shows("session closed"); }, 10))
        << service.log();
    std::this_thread::sleep_for(std::chrono::seconds(3)); /* the answer comes at 12 s */

    auto const start = std::chrono::steady_clock::now();
    Screen screen(service.host, "portal answered", 640, 480);
    EXPECT_NO_THROW(screen.capture()) << service.log();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << service.log();
}
