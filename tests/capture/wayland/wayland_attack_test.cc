// SPDX-License-Identifier: Apache-2.0
/*
 * The wayland source against a hostile compositor of the tests' making
 * (wayland_bare_compositor.h), through the real tarnic-capture process: a
 * flood of outputs costs a session a bounded amount of memory, all of it
 * given back, and a compositor's words reach the log only escaped. (The
 * test compositor's libwayland drops a client that a burst of globals
 * would overflow, so the flood comes a few at a time, with each frame.)
 */
#include "capture/attack_fixture.h"
#include "capture/client_fixture.h"
#include "wayland_bare_compositor.h"

using namespace Test;

TEST(Wayland_attack, a_flood_of_outputs_costs_a_bounded_memory_and_all_of_it_comes_back)
{
    /* each frame announces more outputs: 15,000 by the end of the session */
    enum : unsigned { PER_FRAME = 100, FRAMES = 150 };
    Temp_dir dir;
    Bare_compositor const compositor(dir.path() + "/flood-0", {.flood_per_frame = PER_FRAME});
    ASSERT_TRUE(compositor.running());
    Service_process service({"--source", "wayland:" + dir.path() + "/flood-0"});
    Capture::Service::Socket_connector connector(service.socket_path());
    Host::Host_env env(connector, roomy);

    unsigned long long const before = service_rss(service);
    {
        Screen screen(env, "flood", 64, 64);
        for (unsigned frame = 0; frame < FRAMES; frame++) screen.capture();
        if (address_sanitized) GTEST_SKIP() << "AddressSanitizer keeps freed memory: no bound";
        unsigned long long const held = service_rss(service);
        EXPECT_LE(held, before + (2ULL << 20))
            << "service RSS " << (held >> 20) << " MiB in the session, " << (before >> 20)
            << " MiB before";
    }
    EXPECT_TRUE(eventually([&] { return service_rss(service) <= before + (1ULL << 20); }))
        << "service RSS " << (service_rss(service) >> 20) << " MiB after the sessions, "
        << (before >> 20) << " MiB before";
}

TEST(Wayland_attack, a_compositor_s_error_text_reaches_the_log_escaped)
{
    Temp_dir dir;
    Bare_compositor const compositor(dir.path() + "/rude-0",
                                     {.frame_error = "bad frame \x1b[2J\x1b]0;owned\x07 \xc2\x9b"
                                                     "6n"});
    ASSERT_TRUE(compositor.running());
    Service_process service({"--source", "wayland:" + dir.path() + "/rude-0"});
    Capture::Service::Socket_connector connector(service.socket_path());
    Host::Host_env env(connector, roomy);
    Screen screen(env, "rude", 64, 64);
    EXPECT_THROW(screen.capture(), Tarnic::Ipc_error);

    EXPECT_TRUE(service.log_shows("bad frame \\x1b[2J")) << service.log();
    std::string const log = service.log();
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
    EXPECT_EQ(log.find('\x07'), std::string::npos) << log;
    EXPECT_EQ(log.find("\xc2\x9b"), std::string::npos) << log;
}

/* an offer whose rows hold no row of pixels is said as what it is, scaled or not */
TEST(Wayland_attack, an_offer_of_rows_too_short_is_said_as_that)
{
    struct Row
    {
        char const *name;
        Bare_compositor::Setup setup;
        char const *line;
    } const rows[] = {
        {"stride 0", {.offer_stride = 0}, "the compositor offers rows of 0 bytes for a region"},
        {"stride 0, scaled output",
         {.scale = 2, .offer_stride = 0},
         "the compositor offers rows of 0 bytes for the output BARE-1, 320 pixels wide"},
        {"short rows, scaled output",
         {.scale = 2, .offer_stride = 100},
         "the compositor offers rows of 100 bytes for the output BARE-1, 320 pixels wide"},
    };
    for (Row const &row : rows) {
        Temp_dir dir;
        Bare_compositor const compositor(dir.path() + "/short-0", row.setup);
        ASSERT_TRUE(compositor.running()) << row.name;
        Service_process service({"--source", "wayland:" + dir.path() + "/short-0"});
        Capture::Service::Socket_connector connector(service.socket_path());
        Host::Host_env env(connector, roomy);
        Screen screen(env, "short", 64, 64);
        EXPECT_THROW(screen.capture(), Tarnic::Ipc_error) << row.name;
        EXPECT_TRUE(service.log_shows(row.line)) << row.name << "\n" << service.log();
    }
}
