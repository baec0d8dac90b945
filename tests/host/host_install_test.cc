// SPDX-License-Identifier: Apache-2.0
/*
 * An installed tree: cmake --install puts the programs, the platform library
 * and the plug-in in their places, and the installed host finds its
 * libraries and plug-ins there, also after the tree was moved. The SDK in
 * it builds the example plug-in out of tree, and the Debian packages hold
 * the same tree below /usr, the optional sources each in a package of its own.
 */
#include "host_fixture.h"
#include "support/free_port.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

using namespace Test;

/* this build installed with cmake --install into a fresh prefix */
class Host_install : public ::testing::Test
{
protected:
    // Declared before `prefix`, which is built from it: members are initialized in the order of
    // their declaration. GoogleTest makes a new fixture object for each test, so each test has an
    // installation of its own and may move it.
    Temp_dir dir{};
    std::string const prefix = dir / "prefix";

    // A fatal failure here keeps the test's body from running, so the tests can take an installed
    // tree for granted.
    void SetUp() override
    {
        Result const install =
            run({TARNIC_CMAKE, "--install", TARNIC_BUILD_DIR, "--prefix", prefix}, "", 120);
        ASSERT_EQ(install.status, 0) << install.shown();
    }
};

TEST_F(Host_install, the_installed_host_finds_its_libraries_and_plug_in)
{

    // Run inside the prefix so that the paths found are relative, such as bin/tarnic-vfs. find
    // descends all of lib, so the libraries are found in a multiarch directory as well.
    Result const files = shell("cd " + prefix +
                               " && find bin lib -name 'tarnic-*' -o -name "
                               "'libvfs_capture.so' -o -name 'libtarnic-platform.so' | sort");
    EXPECT_NE(files.out.find("bin/tarnic-capture\n"), std::string::npos) << files.out;
    EXPECT_NE(files.out.find("bin/tarnic-vfs\n"), std::string::npos) << files.out;
    // The search text begins at the last slash, which leaves open whether the library lies in lib/
    // or in a directory below it.
    EXPECT_NE(files.out.find("/libtarnic-platform.so\n"), std::string::npos) << files.out;
    EXPECT_NE(files.out.find("/tarnic/libvfs_capture.so\n"), std::string::npos) << files.out;

    /* the user units, the service's naming the installed program */
    std::string const units = prefix + "/lib/systemd/user/tarnic-capture.";
    // %t is systemd's specifier for the runtime directory; it has to stay as it is in the
    // installed file, since systemd fills it in for each user.
    EXPECT_NE(read_file(units + "socket").find("ListenSequentialPacket=%t/tarnic/capture.sock\n"),
              std::string::npos);
    // The newlines at both ends make this a whole line, so a path with something added before or
    // after it would not pass.
    EXPECT_NE(read_file(units + "service").find("\nExecStart=" + prefix + "/bin/tarnic-capture\n"),
              std::string::npos)
        << read_file(units + "service");

    /* moved away from where it was installed, it still works */
    std::string const moved = dir / "moved";
    // Moved, not copied: the old place no longer exists, so a path fixed at install time cannot
    // help the program to start.
    ASSERT_EQ(shell("mv " + prefix + " " + moved).status, 0);
    Result const snap = run({moved + "/bin/tarnic-vfs", "snapshot", dir / "s.png"});
    ASSERT_EQ(snap.status, 0) << snap.shown();
    // A snapshot needs the platform library and the capture plug-in, so a correct picture shows
    // that both were found from the new place.
    EXPECT_EQ(difference(decode_png(dir / "s.png"), test_card(0)), "");

    Result const ldd = shell("ldd " + moved + "/bin/tarnic-vfs");
    // The ".." in the path shows that the library was found relative to the program's own
    // directory, and not among the system's libraries.
    EXPECT_NE(ldd.out.find(moved + "/bin/../lib"), std::string::npos) << ldd.out;
}

