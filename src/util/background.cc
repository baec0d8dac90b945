// SPDX-License-Identifier: Apache-2.0
/*
 * Going to the background: fork, and a pipe on which the child says that
 * it is ready.
 */
#include "util/background.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

int ready_fd = -1; /* the child's end of the pipe, until it is ready */

} /* namespace */

std::optional<int> Tarnic::start_in_background(char const *failure, pid_t *child_pid)
{
    auto failed = [&] {
        std::fprintf(stderr, "%s: %s\n", failure, std::strerror(errno));
        return 1;
    };

    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return failed();

    pid_t const child = fork();
    if (child < 0) {
        int const status = failed();
        close(ends[0]);
        close(ends[1]);
        return status;
    }

    if (child == 0) {
        close(ends[0]);
        ready_fd = ends[1];
        setsid();
        return std::nullopt;
    }

    close(ends[1]);
    if (child_pid) *child_pid = child;
    char ready = 0;
    ssize_t read_bytes;
    do {
        read_bytes = read(ends[0], &ready, 1);
    } while (read_bytes < 0 && errno == EINTR);
    close(ends[0]);
    if (read_bytes == 1) return 0;

    /* the child ended before it was ready: it has said why */
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 1;
}

void Tarnic::background_ready()
{
    if (ready_fd < 0) return;

    int const null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        if (null > STDERR_FILENO) close(null);
    }

    /* the daemon keeps no directory of the caller's busy */
    if (chdir("/") != 0) {}

    char const ready = 1;
    while (write(ready_fd, &ready, 1) < 0 && errno == EINTR) {}
    close(ready_fd);
    ready_fd = -1;
}
