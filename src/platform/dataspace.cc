#include "platform/dataspace.h"

#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

Tarnic::Memfd_dataspace::~Memfd_dataspace() { ::close(_fd); }

Tarnic::Native_capability Tarnic::Memfd_dataspace::allocate(char const *name, unsigned long size)
{
    if (size == 0 || size > (unsigned long)__LONG_MAX__) return Native_capability();

    int const fd = memfd_create(name, MFD_CLOEXEC);
    if (fd < 0) return Native_capability();

    if (ftruncate(fd, (off_t)size) != 0) {
        ::close(fd);
        return Native_capability();
    }
    return adopt(fd);
}

Tarnic::Native_capability Tarnic::Memfd_dataspace::adopt(int fd)
{
    if (fd < 0) return Native_capability();

    struct stat st
    {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
        ::close(fd);
        return Native_capability();
    }

    /* capability objects are deleted by their last reference (capability.cc) */
    auto *ds = new (std::nothrow) Memfd_dataspace(fd, (unsigned long)st.st_size);
    if (!ds) {
        ::close(fd);
        return Native_capability();
    }
    return Native_capability(ds);
}
