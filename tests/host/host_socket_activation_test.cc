// SPDX-License-Identifier: Apache-2.0
/*
 * Socket activation: tarnic-capture started by a service manager
 * (systemd-socket-activate, which binds the socket and starts the service
 * on the first connection) serves on the socket it is handed, and refuses
 * what is no listening SOCK_SEQPACKET socket.
 */
#include "host_fixture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>

using namespace Test;

TEST(Host_socket_activation, the_service_serves_on_the_socket_it_is_handed)
{
    if (!have_program("systemd-socket-activate"))
        GTEST_SKIP() << "systemd-socket-activate is not installed";

    Temp_dir dir;
    std::string const socket = dir / "capture.sock";
    Background manager({"systemd-socket-activate", "--seqpacket", "-l", socket, capture_binary()},
                       dir / "service.log");
    ASSERT_TRUE(eventually([&] {
        struct stat st
        {};
        return ::stat(socket.c_str(), &st) == 0;
    })) << manager.log();

    /* the first host starts the service, the second finds it running */
    for (std::string const shot : {"first.png", "second.png"}) {
        Result const snap = vfs({"--capture-socket", socket, "snapshot", dir / shot});
        ASSERT_EQ(snap.status, 0) << snap.shown() << manager.log();
        EXPECT_EQ(difference(decode_png(dir / shot), test_card(0)), "") << shot;
    }
    EXPECT_NE(manager.log().find("tarnic-capture: serving pattern on the socket from the "
                                 "service manager"),
              std::string::npos)
        << manager.log();

    /* the socket is the manager's: the service leaves it where it is */
    manager.signal(SIGTERM);
    EXPECT_EQ(manager.wait(20), 0) << manager.log();
    struct stat st
    {};
    EXPECT_EQ(::stat(socket.c_str(), &st), 0);
}

TEST(Host_socket_activation, what_is_no_listening_seqpacket_socket_is_refused)
{
    struct Row
    {
        char const *setup; /* of the shell that then execs the service */
        int status;
        char const *error;
    };
    Row const rows[] = {
        {"export LISTEN_PID=$$ LISTEN_FDS=1; exec 3</dev/null;", 1,
         "tarnic-capture: the socket from the service manager is no UNIX socket"},
        {"export LISTEN_PID=$$ LISTEN_FDS=2; exec 3</dev/null 4</dev/null;", 1,
         "tarnic-capture: the service manager passed 2 sockets, not one"},
        /* meant for another process: nothing passed, so the default path, here a bad one */
        {"export LISTEN_PID=1 LISTEN_FDS=1 XDG_RUNTIME_DIR=/dev/null; exec 3</dev/null;", 1,
         "tarnic-capture: refusing the socket /dev/null/tarnic/capture.sock: /dev/null is no "
         "directory"},
    };
    for (Row const &row : rows) {
        Result const r = shell(std::string(row.setup) + " exec " + capture_binary() + " 2>&1");
        EXPECT_EQ(r.status, row.status) << row.setup << "\n" << r.shown();
        EXPECT_NE(r.out.find(row.error), std::string::npos) << row.setup << "\n" << r.out;
    }
}
