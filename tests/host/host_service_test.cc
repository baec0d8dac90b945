// SPDX-License-Identifier: Apache-2.0
/*
 * tarnic-vfs with a separate tarnic-capture process: the session goes over
 * the service's socket, the service's log sees the label, several hosts
 * share one service, and refusals and dead services give clear errors.
 */
#include "host_fixture.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>

using namespace Test;

// Each test starts its own Service and points tarnic-vfs at its socket path, through vfs() when
// the command can simply run to its end, or as a Background process when several hosts, or a host
// and a dying service, must overlap. Outcomes are read from exit statuses, error text, logs and
// image data, where test_card(n) is the picture expected for frame n. What another process does in
// its own time, such as a log line or a growing file, is polled with eventually().
TEST(Host_service, the_external_service_sees_the_configured_label)
{
    Service service;
    Temp_dir dir;

    Result const r =
        vfs({"--capture-socket", service.socket_path(), "--config",
             "<vfs><dir name=\"dev\"><capture name=\"screen\" label=\"cam-7\"/></dir></vfs>",
             "snapshot", "/dev/screen", dir / "s.png"});
    ASSERT_EQ(r.status, 0) << r.shown();
    EXPECT_EQ(difference(decode_png(dir / "s.png"), test_card(0)), "");

    // The host has exited by now, but the service logs the end of the session in its own time.
    // Waiting for the closing line first lets the opening line be checked once, without polling.
    EXPECT_TRUE(eventually([&] {
        return service.log().find("session closed, label \"cam-7\"") != std::string::npos;
    })) << service.log();
    EXPECT_NE(service.log().find("session opened, label \"cam-7\""), std::string::npos)
        << service.log();
}

TEST(Host_service, two_hosts_read_from_one_service_at_once)
{
    Service service;
    Temp_dir dir;

    /* each host paces its reads, so that both sessions are open together */
    auto host = [&](char const *file) {
        return std::make_unique<Background>(
            std::vector<std::string>{vfs_binary(), "--capture-socket", service.socket_path(),
                                     "record", "--frames", "10", "--fps", "20", "-o", dir / file},
            dir / (std::string(file) + ".log"));
    };
    // Both hosts must be started before the first wait, otherwise the sessions would run one after
    // the other. Ten frames at 20 per second keep each open for about half a second.
    auto a = host("a.raw");
    auto b = host("b.raw");

    EXPECT_EQ(a->wait(60), 0) << a->log();
    EXPECT_EQ(b->wait(60), 0) << b->log();

    /* every session counts its own frames */
    std::string expected;
    // The raw file is the bare frames back to back. A frame counter shared by the sessions would
    // leave gaps, such as 0, 2, 4, in one of the files.
    for (uint64_t frame = 0; frame < 10; frame++) expected += frame_bytes(test_card(frame));
    for (char const *file : {"a.raw", "b.raw"}) {
        std::string const bytes = read_file(dir / file);
        EXPECT_EQ(bytes.size(), 10 * FRAME_BYTES) << file;
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing both recordings in full.
        EXPECT_TRUE(bytes == expected) << file;
    }
}

TEST(Host_service, a_refused_session_is_reported_with_its_label)
{
    // The option takes a prefix: "desk-1" passes below, while the empty label of the default
    // configuration is refused.
    Service service({"--allow-label", "desk-"});
    Temp_dir dir;

    Result const refused =
        vfs({"--capture-socket", service.socket_path(), "snapshot", dir / "x.png"});
    EXPECT_EQ(refused.status, 1) << refused.shown();
    EXPECT_EQ(count_lines(refused.err), 1u) << refused.err;
    EXPECT_NE(refused.err.find("tarnic-vfs: cannot open /dev/capture: the capture service at " +
                               service.socket_path() + " refused the session for the label \"\""),
              std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find("label not allowed"), std::string::npos) << refused.err;

    // The same service must still accept a session after it has refused one.
    Result const allowed = vfs({"--capture-socket", service.socket_path(), "--config",
                                "<vfs><dir name=\"dev\"><capture label=\"desk-1\"/></dir></vfs>",
                                "snapshot", dir / "y.png"});
    EXPECT_EQ(allowed.status, 0) << allowed.shown();
}

TEST(Host_service, a_dead_service_is_reported_as_unreachable)
{
    Temp_dir dir;
    std::string socket;
    {
        // The inner scope ends the Service object before the last part of the test. Its socket
        // file is gone after that, which turns "Connection refused" into "No such file or
        // directory". The path is copied because it is needed beyond that scope.
        Service service;
        socket = service.socket_path();
        service.process().signal(SIGKILL);
        // The process must be gone before the host connects. A death by signal shows as 128 plus
        // the signal number, here 137.
        ASSERT_EQ(service.process().wait(20), 128 + SIGKILL);

        /* the killed service left its socket behind: nobody listens there */
        Result const r = vfs({"--capture-socket", socket, "snapshot", dir / "x.png"});
        EXPECT_EQ(r.status, 1) << r.shown();
        EXPECT_EQ(r.err,
                  "tarnic-vfs: cannot open /dev/capture: cannot reach the capture service at " +
                      socket + ": Connection refused\n");
    }

    Result const gone = vfs({"--capture-socket", socket, "read", "/dev/capture"});
    EXPECT_EQ(gone.status, 1) << gone.shown();
    EXPECT_EQ(gone.err,
              "tarnic-vfs: cannot open /dev/capture: cannot reach the capture service at " +
                  socket + ": No such file or directory\n");

    /* listing needs no session */
    EXPECT_EQ(vfs({"--capture-socket", socket, "ls", "/dev"}).status, 0);
}

TEST(Host_service, a_service_that_dies_during_a_recording)
{
    Temp_dir dir;
    Service service;

    // 100000 frames at 50 per second would take 2000 seconds, so the recording cannot finish
    // before the service is killed.
    Background host({vfs_binary(), "--capture-socket", service.socket_path(), "record", "--frames",
                     "100000", "--fps", "50", "-o", dir / "v.raw"},
                    dir / "host.log");

    /* once frames arrive (in the recording's temporary file), the service goes away */
    auto const written = [&] {
        for (auto const &entry : std::filesystem::directory_iterator(dir.path()))
            if (entry.path().filename().string().rfind(".tarnic-vfs-", 0) == 0)
                return entry.file_size();
        // The explicit type matches file_size(), as both returns of the lambda must deduce the
        // same one.
        return std::uintmax_t(0);
    };
    // Killing only after one full frame is written guarantees that there is something to keep.
    ASSERT_TRUE(eventually([&] { return written() >= FRAME_BYTES; })) << host.log();
    service.process().signal(SIGKILL);

    EXPECT_EQ(host.wait(60), 1) << host.log();
    // A match at position 0 means the log starts with this text. What follows "holds " depends on
    // when the kill struck, so it is left out.
    EXPECT_EQ(host.log().rfind("tarnic-vfs: the capture service at " + service.socket_path() +
                                   " stopped answering (a remote call of the capture session "
                                   "failed); '" +
                                   (dir / "v.raw") + "' holds ",
                               0),
              0u)
        << host.log();

    /* the frames before the failure are kept, whole, under the target's name */
    EXPECT_EQ(written(), 0u);
    // A frame cut off by the failure would show as a remainder in the size.
    std::uintmax_t const size = std::filesystem::file_size(dir / "v.raw");
    EXPECT_GE(size, FRAME_BYTES);
    EXPECT_EQ(size % FRAME_BYTES, 0u);
}
