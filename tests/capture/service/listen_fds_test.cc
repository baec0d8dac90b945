// SPDX-License-Identifier: Apache-2.0
/*
 * The environment of socket activation: what counts as descriptors handed
 * to this process, and that taking them over clears it.
 */
#include "capture/service/wire/listen_fds.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

using namespace Capture::Service;

namespace {

/* sets or (null) removes a variable */
void set(char const *name, char const *value)
{
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

} /* anonymous namespace */

TEST(Listen_fds, counts_only_what_is_meant_for_this_process)
{
    std::string const ours  = std::to_string(getpid());
    std::string const other = std::to_string(getpid() + 1);
    struct Row
    {
        char const *pid, *fds;
        int count;
    } const rows[] = {
        {ours.c_str(), "1", 1},
        {ours.c_str(), "3", 3},
        {ours.c_str(), "0", 0},
        {ours.c_str(), "65536", 65536},
        {ours.c_str(), "65537", 0},
        {ours.c_str(), "-1", 0},
        {ours.c_str(), "1x", 0},
        {ours.c_str(), "", 0},
        {ours.c_str(), nullptr, 0},
        {other.c_str(), "1", 0},
        {nullptr, "1", 0},
        {"", "1", 0},
        {"+1", "1", 0},
    };
    for (Row const &row : rows) {
        set("LISTEN_PID", row.pid);
        set("LISTEN_FDS", row.fds);
        EXPECT_EQ(passed_listen_fds(), row.count)
            << "LISTEN_PID=" << (row.pid ? row.pid : "(none)")
            << " LISTEN_FDS=" << (row.fds ? row.fds : "(none)");
    }

    set("LISTEN_PID", ours.c_str());
    set("LISTEN_FDS", "0");
    set("LISTEN_FDNAMES", "capture");
    EXPECT_EQ(take_listen_fds(), 0);
    for (char const *name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"})
        EXPECT_EQ(getenv(name), nullptr) << name;
}
