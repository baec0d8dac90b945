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

    struct Attach_result
    {
        bool ok;
        void *start;        /* valid when ok */
        unsigned long size; /* valid when ok */
        Attach_error error; /* valid when !ok */
    };

    virtual Attach_result attach(Dataspace_capability ds, Region_map::Attr const &attr) = 0;
    virtual void _free(Allocation<Constrained_region_map> &allocation)                  = 0;
};

} /* namespace Local */

class TARNIC_EXPORT Pd_local_rm : public Local::Constrained_region_map
{
private:
    Region_map &_rm;

public:
    explicit Pd_local_rm(Region_map &rm) : _rm(rm) {}

    /* error 3 at once for an invalid capability, else what the region map answers */
    Attach_result attach(Dataspace_capability ds, Region_map::Attr const &attr) override;

    void _free(Allocation<Constrained_region_map> &allocation) override;
};

/*
 * The region map of this process: maps a dataspace's file descriptor with
 * mmap (shared, read-write unless told otherwise), or hands out the local
 * address of a dataspace that already lives in this process.
 */
class TARNIC_EXPORT Mmap_region_map : public Region_map
{
public:
    Attach_result attach(Dataspace_capability ds, Attr const &attr) override;
    void detach(void *start) override;
};

} /* namespace Tarnic */