namespace {

/* an installed SDK's objects carry the sanitizers of their build: nothing to build against */
bool sanitized_build()
{
#if defined(__SANITIZE_ADDRESS__)
    // GCC defines this macro under -fsanitize=address; Clang is asked through __has_feature below.
    // The check comes first, so __has_feature is used only where it exists.
    return true;
#elif defined(__has_feature)
    return __has_feature(address_sanitizer);
#else
    return false;
#endif
}

// TARNIC_TEST_DATA has to be a string literal, as it is joined with the text after it at compile
// time.
std::string const example_dir = TARNIC_TEST_DATA "/../../examples/clock";

/* "2026-12-21T00:10:05Z\n" */
bool is_utc_time_line(std::string const &text)
{
    // regex_match has to cover the whole text, so one line with its newline is accepted and
    // nothing around it. Only the shape is compared, as the time itself differs with each run.
    std::regex const line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\n)");
    return std::regex_match(text, line);
}

} /* namespace */

TEST_F(Host_install, the_programs_the_sdk_and_the_manual_carry_one_version)
{
    /* "tarnic-vfs 0.1 (git 0123456789ab)": the version, then the revision where there is one */
    std::regex const line(R"(([a-z-]+) ([0-9][0-9.]*)( \(git ([0-9a-f]+)(-dirty)?\))?\n)");
    // For "tarnic-vfs 0.1 (git 0123456789ab)" the groups are 1 "tarnic-vfs", 2 "0.1", 3 " (git
    // 0123456789ab)" and 4 "0123456789ab"; group 5 is "-dirty" where present. The matches point
    // into the strings they were made from, so both outputs are kept in named variables.
    std::smatch vfs_match, capture_match;
    std::string const vfs_says     = run({prefix + "/bin/tarnic-vfs", "--version"}).out;
    std::string const capture_says = run({prefix + "/bin/tarnic-capture", "--version"}).out;
    ASSERT_TRUE(std::regex_match(vfs_says, vfs_match, line)) << vfs_says;
    ASSERT_TRUE(std::regex_match(capture_says, capture_match, line)) << capture_says;
    EXPECT_EQ(vfs_match[1], "tarnic-vfs");
    EXPECT_EQ(capture_match[1], "tarnic-capture");
    std::string const version = vfs_match[2];
    EXPECT_EQ(capture_match[2], version);
    // Group 3 is the whole revision part, "-dirty" included. Where neither program has one, both
    // groups are empty and equal.
    EXPECT_EQ(vfs_match[3], capture_match[3]);

    /* a build in a git tree names its revision (the one built, maybe older than HEAD now) */
    if (shell("git -C " TARNIC_TEST_DATA " rev-parse HEAD").status == 0) {
        EXPECT_TRUE(vfs_match[4].matched) << vfs_says;
    }

    // The version of the program is the reference for all that follows: pkg-config's module, the
    // CMake package and the manual pages have to repeat it.
    Result const pc = shell("PKG_CONFIG_PATH=" + prefix +
                            "/" TARNIC_LIBDIR "/pkgconfig pkg-config --modversion tarnic-vfs");
    EXPECT_EQ(pc.out, version + "\n") << pc.shown();
    EXPECT_NE(read_file(prefix + "/" TARNIC_LIBDIR "/cmake/TarnicVfs/TarnicVfsConfigVersion.cmake")
                  .find("set(PACKAGE_VERSION \"" + version + "\")"),
              std::string::npos);
    for (char const *page : {"tarnic-vfs", "tarnic-capture"}) {
        Result const th = shell("zcat " + prefix + "/share/man/man1/" + page + ".1.gz | head -1");
        // Both pages are expected to name "tarnic-capture" with the version in their first line,
        // the page of tarnic-vfs too.
        EXPECT_NE(th.out.find("\"tarnic-capture " + version + "\""), std::string::npos) << th.out;
    }
}

