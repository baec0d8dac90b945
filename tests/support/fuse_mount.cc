// SPDX-License-Identifier: Apache-2.0
#include "support/fuse_mount.h"

#include <fcntl.h>
#include <unistd.h>

using namespace Test;

// Checks that FUSE can be used and ties a mount to the server behind it; ready() and the
// destructor both go by the kernel's mount table.
std::string Test::fuse_unusable()
{
    int const fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) return "/dev/fuse cannot be opened here";
    close(fd);
    if (!have_program("fusermount3")) return "fusermount3 is not installed";
    return "";
}

bool Test::mounted(std::string const &point)
{
    // The spaces make the whole field match, so /tmp/m is not found in /tmp/m2.
    return read_file("/proc/self/mountinfo").find(" " + point + " ") != std::string::npos;
}

Fuse_mount::Fuse_mount(std::vector<std::string> const &argv, std::string const &point,
                       std::string const &log_file)
    : _point(point),
      _server(argv, log_file)
{}

Fuse_mount::~Fuse_mount()
{
    if (mounted(_point)) run({"fusermount3", "-u", _point}, "", 20);
    _server.wait(10);
    // Still mounted after the wait: detach lazily, which works on a busy mount too.
    if (mounted(_point)) run({"fusermount3", "-uz", _point}, "", 20);
}

bool Fuse_mount::ready(int timeout_s)
{
    eventually([&] { return mounted(_point) || !_server.running(); }, timeout_s);
    return mounted(_point);
}
