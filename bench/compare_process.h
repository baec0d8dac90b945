// SPDX-License-Identifier: Apache-2.0
/*
 * Child processes for the comparison programs of bench/compare: where the
 * program lies, and starting another one silenced.
 *
 * Header-only, the standard library and POSIX alone.
 */
#pragma once

#include <fcntl.h>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace Capture_compare {

/* the directory this program lies in: build/bin */
inline std::string bin_dir()
{
    char self[4096];
    ssize_t const n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) return ".";
    std::string const path(self, (std::size_t)n);
    return path.substr(0, path.rfind('/'));
}

/* argv[0] run with stdin, stdout and stderr on /dev/null; inherited descriptors stay open */
inline pid_t spawn(std::vector<std::string> argv)
{
    pid_t const pid = fork();
    if (pid == 0) {
        int const null = open("/dev/null", O_RDWR);
        for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) dup2(null, fd);
        std::vector<char *> args;
        for (std::string &arg : argv) args.push_back(arg.data());
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

} /* namespace Capture_compare */
