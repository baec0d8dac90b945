/*
 * Dataspaces backed by memfd: shared memory that can travel between processes.
 *
 * A Memfd_dataspace owns one memfd file descriptor and knows its size; the
 * descriptor is closed with the last reference to the object. The region map
 * maps it through dataspace_fd(); a session channel hands the descriptor to
 * the other side of a socket (SCM_RIGHTS), where it arrives as a new
 * Memfd_dataspace. The object is immutable after construction and may be
 * used from several threads.
 */
#pragma once

#include "platform/capability.h"

namespace Tarnic {

class TARNIC_EXPORT Memfd_dataspace : public Capability_object
{
private:
    int const _fd;
    unsigned long const _size;

public:
    /* take ownership of `fd`, a memory file of `size` bytes */
    Memfd_dataspace(int fd, unsigned long size) : _fd(fd), _size(size) {}

    ~Memfd_dataspace() override;

    Memfd_dataspace(Memfd_dataspace const &)            = delete;
    Memfd_dataspace &operator=(Memfd_dataspace const &) = delete;

    int dataspace_fd() const override { return _fd; }
    unsigned long dataspace_size() const override { return _size; }

    /*
     * A new memfd of `size` bytes, zero-filled, named `name` for diagnostics.
     * Invalid capability when the memory cannot be had (size 0 included).
     */
    static Native_capability allocate(char const *name, unsigned long size);

    /*
     * Adopt a received descriptor: its size is the file's size. The
     * descriptor is owned by the capability afterwards, also on failure
     * (then it is closed and the capability is invalid).
     */
    static Native_capability adopt(int fd);
};

} /* namespace Tarnic */
