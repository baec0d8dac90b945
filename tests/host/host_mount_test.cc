/*
 * tarnic-vfs mount: the VFS tree in Linux through a real FUSE mount, read by
 * ordinary tools. Skipped, with the reason, where FUSE cannot be used.
 */
#include "host_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

using namespace Test;

namespace {

/* why FUSE cannot be used here, or empty */
std::string fuse_unusable()
{
    int const fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) return "/dev/fuse cannot be opened here";
    close(fd);
    if (!have_program("fusermount3")) return "fusermount3 is not installed";
    return "";
}

bool mounted(std::string const &mount_point)
{
    return read_file("/proc/self/mountinfo").find(" " + mount_point + " ") != std::string::npos;
}

struct Mount
{
    Temp_dir dir{};
    std::string const point = dir / "mnt";
    std::unique_ptr<Background> host{};

    explicit Mount(std::vector<std::string> const &options = {})
    {
        Result const made = shell("mkdir " + point);
        if (made.status) throw std::runtime_error("mkdir failed");

        std::vector<std::string> argv{vfs_binary()};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back("mount");
        argv.push_back(point);
        host = std::make_unique<Background>(argv, dir / "host.log");
    }

    /*
     * Wait for the mount: "" once it is there, else why FUSE cannot be used
     * here. A host that fails for another reason fails the test.
     */
    std::string failed()
    {
        eventually([&] { return mounted(point) || !host->running(); });
        if (mounted(point)) return "";
        std::string const log = host->log();
        if (!host->running() && log.find("cannot mount at") != std::string::npos)
            return "FUSE mounts are not permitted here: " + log;
        ADD_FAILURE() << "no mount at " << point << "\n" << log;
        return "the mount did not appear";
    }

    ~Mount()
    {
        if (mounted(point)) shell("fusermount3 -u " + point);
        host.reset();
        if (mounted(point)) shell("fusermount3 -uz " + point);
    }
};

} /* namespace */

TEST(Host_mount, linux_tools_read_the_capture_file)
{
    if (std::string const why = fuse_unusable(); !why.empty()) GTEST_SKIP() << why;

    Mount mount;
    if (std::string const why = mount.failed(); !why.empty()) GTEST_SKIP() << why;

    Result const count = shell("cat " + mount.point + "/dev/capture | wc -c");
    EXPECT_EQ(count.out, "1228800\n") << count.shown();

    Result const list = shell("LC_ALL=C ls -a " + mount.point + "/dev");
    EXPECT_EQ(list.out, ".\n..\n.capture\ncapture\n") << list.shown();

    Result const size = shell("stat -c '%F %s %A' " + mount.point + "/dev/capture " + mount.point +
                              "/dev/.capture");
    EXPECT_EQ(size.out, "regular file 1228800 -r--r--r--\ndirectory 0 dr-xr-xr-x\n")
        << size.shown();

    /* every open is a new session, whose first frame is the card's frame 0 */
    for (int i = 0; i < 2; i++) {
        EXPECT_TRUE(read_file(mount.point + "/dev/capture") == frame_bytes(test_card(0))) << i;
    }

    Result const write = shell("echo x > " + mount.point + "/dev/capture");
    EXPECT_NE(write.status, 0);
    EXPECT_NE(write.err.find("Read-only file system"), std::string::npos) << write.shown();

    Result const missing = shell("cat " + mount.point + "/dev/nothing");
    EXPECT_NE(missing.err.find("No such file or directory"), std::string::npos) << missing.shown();

    Result const unmount = shell("fusermount3 -u " + mount.point);
    EXPECT_EQ(unmount.status, 0) << unmount.shown();
    EXPECT_EQ(mount.host->wait(20), 0) << mount.host->log();
    EXPECT_FALSE(mounted(mount.point));
}

TEST(Host_mount, an_interrupt_unmounts_cleanly)
{
    if (std::string const why = fuse_unusable(); !why.empty()) GTEST_SKIP() << why;

    Mount mount;
    if (std::string const why = mount.failed(); !why.empty()) GTEST_SKIP() << why;

    mount.host->signal(SIGINT);
    EXPECT_EQ(mount.host->wait(20), 0) << mount.host->log();
    EXPECT_FALSE(mounted(mount.point));
}

TEST(Host_mount, a_refused_session_fails_the_open_only)
{
    if (std::string const why = fuse_unusable(); !why.empty()) GTEST_SKIP() << why;

    Service service({"--allow-label", "desk-"});
    Mount mount({"--capture-socket", service.socket()});
    if (std::string const why = mount.failed(); !why.empty()) GTEST_SKIP() << why;

    Result const refused = shell("cat " + mount.point + "/dev/capture");
    EXPECT_NE(refused.status, 0);
    EXPECT_NE(refused.err.find("Permission denied"), std::string::npos) << refused.shown();
    EXPECT_NE(mount.host->log().find("refused the session for the label \"\""), std::string::npos)
        << mount.host->log();

    /* the mount goes on serving */
    EXPECT_EQ(shell("ls " + mount.point + "/dev").out, "capture\n");
}

TEST(Host_mount, names_linux_cannot_show_are_left_out)
{
    if (std::string const why = fuse_unusable(); !why.empty()) GTEST_SKIP() << why;

    /* an empty name: the capture file is "" and its hidden directory "." */
    Mount mount({"--config", "<vfs><dir name=\"dev\"><capture name=\"\"/></dir></vfs>"});
    if (std::string const why = mount.failed(); !why.empty()) GTEST_SKIP() << why;

    Result const list = shell("LC_ALL=C ls -a " + mount.point + "/dev");
    EXPECT_EQ(list.status, 0) << list.shown();
    EXPECT_EQ(list.out, ".\n..\n") << list.shown();
}
