// SPDX-License-Identifier: Apache-2.0
#include "platform/unix_socket.h"

#include <cerrno>
#include <cstring>
#include <sys/un.h>

namespace Tarnic {

Unique_fd connect_to(std::string const &path, int type)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) {
        errno = ENAMETOOLONG;
        return {};
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);

    Unique_fd fd(socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
    if (!fd) return {};

    int r;
    do r = ::connect(fd.get(), reinterpret_cast<sockaddr const *>(&addr), sizeof(addr));
    while (r != 0 && errno == EINTR);

    if (r != 0) {
        int const error = errno;
        fd.reset();
        errno = error;
    }
    return fd;
}

} /* namespace Tarnic */
