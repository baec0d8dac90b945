// SPDX-License-Identifier: Apache-2.0
/*
 * tarnic-capture says when it is ready: --daemon returns once the socket
 * listens (printing the pid) or fails with the reason; under a service
 * manager it sends READY=1 to NOTIFY_SOCKET once it listens; and the
 * README's block that runs a service by hand works when pasted in one go.
 */
#include "host_fixture.h"

#include "platform/unix_socket.h"
#include "support/x_server.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

using namespace Test;

namespace {

/* a daemon of the test, ended with the object */
struct Daemon
{
    // Zero means no daemon was started. The destructor checks for it because kill with pid 0 would
    // signal the test's own process group.
    long pid = 0;

    ~Daemon()
    {
        if (pid > 0) kill((pid_t)pid, SIGKILL);
    }

    // Signal 0 delivers nothing and only asks whether the pid can be signalled, so this works for
    // a process the test cannot wait for as its child.
    bool gone() const { return kill((pid_t)pid, 0) != 0; }
};

} /* namespace */

TEST(Host_capture_daemon, returns_once_the_socket_listens_and_serves_in_the_background)
{
    Temp_dir dir;
    std::string const socket = dir / "capture.sock";

    Daemon daemon;
    Result const start = run({capture_binary(), "--daemon", "--socket", socket});
    ASSERT_EQ(start.status, 0) << start.shown();
    // Set before any further assertion, so that an early return still kills the daemon. stol stops
    // at the newline; the next line rebuilds the whole output from the number, so extra text or a
    // missing newline fails.
    daemon.pid = std::stol(start.out);
    EXPECT_EQ(start.out, std::to_string(daemon.pid) + "\n");
    EXPECT_NE(start.err.find("serving pattern on " + socket), std::string::npos) << start.err;

    /* no wait: it listens when the command returns */
    EXPECT_TRUE(bool(Tarnic::connect_to(socket))) << std::strerror(errno);
    Result const snap = vfs({"--capture-socket", socket, "snapshot", dir / "s.png"});
    ASSERT_EQ(snap.status, 0) << snap.shown();
    EXPECT_EQ(difference(decode_png(dir / "s.png"), test_card(0)), "");

    /* a second one cannot listen there: it says why, and fails */
    Result const second = run({capture_binary(), "--daemon", "--socket", socket});
    EXPECT_EQ(second.status, 1) << second.shown();
    // A caller takes stdout for a pid, so a failed start must print nothing there.
    EXPECT_EQ(second.out, "");
    EXPECT_NE(second.err.find("tarnic-capture: another service listens on " + socket),
              std::string::npos)
        << second.err;

    // SIGTERM rather than the destructor's SIGKILL, which would leave no chance to remove the
    // socket. The file is looked for only after the process is gone.
    kill((pid_t)daemon.pid, SIGTERM);
    EXPECT_TRUE(eventually([&] { return daemon.gone(); })) << daemon.pid;
    EXPECT_FALSE(std::filesystem::exists(socket)) << "the socket is removed on stop";
}

TEST(Host_capture_daemon, a_service_that_cannot_start_fails_with_the_reason)
{
    Temp_dir dir;
    struct Row
    {
        std::vector<std::string> options;
        int status;
        std::string says;
    } const rows[] = {
        {{"--source", "image:" + (dir / "none.png")}, 1, dir / "none.png"},
        {{"--socket", "/dev/null/capture.sock"}, 1, "/dev/null is no directory"},
    };
    for (Row const &row : rows) {
        std::vector<std::string> args{capture_binary(), "--daemon"};
        args.insert(args.end(), row.options.begin(), row.options.end());
        Result const r = run(args, "", 20);
        EXPECT_EQ(r.status, row.status) << r.shown();
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(row.says), std::string::npos) << r.err;
    }
}

TEST(Host_capture_daemon, a_service_manager_is_told_once_the_socket_listens)
{
    Temp_dir dir;
    std::string const notify = dir / "notify";
    std::string const socket = dir / "capture.sock";

    // The test plays the service manager. Its datagram socket must be bound before the service
    // starts, or the message would have no receiver.
    int const fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, notify.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);

    // env sets the variable for the service alone; the test's own environment stays as it is.
    Background service(
        {"/usr/bin/env", "NOTIFY_SOCKET=" + notify, capture_binary(), "--socket", socket},
        dir / "service.log");
    pollfd p{fd, POLLIN, 0};
    // One descriptor ready gives 1, a timeout after 20 seconds gives 0. The connection below is
    // tried without a retry, so a message sent before the socket listens can fail the test.
    ASSERT_EQ(poll(&p, 1, 20000), 1) << service.log();
    char message[256] = {};
    ASSERT_GT(recv(fd, message, sizeof(message) - 1, 0), 0);
    EXPECT_STREQ(message, "READY=1");
    EXPECT_TRUE(bool(Tarnic::connect_to(socket))) << std::strerror(errno);

    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(20), 0) << service.log();
    // The service has exited by now, but a datagram it sent stays queued in the test's socket.
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    // recv adds no terminator, so the buffer is zeroed again and its last byte is never received
    // into.
    std::memset(message, 0, sizeof(message));
    ASSERT_GT(recv(fd, message, sizeof(message) - 1, 0), 0);
    EXPECT_STREQ(message, "STOPPING=1");
    close(fd);
}

TEST(Host_capture_daemon, the_readme_block_of_a_separate_service_works_pasted_at_once)
{
    if (!xvfb_installed()) GTEST_SKIP() << "Xvfb is not installed";
    Xvfb x(640, 480);
    ASSERT_NE(x.display(), "") << x.log();

    std::string const block = readme_block("\n## Running tarnic-capture separately\n");
    ASSERT_NE(block.find("--daemon"), std::string::npos) << block;

    Temp_dir dir;
    ASSERT_TRUE(link_build(dir));
    write_file(dir / "block.sh", block);
    // The block runs inside the temporary directory, so its relative output names, such as
    // shot.png, end up there.
    Result const r =
        shell("cd " + dir.path() + " && DISPLAY=" + x.display() + " bash block.sh", 60);
    EXPECT_EQ(r.status, 0) << block << "\n" << r.shown();
    // A script's exit status is normally that of its last command, so an earlier tarnic-vfs
    // failure might show only as a message.
    EXPECT_EQ(r.err.find("tarnic-vfs:"), std::string::npos) << r.err;
    Png const shot = decode_png(dir / "shot.png");
    EXPECT_EQ(shot.error, "");
    EXPECT_EQ(shot.width, WIDTH);
    EXPECT_NE(difference(shot, test_card(0)), "") << "the X screen, not the embedded test card";

    /* the block ends by stopping its service, which removes its socket */
    std::string const socket = std::string(getenv("XDG_RUNTIME_DIR")) + "/tarnic/capture.sock";
    // Polled, because the script may end before the signalled service has finished cleaning up.
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(socket); })) << socket;
}
