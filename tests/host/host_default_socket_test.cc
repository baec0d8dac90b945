// SPDX-License-Identifier: Apache-2.0
/*
 * tarnic-vfs finds the service where the service listens by default: a
 * tarnic-capture without --socket in the suite's own XDG_RUNTIME_DIR
 * answers a plain host; options of the embedded service, or no service
 * listening, give the embedded one; a named socket is used without fallback.
 */
#include "host_fixture.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>

using namespace Test;

namespace {

std::string const image = TARNIC_TEST_DATA "/capture_rgb_37x23.png";

std::string default_socket()
{
    return std::string(getenv("XDG_RUNTIME_DIR")) + "/tarnic/capture.sock";
}

/* which service `args` reached, by the service line of stat */
std::string service_of(std::vector<std::string> args)
{
    args.insert(args.end(), {"stat", "/dev/capture"});
    Result const r = vfs(args);
    EXPECT_EQ(r.status, 0) << r.shown();
    std::string::size_type const at = r.out.find("service: ");
    return at == std::string::npos ? r.out : r.out.substr(at + 9, r.out.find('\n', at) - at - 9);
}

} /* namespace */

TEST(Host_default_socket, a_plain_host_uses_the_service_at_the_default_socket)
{
    Temp_dir dir;
    std::string const embedded = "the embedded capture service";
    EXPECT_EQ(service_of({}), embedded);

    Background service({capture_binary(), "--source", "image:" + image}, dir / "service.log");
    ASSERT_TRUE(eventually([&] { return service.log().find("serving") != std::string::npos; }))
        << service.log();
    std::string const external = "the capture service at " + default_socket();

    write_file(dir / "password", "secret\n");
    struct Row
    {
        std::vector<std::string> options;
        std::string const &service;
    } const rows[] = {
        {{}, external},
        {{"--source", "pattern"}, embedded},
        {{"--vnc-password-file", dir / "password"}, embedded},
    };
    for (Row const &row : rows) {
        EXPECT_EQ(service_of(row.options), row.service);

        std::vector<std::string> args = row.options;
        args.insert(args.end(), {"--trace", "snapshot", dir / "s.png"});
        Result const snap = vfs(args);
        ASSERT_EQ(snap.status, 0) << snap.shown();
        EXPECT_TRUE(has_line(snap.err, "trace: capture service: " + row.service)) << snap.err;
        /* the external service shows the picture, the embedded one its test card */
        EXPECT_EQ(difference(decode_png(dir / "s.png"), test_card(0)) == "",
                  &row.service == &embedded)
            << row.service;
    }
    EXPECT_NE(service.log().find("session opened"), std::string::npos) << service.log();

    /* once it stops (and removes its socket), the embedded service answers again */
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(20), 0) << service.log();
    EXPECT_EQ(service_of({}), embedded);
}

TEST(Host_default_socket, a_named_socket_is_the_only_one_tried)
{
    Temp_dir dir;
    Background service({capture_binary()}, dir / "service.log");
    ASSERT_TRUE(eventually([&] { return service.log().find("serving") != std::string::npos; }))
        << service.log();

    std::string const nowhere             = dir / "no-such.sock";
    std::vector<std::string> const ways[] = {
        {vfs_binary(), "--capture-socket", nowhere},
        {"/usr/bin/env", "TARNIC_CAPTURE_SOCKET=" + nowhere, vfs_binary()},
    };
    for (std::vector<std::string> way : ways) {
        way.insert(way.end(), {"snapshot", dir / "s.png"});
        Result const r = run(way);
        EXPECT_EQ(r.status, 1) << r.shown();
        EXPECT_NE(r.err.find("cannot reach the capture service at " + nowhere +
                             ": No such file or directory"),
                  std::string::npos)
            << r.err;
    }
}
