/*
 * Where the capture service's socket is looked for: the option, the
 * environment, the runtime directory, a per-user directory under /tmp.
 */
#include "capture/socket_path.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

using namespace Capture::Service;

TEST(Socket_path, the_option_then_the_environment_then_the_runtime_directory)
{
    // For user id 1000 this is /tmp/tarnic-1000/capture.sock.
    std::string const own_tmp = "/tmp/tarnic-" + std::to_string(getuid()) + "/capture.sock";

    struct Row
    {
        // A null pointer stands for an unset variable. An empty option counts as not given, and an
        // empty environment value is passed over just like an unset one.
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
