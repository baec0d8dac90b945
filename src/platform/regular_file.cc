// SPDX-License-Identifier: Apache-2.0
#include "platform/regular_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace Tarnic {

namespace {

char const *kind_of(mode_t mode)
{
    // A symbolic link needs no case of its own, since open() has already followed it.
    return S_ISFIFO(mode)   ? "a FIFO"
           : S_ISDIR(mode)  ? "a directory"
           : S_ISSOCK(mode) ? "a socket"
           : S_ISCHR(mode)  ? "a character device"
           : S_ISBLK(mode)  ? "a block device"
                            : "of an unknown kind";
}

} /* anonymous namespace */

Opened_file open_regular_file(char const *path)
{
    Opened_file f;
    // O_NOCTTY keeps a terminal at the path from becoming the controlling one.
    Unique_fd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) {
        f.problem = std::string("cannot be read: ") + strerror(errno);
        return f;
    }
    struct stat st
    {};
    // Asking the descriptor, not the path, ties the answer to the file that was opened, even if
    // the path is replaced meanwhile.
    if (fstat(fd.get(), &st) != 0) {
        f.problem = std::string("cannot be inspected: ") + strerror(errno);
        return f;
    }
    if (!S_ISREG(st.st_mode)) {
        f.problem = std::string("is no regular file (") + kind_of(st.st_mode) + ")";
        return f;
    }
    // The result gets the descriptor only here, so a problem never comes with one.
    f.fd = std::move(fd);
    return f;
}

} /* namespace Tarnic */
