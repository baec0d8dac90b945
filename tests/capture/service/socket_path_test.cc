// SPDX-License-Identifier: Apache-2.0
/*
 * Where the capture service's socket is looked for: the option, the
 * environment, the runtime directory, a per-user directory under /tmp.
 */
#include "capture/service/wire/socket_path.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

using namespace Capture::Service;

TEST(Socket_path, the_option_then_the_environment_then_the_runtime_directory)
{
    std::string const own_tmp = "/tmp/tarnic-" + std::to_string(getuid()) + "/capture.sock";

    struct Row
    {
        char const *option, *environment, *runtime_dir;
        std::string expected;
    } const rows[] = {
        {"/a/given.sock", "/b/env.sock", "/run/user/7", "/a/given.sock"},
        {"", "/b/env.sock", "/run/user/7", "/b/env.sock"},
        {"", nullptr, "/run/user/7", "/run/user/7/tarnic/capture.sock"},
        {"", "", "/run/user/7", "/run/user/7/tarnic/capture.sock"},
        {"", nullptr, nullptr, own_tmp},
        {"", nullptr, "relative/dir", own_tmp}, /* not a runtime directory */
    };
    for (Row const &row : rows) {
        auto set = [](char const *name, char const *value) {
            if (value)
                setenv(name, value, 1);
            else
                unsetenv(name);
        };
        set(SOCKET_ENVIRONMENT, row.environment);
        set("XDG_RUNTIME_DIR", row.runtime_dir);
        EXPECT_EQ(socket_path(row.option), row.expected)
            << row.option << " | " << (row.environment ? row.environment : "(unset)") << " | "
            << (row.runtime_dir ? row.runtime_dir : "(unset)");
    }
    unsetenv(SOCKET_ENVIRONMENT);
}

TEST(Socket_path, a_directory_is_open_to_others_when_anything_above_it_is)
{
    char tmpl[] = "/tmp/tarnic-socket-path-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string const base = tmpl;
    auto dir               = [&](std::string const &name, mode_t mode) {
        std::string const path = base + "/" + name;
        EXPECT_EQ(mkdir(path.c_str(), 0700), 0) << path;
        EXPECT_EQ(chmod(path.c_str(), mode), 0) << path;
        return path;
    };
    std::string const open   = dir("open", 0777);
    std::string const inner  = dir("open/inner", 0700);
    std::string const sticky = dir("sticky", 01777);
    std::string const mine   = dir("sticky/mine", 0700);
    std::string const link   = open + "/link"; /* a way to `mine` that others could change */
    ASSERT_EQ(symlink(mine.c_str(), link.c_str()), 0);

    struct Row
    {
        std::string dir, open_one; /* empty: nothing open */
    } const rows[] = {
        {inner, open},
        {mine, ""},
        {sticky, ""},
        {link, open},
        {base, ""},
        {"/", ""},
        {base + "/missing", base + "/missing"},
    };
    for (Row const &row : rows) {
        std::optional<std::string> const why = open_to_others(row.dir);
        if (row.open_one.empty()) {
            EXPECT_FALSE(why.has_value()) << row.dir << ": " << *why;
        } else {
            ASSERT_TRUE(why.has_value()) << row.dir;
            EXPECT_EQ(why->rfind(row.open_one + " ", 0), 0u) << row.dir << ": " << *why;
        }
    }
    std::string const cmd        = "rm -rf '" + base + "'";
    [[maybe_unused]] int const r = system(cmd.c_str());
}
