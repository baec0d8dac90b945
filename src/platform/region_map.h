// SPDX-License-Identifier: Apache-2.0
/*
 * Region maps: making dataspaces visible in the local address space.
 *
 * Region_map is the platform's map of this process: attach maps a
 * dataspace's memory (mmap of its file descriptor, or memory that is already
 * local) and answers a range or one of four error codes; detach removes a
 * mapping. Local::Constrained_region_map is the interface components use;
 * Pd_local_rm implements it by forwarding to a Region_map and hands out
 * Allocations that remember what to release.
 */
#pragma once

#include "platform/capability.h"
#include "platform/mutex.h"

namespace Tarnic {

struct TARNIC_EXPORT Region_map : Interface
{
    struct Attr
    {
        unsigned long size;   /* 0: the whole dataspace */
        unsigned long offset; /* into the dataspace */
        bool use_at;
        unsigned long at;
        bool executable;
        bool writeable;
    };

    enum class Attach_error {
        OUT_OF_RAM        = 0,
        OUT_OF_CAPS       = 1,
        REGION_CONFLICT   = 2,
        INVALID_DATASPACE = 3
    };

    struct Range
    {
        void *start;
        unsigned long num_bytes;
    };

    struct Attach_result
    {
        bool ok;
        Range range;        /* valid when ok */
        Attach_error error; /* valid when !ok */
    };

    virtual Attach_result attach(Dataspace_capability ds, Attr const &attr) = 0;
    virtual void detach(void *start)                                        = 0;
};

/* a piece handed out by an allocator-like object, with what is needed to give it back */
template <typename OWNER>
struct Allocation
{
    void *ptr;
    unsigned long num_bytes;
    OWNER &obj;
    bool deallocate; /* the destructor's duty to release it */
};

namespace Local {

struct TARNIC_EXPORT Constrained_region_map : Interface
{
    using Attach_error = Region_map::Attach_error;

    /*
     * The outcome of an attach: an allocation (start, size, the region map
     * that made it and the duty to release it) or an error code.
     */
    struct Attach_result
    {
        bool ok;
        void *start;        /* valid when ok */
        unsigned long size; /* valid when ok */
        Attach_error error; /* valid when !ok */

        Constrained_region_map *owner = nullptr; /* the region map that made the allocation */
        bool deallocate               = false;   /* the mapping is to be released */

        /* the allocation of a successful attach; requires ok and an owner */
        Allocation<Constrained_region_map> allocation() const
        {
            return {start, size, *owner, deallocate};
        }
    };

    virtual Attach_result attach(Dataspace_capability ds, Region_map::Attr const &attr) = 0;
    virtual void _free(Allocation<Constrained_region_map> &allocation)                  = 0;
};

} /* namespace Local */

class TARNIC_EXPORT Pd_local_rm : public Local::Constrained_region_map
{
private:
    Region_map &_rm; /* refers to the process's region map */

public:
    explicit Pd_local_rm(Region_map &rm) : _rm(rm) {}

    /*
     * Error 3 at once for an invalid capability, else what the region map
     * answers: a range becomes an allocation owned by this object, to be
     * released; an error code is handed on unchanged.
     */
    Attach_result attach(Dataspace_capability ds, Region_map::Attr const &attr) override;

    void _free(Allocation<Constrained_region_map> &allocation) override;
};

/*
 * The region map of this process: maps a dataspace's file descriptor with
 * mmap (MAP_SHARED, readable, writeable and executable as the attributes
 * say), or hands out the local address of a dataspace that already lives in
 * this process. Each mapping holds a reference to its dataspace until it is
 * detached; the destructor removes mappings still present. Thread-safe.
 *
 * Errors: INVALID_DATASPACE for a capability without memory (no fd and no
 * local address, or size 0), an offset or size outside the dataspace, an
 * offset that is not page-aligned, or memory that mmap refuses (bad fd,
 * access); OUT_OF_RAM when mmap or the bookkeeping lacks memory; OUT_OF_CAPS
 * when the system runs out of file handles; REGION_CONFLICT when a fixed
 * address (use_at) is taken or, for local memory, differs from where the
 * memory is.
 */
class TARNIC_EXPORT Mmap_region_map : public Region_map
{
private:
    struct Mapping;

    Mutex _mutex{};
    Mapping *_mappings = nullptr;

public:
    Mmap_region_map() = default;
    ~Mmap_region_map() override;

    Mmap_region_map(Mmap_region_map const &)            = delete;
    Mmap_region_map &operator=(Mmap_region_map const &) = delete;

    Attach_result attach(Dataspace_capability ds, Attr const &attr) override;

    /* remove the mapping that starts at `start`; unknown addresses are ignored */
    void detach(void *start) override;
};

} /* namespace Tarnic */
