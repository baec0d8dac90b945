/*
 * Opens a close-on-exec UNIX SOCK_SEQPACKET socket and connects it to a path, handing the caller
 * the descriptor or -1; Socket_connector::connect() makes this call anew on its stored path for
 * every session.
 */
#include "capture/connector.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace Capture::Service {

int connect_to(std::string const &path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The terminating NUL must fit as well, so a path as long as sun_path is already refused
    // instead of being cut short.
    if (path.size() >= sizeof(addr.sun_path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);

    int const fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;

    int r;
    do r = ::connect(fd, reinterpret_cast<sockaddr const *>(&addr), sizeof(addr));
    while (r != 0 && errno == EINTR);

    if (r != 0) {
        // close() may overwrite errno, which the caller reads for the reason the connection
        // failed.
        int const error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

int Socket_connector::connect() { return connect_to(_path); }

} /* namespace Capture::Service */