TEST_F(Host_install, the_example_plug_in_builds_against_the_installed_sdk)
{
    if (sanitized_build()) GTEST_SKIP() << "the installed SDK would carry the sanitizers";

    /* through the CMake package */
    std::string const build = dir / "clock";
    // CMAKE_PREFIX_PATH points the example at the SDK under the test's prefix, which is no place
    // CMake would search by itself.
    Result const configure  = run({TARNIC_CMAKE, "-S", example_dir, "-B", build, "-G", "Ninja",
                                   "-DCMAKE_PREFIX_PATH=" + prefix},
                                  "", 120);
    ASSERT_EQ(configure.status, 0) << configure.shown();
    Result const made = run({TARNIC_CMAKE, "--build", build}, "", 120);
    ASSERT_EQ(made.status, 0) << made.shown();

    /* through pkg-config, with the same version script */
    std::string const pc_build = dir / "clock-pc";
    // The start of a command, put into $(...) twice below: once for the compiler and linker flags,
    // once for the path of the version script.
    std::string const pc = "PKG_CONFIG_PATH=" + prefix + "/" TARNIC_LIBDIR "/pkgconfig pkg-config ";
    ASSERT_EQ(shell("mkdir " + pc_build).status, 0);
    // Linking a shared library lets undefined symbols pass unless --no-undefined is given, and the
    // mistake would then show only when the plug-in is loaded. --exclude-libs,ALL keeps the
    // symbols of static archives from being exported, and the version script selects what is.
    Result const pc_made = shell(
        "c++ -std=c++20 -fPIC -shared -fvisibility=hidden -o " + pc_build + "/libvfs_clock.so " +
            example_dir + "/clock.cc $(" + pc + "--cflags --libs tarnic-vfs)" +
            " -Wl,--exclude-libs,ALL -Wl,--no-undefined -Wl,--version-script=$(" + pc +
            "--variable=plugin_map tarnic-vfs)",
        120);
    ASSERT_EQ(pc_made.status, 0) << pc_made.shown();

    // The plug-ins of both ways of building have to pass the same checks.
    for (std::string const &plugin_dir : {build, pc_build}) {
        Result const exports = shell("nm -D --defined-only " + plugin_dir + "/libvfs_clock.so");
        // Exactly one defined dynamic symbol, the factory; "T" in the next check is nm's mark for
        // a global symbol in the code section.
        EXPECT_EQ(count_lines(exports.out), 1u) << exports.out;
        EXPECT_NE(exports.out.find(" T vfs_file_system_factory\n"), std::string::npos)
            << exports.out;

        std::vector<std::string> const host{prefix + "/bin/tarnic-vfs", "--plugin-dir", plugin_dir,
                                            "--config", "<vfs><clock/></vfs>"};
        // Takes its arguments by value and puts the program and its common options before them:
        // {"ls", "/"} becomes tarnic-vfs --plugin-dir DIR --config XML ls /.
        auto with = [&](std::vector<std::string> args) {
            args.insert(args.begin(), host.begin(), host.end());
            return args;
        };
        Result const ls = run(with({"ls", "/"}));
        EXPECT_EQ(ls.out, "file r-- clock\n") << ls.shown();
        Result const read = run(with({"read", "/clock"}));
        ASSERT_EQ(read.status, 0) << read.shown();
        // The time comes from the plug-in's own file, so this also shows that the host could load
        // the plug-in and read through it.
        EXPECT_TRUE(is_utc_time_line(read.out)) << read.out;
    }
}

