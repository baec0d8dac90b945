// SPDX-License-Identifier: Apache-2.0
/*
 * The capture session client on Host_env against the real service, as a
 * process and embedded: session set-up with the upgrade loop, pixels through
 * the attached buffer, quota on both sides, refusals, and services that die.
 */
#include "capture/client_fixture.h"

#include "capture/card/test_card.h"

#include "support/log_recorder.h"

using namespace Test;
namespace Card = Capture::Service::Test_card;
using Host::Host_env;

namespace {

Kind const kinds[] = {Kind::PROCESS, Kind::EMBEDDED};

std::string check_frame(Screen const &screen, uint64_t frame, int x, int y)
{
    std::vector<uint32_t> expected((size_t)screen.w * screen.h);
    Card::render(frame, Capture::Protocol::Position{x, y}, screen.w, screen.h, expected.data());
    return first_difference(screen.pixels(), expected.data(), screen.w, screen.h);
}

} /* anonymous namespace */

TEST(Client, a_session_pays_for_its_buffer_and_reads_the_test_card)
{
    struct Row
    {
        Kind kind;
        Capture::Service::Buffer_surcharge surcharge;
        std::vector<unsigned> buffer_results;
        uint64_t ram, caps; /* what the component paid */
    } const rows[] = {
        /* the request's donation and the pixels pay for all: the first request succeeds */
        {Kind::PROCESS, {}, {0}, 36864 + 1228800, 3},
        {Kind::EMBEDDED, {}, {0}, 36864 + 1228800, 3},
        /* a service that asks for more: short of RAM by less than 8K first, then of capabilities */
        {Kind::EMBEDDED, {8192, 2}, {1, 2, 0}, 36864 + 1228800 + 8192, 3 + 2},
    };
    for (Row const &row : rows) {
        Kind const kind = row.kind;
        Service_setup setup;
        setup.surcharge = row.surcharge;
        Service_under_test service(kind, setup);
        Host_env env(service.connector(), roomy);
        {
            Screen screen(env, "vfs -> capture", 640, 480);

            EXPECT_EQ(screen.buffer_results, row.buffer_results) << kind_name(kind);
            EXPECT_GE(screen.buffer->bytes().num_bytes, 640u * 480 * 4) << kind_name(kind);
            EXPECT_EQ(env.ram_used(), row.ram) << kind_name(kind);
            EXPECT_EQ(env.caps_used(), row.caps) << kind_name(kind);

            for (uint64_t frame = 0; frame < 3; frame++) {
                Capture::Affected_rects const r = screen.capture();
                EXPECT_EQ(check_frame(screen, frame, 0, 0), "") << kind_name(kind);
                if (frame == 0) {
                    EXPECT_EQ(r.rects[0].w, 640) << kind_name(kind);
                    EXPECT_EQ(r.rects[0].h, 480) << kind_name(kind);
                }
            }
            screen.capture(384, 288);
            EXPECT_EQ(check_frame(screen, 3, 384, 288), "") << kind_name(kind);
        }

        /* the close gave everything back */
        EXPECT_EQ(env.ram_used(), 0u) << kind_name(kind);
        EXPECT_EQ(env.caps_used(), 0u) << kind_name(kind);
        EXPECT_EQ(env.sessions(), 0u) << kind_name(kind);
        if (service.process()) {
            EXPECT_TRUE(service.process()->log_shows("session closed, label \"vfs -> capture\""));
        }
    }
}

TEST(Client, sessions_at_the_same_time_each_have_their_own_channel)
{
    for (Kind kind : kinds) {
        Service_under_test service(kind);
        Host_env env(service.connector(), roomy);

        struct Row
        {
            char const *label;
            unsigned w, h;
            int x, y;
        } const rows[] = {{"left", 640, 480, 0, 0}, {"right", 320, 200, 400, 300}};

        Screen first(env, rows[0].label, rows[0].w, rows[0].h);
        Screen second(env, rows[1].label, rows[1].w, rows[1].h);
        EXPECT_NE(first.connection.cap().object(), second.connection.cap().object());

        std::string failures[2];
        Screen *screens[2] = {&first, &second};
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; i++)
            threads.emplace_back([&, i] {
                for (uint64_t frame = 0; frame < 8 && failures[i].empty(); frame++) {
                    screens[i]->capture(rows[i].x, rows[i].y);
                    std::string const diff = check_frame(*screens[i], frame, rows[i].x, rows[i].y);
                    if (!diff.empty()) failures[i] = "frame " + std::to_string(frame) + ": " + diff;
                }
            });
        for (std::thread &t : threads) t.join();
        EXPECT_EQ(failures[0], "") << kind_name(kind);
        EXPECT_EQ(failures[1], "") << kind_name(kind);
    }
}

TEST(Client, a_refused_label_is_denied_and_costs_nothing)
{
    for (Kind kind : kinds) {
        Service_setup setup;
        setup.allow_labels = {"trusted/"};
        Service_under_test service(kind, setup);
        Host_env env(service.connector(), roomy);
        ::Test::Log_recorder log;

        EXPECT_THROW(Capture::Connection(env, "stranger"), Tarnic::Denied) << kind_name(kind);
        EXPECT_EQ(env.ram_used(), 0u);
        EXPECT_EQ(env.caps_used(), 0u);
        EXPECT_EQ(env.sessions(), 0u);

        Capture::Connection const allowed(env, "trusted/viewer");
        EXPECT_EQ(env.sessions(), 1u) << kind_name(kind);
    }
}

