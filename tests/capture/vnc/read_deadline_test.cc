// SPDX-License-Identifier: Apache-2.0
/*
 * Read_deadline: a socket is shut once its deadline passes and only then;
 * a deadline that goes away first leaves it alone.
 */
#include "capture/vnc/read_deadline.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using Capture::Service::Read_deadline;

namespace {

/* one byte from `fd` (1), the end of the stream (0), or nothing within 5 s (-1) */
int read_one(int fd)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return -1;
    char c;
    return (int)read(fd, &c, 1);
}

/* a byte from the peer; false when the socket is shut */
bool peer_sends(int fd) { return send(fd, "x", 1, MSG_NOSIGNAL) == 1; }

} /* anonymous namespace */

TEST(Read_deadline, shuts_the_socket_once_it_passes_and_only_then)
{
    struct Row
    {
        char const *what;
        std::chrono::seconds from_now;
        int read; /* what a read then gives */
        bool passed;
    } const rows[] = {
        {"passed already", std::chrono::seconds(-1), 0, true},
        {"far off", std::chrono::seconds(60), 1, false},
    };
    for (Row const &row : rows) {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        {
            Read_deadline const deadline(pair[0], Read_deadline::Clock::now() + row.from_now);
            if (row.passed)
                while (!deadline.passed()) usleep(1000); /* the watch looks every 50 ms */
            EXPECT_EQ(peer_sends(pair[1]), !row.passed) << row.what;
            EXPECT_EQ(read_one(pair[0]), row.read) << row.what;
            EXPECT_EQ(deadline.passed(), row.passed) << row.what;
        }
        /* one gone before it passed leaves the socket as it was */
        if (!row.passed) {
            EXPECT_TRUE(peer_sends(pair[1]));
            EXPECT_EQ(read_one(pair[0]), 1) << row.what;
        }
        close(pair[0]);
        close(pair[1]);
    }
}
