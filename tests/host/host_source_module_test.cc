// SPDX-License-Identifier: Apache-2.0
/*
 * The vnc, wayland and portal sources are modules: a host loads their
 * libraries only when its configuration names one, and a missing module is
 * one line that names the source.
 */
#include "host_fixture.h"
#include "support/free_port.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace Test;

namespace {

/* what the loader loaded while tarnic-vfs ran `args` (LD_DEBUG=files), and how it ended */
Result loading(std::string const &vfs, std::string const &args)
{
    return shell("LD_DEBUG=files " + vfs + " " + args);
}

bool loaded(Result const &r, std::string const &library)
{
    return r.err.find("file=" + library) != std::string::npos;
}

} /* namespace */

TEST(Host_source_modules, only_a_source_that_needs_them_loads_its_libraries)
{
    Temp_dir dir;
    char const *const module_libraries[] = {"libvncclient", "libgnutls", "libwayland-client",
                                            "libpipewire", "libsystemd"};

    Result const card = loading(vfs_binary(), "--source pattern snapshot " + (dir / "card.png"));
    ASSERT_EQ(card.status, 0) << card.out;
    for (char const *library : module_libraries) EXPECT_FALSE(loaded(card, library)) << library;

    /* nothing listens on the port: the module loads, and the source says what failed */
    std::string const vnc = "vnc:127.0.0.1::" + std::to_string(free_port());
    Result const remote = loading(vfs_binary(), "--source " + vnc + " snapshot " + (dir / "v.png"));
    EXPECT_EQ(remote.status, 1);
    EXPECT_TRUE(loaded(remote, "libvncclient"));
    EXPECT_NE(remote.err.find("cannot reach the VNC server"), std::string::npos) << remote.err;
}

TEST(Host_source_modules, a_missing_module_is_one_line_naming_the_source)
{
    Temp_dir dir;
    std::string const bin    = copy_for_other_users(dir.path(), {"tarnic-vfs"});
    std::string const module = dir / TARNIC_LIBDIR "/tarnic/sources/wayland.so";
    ASSERT_TRUE(std::filesystem::remove(module));

    auto vfs_copy = [&](std::string const &source) {
        return run({bin + "/tarnic-vfs", "--plugin-dir", dir / TARNIC_LIBDIR, "--source", source,
                    "snapshot", dir / "x.png"});
    };
    Result const r = vfs_copy("wayland");
    EXPECT_EQ(r.status, 1) << r.shown();
    EXPECT_EQ(count_lines(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find("tarnic-vfs: the wayland source cannot be loaded: "), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("wayland.so: cannot open shared object file"), std::string::npos) << r.err;

    /* the other modules are still there */
    Result const vnc = vfs_copy("vnc:127.0.0.1::" + std::to_string(free_port()));
    EXPECT_NE(vnc.err.find("cannot reach the VNC server"), std::string::npos) << vnc.err;
}

TEST(Host_source_modules, the_core_types_exist_once_in_the_shared_core)
{
    if (!have_program("nm")) GTEST_SKIP() << "nm (binutils) is not installed";
    char const *const core_types[] = {"Source",
                                      "Source::Target",
                                      "Source_error",
                                      "Capture_error",
                                      "Source_argument_error",
                                      "View_target",
                                      "Sandbox::Sandbox_error",
                                      "Child_broker::Spawn_error"};
    auto defines                   = [](std::string const &symbols, char const *type) {
        return symbols.find(std::string(" typeinfo for Capture::Service::") + type + "\n") !=
               std::string::npos;
    };

    std::string const core =
        shell("nm -C -D --defined-only " TARNIC_LIB_DIR "/tarnic/libtarnic-capture-core.so").out;
    for (char const *type : core_types) EXPECT_TRUE(defines(core, type)) << type;

    /* a copy elsewhere is a type of its own, caught as the core's only by a name compare */
    for (std::string const file :
         {TARNIC_LIB_DIR "/tarnic/sources/vnc.so", TARNIC_LIB_DIR "/tarnic/sources/wayland.so",
          TARNIC_LIB_DIR "/tarnic/sources/portal.so", TARNIC_BIN_DIR "/tarnic-capture",
          TARNIC_BIN_DIR "/tarnic-vfs"}) {
        Result const symbols = shell("nm -C --defined-only " + file);
        ASSERT_EQ(symbols.status, 0) << file << ": " << symbols.err;
        for (char const *type : core_types)
            EXPECT_FALSE(defines(symbols.out, type)) << file << ": " << type;
    }
}
