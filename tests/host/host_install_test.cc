/*
 * An installed tree: cmake --install puts the programs, the platform library
 * and the plug-in in their places, and the installed host finds its
 * libraries and plug-ins there, also after the tree was moved.
 */
#include "host_fixture.h"

#include <gtest/gtest.h>

using namespace Test;

TEST(Host_install, the_installed_host_finds_its_libraries_and_plug_in)
{
    Temp_dir dir;
    std::string const prefix = dir / "prefix";

    Result const install =
        run({TARNIC_CMAKE, "--install", TARNIC_BUILD_DIR, "--prefix", prefix}, "", 120);
    ASSERT_EQ(install.status, 0) << install.shown();

    Result const files = shell("cd " + prefix +
                               " && find bin lib -name 'tarnic-*' -o -name "
                               "'libvfs_capture.so' -o -name 'libtarnic-platform.so' | sort");
    EXPECT_NE(files.out.find("bin/tarnic-capture\n"), std::string::npos) << files.out;
    EXPECT_NE(files.out.find("bin/tarnic-vfs\n"), std::string::npos) << files.out;
    EXPECT_NE(files.out.find("/libtarnic-platform.so\n"), std::string::npos) << files.out;
    EXPECT_NE(files.out.find("/tarnic/libvfs_capture.so\n"), std::string::npos) << files.out;

    /* moved away from where it was installed, it still works */
    std::string const moved = dir / "moved";
    ASSERT_EQ(shell("mv " + prefix + " " + moved).status, 0);
    Result const snap = run({moved + "/bin/tarnic-vfs", "snapshot", dir / "s.png"});
    ASSERT_EQ(snap.status, 0) << snap.shown();
    EXPECT_EQ(difference(decode_png(dir / "s.png"), test_card(0)), "");

    Result const ldd = shell("ldd " + moved + "/bin/tarnic-vfs");
    EXPECT_NE(ldd.out.find(moved + "/bin/../lib"), std::string::npos) << ldd.out;
}
