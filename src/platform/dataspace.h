// SPDX-License-Identifier: Apache-2.0
/*
 * Dataspaces backed by memfd: shared memory that can travel between processes.
 *
 * A Memfd_dataspace owns one memfd file descriptor and knows its size; the
 * descriptor is closed with the last reference to the object. The region map
 * maps it through dataspace_fd(); a session channel hands the descriptor to
 * the other side of a socket (SCM_RIGHTS), where it arrives as a new
 * Memfd_dataspace. The object is immutable after construction and may be
 * used from several threads.
 *
 * Every memfd is sealed against shrinking and growing before anybody else
 * can see it, and a received one is taken only with those seals: a peer
 * that shares the memory can never make the other side's mapping fault.
 */
#pragma once

#include "platform/capability.h"
#include "platform/unique_fd.h"

#include <utility>

namespace Tarnic {

class TARNIC_EXPORT Memfd_dataspace : public Capability_object
{
private:
    Unique_fd const _fd;
    unsigned long const _size;

    /* a sealed memory file of `size` bytes */
    Memfd_dataspace(Unique_fd fd, unsigned long size) : _fd(std::move(fd)), _size(size) {}

    static Native_capability _wrap(Unique_fd fd, unsigned long size);

public:
    ~Memfd_dataspace() override;

    Memfd_dataspace(Memfd_dataspace const &)            = delete;
    Memfd_dataspace &operator=(Memfd_dataspace const &) = delete;

    int dataspace_fd() const override { return _fd.get(); }
    unsigned long dataspace_size() const override { return _size; }

    /*
     * A new memfd of `size` bytes, zero-filled, named `name` for diagnostics,
     * sealed against shrinking, growing and further seals. Invalid capability
     * when the memory cannot be had (size 0 included).
     */
    static Native_capability allocate(char const *name, unsigned long size);

    /*
     * Adopt a received descriptor that its sender announced as `size` bytes.
     * Taken only when it is a memfd of exactly that size (more than 0) that
     * carries at least the seals against shrinking and growing; anything else
     * gives an invalid capability. The descriptor is owned by the capability
     * afterwards, also on failure (then it is closed).
     */
    static Native_capability adopt(int fd, unsigned long size);

    /*
     * Give the memory of `fd` back to the system while keeping its size:
     * whoever still maps it reads zeros from then on. False if the kernel
     * refuses.
     */
    static bool discard_pages(int fd);
};

} /* namespace Tarnic */