TEST(Client, a_service_out_of_reach_is_denied)
{
    Temp_dir dir;
    Capture::Service::Socket_connector nowhere(dir.path() + "/no-such-socket");
    Host_env env(nowhere, roomy);
    ::Test::Log_recorder log;
    EXPECT_THROW(Capture::Connection(env, "lonely"), Tarnic::Denied);
    EXPECT_EQ(env.ram_used(), 0u);
}

TEST(Client, only_the_capture_service_is_known)
{
    Service_under_test service(Kind::EMBEDDED);
    Host_env env(service.connector(), roomy);
    ::Test::Log_recorder log;

    char const args[] = "label=\"x\", ram_quota=36K, cap_quota=3, ";
    struct Row
    {
        char const *name;
        char const *args;
    } const rows[] = {
        {"Nitpicker", args}, {"Capturex", args}, {"", args}, {"Capture", "label=x, ram_quota=36K"}};
    for (Row const &row : rows) {
        EXPECT_THROW(env.session({row.name, 64}, {7}, {row.args, 160}, Tarnic::Affinity{}),
                     Tarnic::Denied)
            << row.name << " " << row.args;
    }
    EXPECT_EQ(env.ram_used(), 0u);
}

TEST(Client, the_component_budget_limits_sessions_and_upgrades)
{
    Service_under_test service(Kind::EMBEDDED);
    ::Test::Log_recorder log;

    struct Row
    {
        char const *what;
        Host_env::Budget budget;
        bool ram_short; /* else capabilities */
    } const rows[] = {
        {"RAM below the request", {30 * 1024, 10}, true},
        {"capabilities below the request", {1 << 20, 2}, false},
    };
    for (Row const &row : rows) {
        Host_env env(service.connector(), row.budget);
        if (row.ram_short) {
            EXPECT_THROW(Capture::Connection(env, "poor"), Tarnic::Out_of_ram) << row.what;
        } else {
            EXPECT_THROW(Capture::Connection(env, "poor"), Tarnic::Out_of_caps) << row.what;
        }
        EXPECT_EQ(env.ram_used(), 0u) << row.what;
        EXPECT_EQ(env.caps_used(), 0u) << row.what;
    }

    /* enough for the request, not for the pixels */
    Host_env env(service.connector(), {36864 + 1228800 - 4096, 10});
    EXPECT_THROW(Screen(env, "almost", 640, 480), Tarnic::Out_of_ram);
    EXPECT_EQ(env.ram_used(), 0u);

    /* enough for the request and the pixels, not for the 8K that a dearer service asks */
    Service_setup dear;
    dear.surcharge = {8192, 2};
    Service_under_test dear_service(Kind::EMBEDDED, dear);
    Host_env short_env(dear_service.connector(), {36864 + 1228800 + 4096, 10});
    EXPECT_THROW(Screen(short_env, "almost", 640, 480), Tarnic::Out_of_ram);
    EXPECT_EQ(short_env.ram_used(), 0u);

    /* an upgrade beyond the budget leaves the budget as it was */
    Host_env tight(service.connector(), {40000, 3});
    Capture::Connection connection(tight, "tight");
    EXPECT_THROW(connection.upgrade_ram(8192), Tarnic::Out_of_ram);
    EXPECT_THROW(connection.upgrade_caps(1), Tarnic::Out_of_caps);
    EXPECT_EQ(tight.ram_used(), 36864u);
    EXPECT_EQ(tight.caps_used(), 3u);
}

TEST(Client, a_buffer_beyond_the_donation_ends_in_the_component_budget)
{
    Service_under_test service(Kind::EMBEDDED);
    Host_env env(service.connector(), {1 << 20, 1000});
    Capture::Connection connection(env, "greedy");

    /* the upgrade loop of the data file without the pixel donation: quota, never memory */
    Capture::Buffer_attr const attr{{8192, 8192}, 0, 0, {8192, 8192}};
    unsigned upgrades = 0;
    EXPECT_THROW(
        for (;;) {
            Capture::Buffer_result const r = connection.buffer(attr);
            ASSERT_EQ(r, Capture::Buffer_result::OUT_OF_RAM);
            connection.upgrade_ram(8192);
            upgrades++;
        },
        Tarnic::Out_of_ram);
    EXPECT_EQ(upgrades, ((1u << 20) - 36864) / 8192);
}

TEST(Client, a_service_that_dies_fails_the_calls)
{
    Service_under_test service(Kind::PROCESS);
    Host_env env(service.connector(), roomy, 5000);
    auto screen = std::make_unique<Screen>(env, "orphan", 64, 64);
    screen->capture();

    /* mid-call: the stopped service has the call when it is killed */
    service.process()->pause_process();
    bool failed = false;
    std::thread caller([&] {
        try {
            screen->capture();
        } catch (Tarnic::Ipc_error const &) {
            failed = true;
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    service.process()->kill_hard();
    caller.join();
    EXPECT_TRUE(failed);

    EXPECT_THROW(screen->connection.buffer({{8, 8}, 0, 0, {8, 8}}), Tarnic::Ipc_error);
    EXPECT_THROW(screen->connection.dataspace(), Tarnic::Ipc_error);

    /* the last delivered frame stays readable, and closing a dead session gives the quota back */
    EXPECT_EQ(check_frame(*screen, 0, 0, 0), "");
    screen.reset();
    EXPECT_EQ(env.ram_used(), 0u);
}

TEST(Client, an_embedded_service_that_stops_fails_the_calls)
{
    Service_under_test service(Kind::EMBEDDED);
    Host_env env(service.connector(), roomy);
    Screen screen(env, "left behind", 64, 64);
    screen.capture();

    service.stop_embedded();
    EXPECT_THROW(screen.capture(), Tarnic::Ipc_error);
}
