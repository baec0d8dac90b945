// SPDX-License-Identifier: Apache-2.0
#include "platform/dataspace.h"

#include <fcntl.h>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

/* what a shared buffer must carry so that no side can make the other's mapping fault */
constexpr int required_seals = F_SEAL_SHRINK | F_SEAL_GROW;

} /* anonymous namespace */

Tarnic::Memfd_dataspace::~Memfd_dataspace() = default;

Tarnic::Native_capability Tarnic::Memfd_dataspace::_wrap(Unique_fd fd, unsigned long size)
{
    /* capability objects are deleted by their last reference (capability.cc); without one, fd
     * closes */
    auto *ds = new (std::nothrow) Memfd_dataspace(std::move(fd), size);
    return ds ? Native_capability(ds) : Native_capability();
}

Tarnic::Native_capability Tarnic::Memfd_dataspace::allocate(char const *name, unsigned long size)
{
    if (size == 0 || size > (unsigned long)__LONG_MAX__) return Native_capability();

    Unique_fd fd(memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd) return Native_capability();

    if (ftruncate(fd.get(), (off_t)size) != 0 ||
        fcntl(fd.get(), F_ADD_SEALS, required_seals | F_SEAL_SEAL) != 0)
        return Native_capability();
    return _wrap(std::move(fd), size);
}

Tarnic::Native_capability Tarnic::Memfd_dataspace::adopt(int fd, unsigned long size)
{
    Unique_fd owned(fd);
    if (!owned) return Native_capability();

    /* F_GET_SEALS fails for anything but memory files */
    struct stat st
    {};
    int const seals  = fcntl(fd, F_GET_SEALS);
    bool const sound = seals >= 0 && (seals & required_seals) == required_seals &&
                       fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
                       (unsigned long)st.st_size == size;
    if (!sound) return Native_capability();
    return _wrap(std::move(owned), size);
}

bool Tarnic::Memfd_dataspace::discard_pages(int fd)
{
    struct stat st
    {};
    if (fstat(fd, &st) != 0) return false;
    return fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, st.st_size) == 0;
}
