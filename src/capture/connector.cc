#include "capture/connector.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace Capture::Service {

int Socket_connector::connect()
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (_path.size() >= sizeof(addr.sun_path)) return -1;
    memcpy(addr.sun_path, _path.c_str(), _path.size() + 1);

    int const fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;

    int r;
    do r = ::connect(fd, reinterpret_cast<sockaddr const *>(&addr), sizeof(addr));
    while (r != 0 && errno == EINTR);

    if (r != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} /* namespace Capture::Service */
