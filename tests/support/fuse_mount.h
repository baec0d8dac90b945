// SPDX-License-Identifier: Apache-2.0
/*
 * A real FUSE mount for the suites and the benchmarks: a file-system
 * program serving in front at a mount point (tarnic-vfs mount -f, or a
 * reference program), with its output in a log file. ready() waits for the
 * mount; the destructor unmounts it (lazily if it must) and stops the
 * program. Needs no test framework.
 */
#pragma once

#include "support/process.h"

#include <string>
#include <vector>

namespace Test {

/* why FUSE cannot be used here, or empty */
std::string fuse_unusable();

/* whether something is mounted at `point` */
bool mounted(std::string const &point);

class Fuse_mount
{
private:
    std::string const _point;
    Background _server;

public:
    Fuse_mount(std::vector<std::string> const &argv, std::string const &point,
               std::string const &log_file);
    ~Fuse_mount();

    Fuse_mount(Fuse_mount const &)            = delete;
    Fuse_mount &operator=(Fuse_mount const &) = delete;

    /* wait at most `timeout_s` for the mount; false when the program ended first */
    bool ready(int timeout_s = 20);

    std::string const &point() const { return _point; }
    Background &server() { return _server; }
};

} /* namespace Test */