TEST_F(Host_install, every_installed_header_compiles_on_its_own)
{
    // Listed from within the include directory, so each name is relative to it and can go into an
    // #include unchanged.
    Result const headers = shell("cd " + prefix + "/include/tarnic && find . -name '*.h' | sort");
    // Without this check an empty listing would pass, as the loop would have nothing to compile.
    ASSERT_GE(count_lines(headers.out), 1u);
    std::istringstream in(headers.out);
    for (std::string header; std::getline(in, header);) {
        // Each header is the only include of a source piped to the compiler, so one that relies on
        // another header being included first fails. "-x c++" is needed because standard input has
        // no file name to tell the language. The exit status decides; warnings alone do not fail a
        // header.
        Result const compiled = shell("echo '#include \"" + header +
                                      "\"' | c++ -std=c++20 -fsyntax-only -Wall -Wextra -I" +
                                      prefix + "/include/tarnic -x c++ -");
        EXPECT_EQ(compiled.status, 0) << header << "\n" << compiled.shown();
    }
}

TEST_F(Host_install, the_debian_packages_hold_the_tree_depend_on_what_is_linked_and_pass_lintian)
{
    if (sanitized_build()) GTEST_SKIP() << "a package of a sanitizer build is of no use";
    if (!have_program("dpkg-deb") || !have_program("dpkg-shlibdeps"))
        GTEST_SKIP() << "dpkg-deb and dpkg-shlibdeps (dpkg-dev) are not installed";

    std::string const out = dir / "deb";
    // cpack works from the build directory's own configuration, so the packages do not come from
    // the prefix that SetUp filled; that one only gives the version below.
    Result const made     = run(
            {TARNIC_CPACK, "-G", "DEB", "-B", out, "--config", TARNIC_BUILD_DIR "/CPackConfig.cmake"},
            "", 180);
    ASSERT_EQ(made.status, 0) << made.shown();
    /* "0.1", "amd64": a command's one line without its newline */
    auto word = [](std::string const &command) {
        std::string const line = shell(command).out;
        return line.substr(0, line.find('\n'));
    };
    // The second word of "tarnic-vfs 0.1 (git ...)" is "0.1"; the revision has no part in the
    // package names.
    std::string const version = word(prefix + "/bin/tarnic-vfs --version | cut -d' ' -f2");
    std::string const arch    = word("dpkg --print-architecture");

    /* below ./usr/: the libdir, multiarch where the build's prefix is /usr */
    std::string const lib = TARNIC_LIBDIR;
    // One row for each package. The lists name what has to be there and not all there is, so a
    // further file or dependency does not fail a row. Names such as libavformat59 carry the
    // library's ABI number and have to follow the distribution the packages are built on.
    struct Package
    {
        std::string name;
        std::vector<std::string> files; /* below ./usr/ */
        std::vector<char const *> depends;
        std::vector<char const *> not_depends; /* what only another package needs */
    } const packages[] = {
        {"tarnic-capture",
         {"bin/tarnic-vfs", "bin/tarnic-capture", lib + "/tarnic/libvfs_capture.so",
          lib + "/tarnic/libtarnic-capture-core.so", "share/man/man1/tarnic-vfs.1.gz",
          "share/man/man1/tarnic-capture.1.gz", "lib/systemd/user/tarnic-capture.socket",
          "lib/systemd/user/tarnic-capture.service"},
         {"libtarnic-platform0", "fuse3", "libc6", "libstdc++6", "libpng16-16", "libjpeg62-turbo",
          "libfuse3-3", "libxcb1", "libxcb-shm0", "libsystemd0"},
         {"libvncclient1", "libwayland-client0", "libpipewire-0.3-0", "libgcrypt20",
          "libavformat59"}},
        {"tarnic-capture-vnc",
         {lib + "/tarnic/sources/vnc.so"},
         {"tarnic-capture", "libvncclient1", "libgcrypt20"},
         {"libwayland-client0", "libpipewire-0.3-0"}},
        {"tarnic-capture-wayland",
         {lib + "/tarnic/sources/wayland.so"},
         {"tarnic-capture", "libwayland-client0"},
         {"libvncclient1", "libpipewire-0.3-0"}},
        {"tarnic-capture-portal",
         {lib + "/tarnic/sources/portal.so"},
         {"tarnic-capture", "libpipewire-0.3-0", "libsystemd0", "pipewire-bin"},
         {"libvncclient1", "libwayland-client0"}},
        {"tarnic-capture-containers",
         {lib + "/tarnic/host/containers.so"},
         {"tarnic-capture", "libavformat59", "libavcodec59", "libswscale6"},
         {"libvncclient1", "libwayland-client0", "libpipewire-0.3-0"}},
        {"libtarnic-platform0", {lib + "/libtarnic-platform.so.0"}, {"libc6"}, {}},
        {"libtarnic-vfs-dev",
         {lib + "/libtarnic-platform.so", lib + "/libtarnic-vfs.a",
          "include/tarnic/vfs/single_file_system.h", "include/tarnic/xml/xml_node.h",
          lib + "/cmake/TarnicVfs/TarnicVfsConfig.cmake", lib + "/cmake/TarnicVfs/vfs_plugin.map",
          lib + "/pkgconfig/tarnic-vfs.pc"},
         {"libtarnic-platform0"},
         {}},
    };
    // All packages are unpacked into this one directory, so that after the loop it holds the tree
    // of a system with all of them installed.
    std::string const root = dir / "root";
    for (Package const &p : packages) {
        // For example tarnic-capture_0.1_amd64.deb. The name is spelled out, so a package that was
        // not built ends the test here.
        std::string const package = out + "/" + p.name + "_" + version + "_" + arch + ".deb";
        ASSERT_EQ(shell("test -f " + package).status, 0) << package << "\n" << made.out;

        // The sixth column of the listing is the path, beginning with "./". Taking that column
        // alone also drops the " -> target" that follows a symbolic link.
        std::string const contents = shell("dpkg-deb -c " + package + " | awk '{print $6}'").out;
        std::vector<std::string> files = p.files;
        files.push_back("share/doc/" + p.name + "/copyright");
        files.push_back("share/doc/" + p.name + "/changelog.gz");
        for (std::string const &file : files)
            EXPECT_TRUE(has_line(contents, "./usr/" + file)) << file << "\n" << contents;

        /* Depends: the libraries the binaries link, the package's own by version */
        std::string const depends = shell("dpkg-deb -f " + package + " Depends").out;
        std::set<std::string> names;
        // A name counts at the start or after ", ", so "libc6 (>= 2.36), libpng16-16" gives libc6
        // and libpng16-16 and leaves the version out. Names are compared whole, which a plain
        // search in the text would not do.
        std::regex const name(R"((^|, )([a-z0-9][a-z0-9.+-]*))");
        for (auto m = std::sregex_iterator(depends.begin(), depends.end(), name);
             m != std::sregex_iterator(); ++m)
            names.insert((*m)[2]);
        for (char const *library : p.depends)
            EXPECT_EQ(names.count(library), 1u) << library << " in " << depends;
        for (char const *library : p.not_depends)
            EXPECT_EQ(names.count(library), 0u) << library << " in " << depends;
        // The dash at the end of the prefix matters: tarnic-capture-vnc depends on tarnic-capture,
        // while tarnic-capture itself, like libtarnic-vfs-dev, depends on libtarnic-platform0.
        std::string const own =
            p.name.rfind("tarnic-capture-", 0) == 0 ? "tarnic-capture" : "libtarnic-platform0";
        // The platform library is the lowest of the packages and has none of the others to depend
        // on. The rest ask for exactly their own version, so parts of different builds cannot be
        // mixed.
        if (p.name != "libtarnic-platform0") {
            EXPECT_NE(depends.find(own + " (= " + version + ")"), std::string::npos) << depends;
        }
        EXPECT_EQ(shell("dpkg-deb -f " + package + " Version").out, version + "\n");

        ASSERT_EQ(shell("dpkg-deb -x " + package + " " + root).status, 0);
    }

    /* the shared library comes with its dependency information and the ldconfig trigger */
    std::string const lib_deb = out + "/libtarnic-platform0_" + version + "_" + arch + ".deb";
    EXPECT_EQ(shell("dpkg-deb -I " + lib_deb + " triggers").out, "activate-noawait ldconfig\n");
    // The fields are the library's name, the version in its soname, and the dependency that
    // dpkg-shlibdeps writes into packages that link it.
    EXPECT_EQ(shell("dpkg-deb -I " + lib_deb + " shlibs").out,
              "libtarnic-platform 0 libtarnic-platform0 (>= " + version + ")\n");

    /* the programs recommend the optional sources and the containers of record */
    EXPECT_EQ(
        shell("dpkg-deb -f " + out + "/tarnic-capture_" + version + "_" + arch + ".deb Recommends")
            .out,
        "tarnic-capture-vnc, tarnic-capture-wayland, tarnic-capture-portal, "
        "tarnic-capture-containers\n");
    /* apt finds every dependency of the packages together */
    if (have_program("apt-get")) {
        // -s only simulates the installation: dependencies are resolved, and the system stays as
        // it is.
        Result const apt = shell("apt-get install -s " + out + "/*.deb 2>&1", 120);
        EXPECT_EQ(apt.status, 0) << apt.out;
    }

    /* unpacked anywhere, the programs run and the service unit names /usr/bin */
    EXPECT_NE(read_file(root + "/usr/lib/systemd/user/tarnic-capture.service")
                  .find("\nExecStart=/usr/bin/tarnic-capture\n"),
              std::string::npos);
    Result const ls = run({root + "/usr/bin/tarnic-vfs", "ls", "/dev"});
    EXPECT_EQ(ls.status, 0) << ls.shown();
    EXPECT_TRUE(has_line(ls.out, "file rw- capture")) << ls.out;
    /* and load each source module beside them: what fails is the source's own reach */
    struct Module_check
    {
        // `says` is a part of the error that only an attempt to use the source gives.
        std::string source, says;
    } const modules[] = {
        {"vnc:127.0.0.1::" + std::to_string(free_port()), "cannot reach the VNC server"},
        {"wayland:" + dir / "no-compositor", "wayland source"},
        {"pipewire:no-such-node", "pipewire source"},
    };
    for (Module_check const &m : modules) {
        // None of the three sources can be reached, so each run has to fail; the text of the error
        // tells a module that was loaded and tried from one that was not.
        Result const r = run(
            {root + "/usr/bin/tarnic-vfs", "--source", m.source, "snapshot", dir / "module.png"});
        EXPECT_NE(r.status, 0) << m.source;
        EXPECT_NE(r.err.find(m.says), std::string::npos) << r.shown();
        EXPECT_EQ(r.err.find("cannot be loaded"), std::string::npos) << r.shown();
    }

    /* Debian's checks: no error, and no warning where the packages have Debian's multiarch
       layout (a build configured for /usr; one for /usr/local packs its plain lib/) */
    if (!have_program("lintian")) GTEST_SKIP() << "lintian is not installed";
    // "lib/x86_64-linux-gnu" holds "-linux-" and a plain "lib" does not.
    bool const multiarch = lib.find("-linux-") != std::string::npos;
    std::vector<char const *> const kinds =
        multiarch ? std::vector<char const *>{"E: ", "W: "} : std::vector<char const *>{"E: "};
    // lintian itself is told which kinds make it fail, in step with `kinds`, so that the status
    // and the search below follow the same rule.
    Result const lintian =
        shell(std::string("lintian --fail-on ") + (multiarch ? "error,warning " : "error ") + out +
                  "/*.deb 2>&1",
              120);
    EXPECT_EQ(lintian.status, 0) << lintian.out;
    for (char const *kind : kinds) {
        // A finding on a later line has a newline before it. The first line of the output has
        // none, so the next check looks at the very start.
        EXPECT_EQ(lintian.out.find(std::string("\n") + kind), std::string::npos) << lintian.out;
        EXPECT_NE(lintian.out.rfind(kind, 0), 0u) << lintian.out;
    }
}
