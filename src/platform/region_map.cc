// SPDX-License-Identifier: Apache-2.0
#include "platform/region_map.h"

#include <cerrno>
#include <new>
#include <sys/mman.h>
#include <unistd.h>

using Tarnic::Mmap_region_map;
using Tarnic::Pd_local_rm;
using Tarnic::Region_map;

/* one attached dataspace, in a list guarded by the region map's mutex */
struct Mmap_region_map::Mapping
{
    void *start;
    unsigned long num_bytes;
    // detach() calls munmap() only when this is true.
    bool mmapped;                /* false for memory that was already local */
    Native_capability dataspace; /* keeps the memory's owner alive */
    Mapping *next;
};

static Region_map::Attach_result attach_error(Region_map::Attach_error error)
{
    return {false, {nullptr, 0}, error};
}

Region_map::Attach_result Mmap_region_map::attach(Dataspace_capability ds, Attr const &attr)
{
    using Error = Attach_error;

    Capability_object const *const obj = ds.object();
    if (!obj) return attach_error(Error::INVALID_DATASPACE);

    unsigned long const ds_size = obj->dataspace_size();
    void *const local           = obj->dataspace_local_addr();
    int const fd                = obj->dataspace_fd();

    if (ds_size == 0 || (!local && fd < 0)) return attach_error(Error::INVALID_DATASPACE);

    /* the range within the dataspace */
    if (attr.offset >= ds_size) return attach_error(Error::INVALID_DATASPACE);
    // Size 0 means the rest of the dataspace: with ds_size 0x3000 and offset 0x1000 that is
    // 0x2000.
    unsigned long const size = attr.size ? attr.size : ds_size - attr.offset;
    // Compared by subtraction because offset + size could wrap; the offset is already known to be
    // below ds_size.
    if (size > ds_size - attr.offset) return attach_error(Error::INVALID_DATASPACE);

    void *start  = nullptr;
    bool mmapped = false;

    // Local memory is used where it lies, so a requested address is accepted only if it equals the
    // start of the range.
    if (local) {
        start = static_cast<char *>(local) + attr.offset;
        if (attr.use_at && attr.at != reinterpret_cast<unsigned long>(start))
            return attach_error(Error::REGION_CONFLICT);
    } else {
        long const page = sysconf(_SC_PAGESIZE);
        // mmap takes only page-aligned file offsets: with 4096-byte pages, 8192 passes and 6000 is
        // refused.
        if (page > 0 && attr.offset % (unsigned long)page)
            return attach_error(Error::INVALID_DATASPACE);

        int const prot =
            PROT_READ | (attr.writeable ? PROT_WRITE : 0) | (attr.executable ? PROT_EXEC : 0);
        // MAP_FIXED_NOREPLACE fails with EEXIST when the range is occupied, where MAP_FIXED would
        // silently replace the mapping there.
        int const flags  = MAP_SHARED | (attr.use_at ? MAP_FIXED_NOREPLACE : 0);
        void *const hint = attr.use_at ? reinterpret_cast<void *>(attr.at) : nullptr;

        start = mmap(hint, size, prot, flags, fd, (off_t)attr.offset);
        if (start == MAP_FAILED) {
            switch (errno) {
            case ENOMEM:
            case EAGAIN:
                return attach_error(Error::OUT_OF_RAM);
            case ENFILE:
                return attach_error(Error::OUT_OF_CAPS);
            case EEXIST:
                return attach_error(Error::REGION_CONFLICT);
            default:
                return attach_error(Error::INVALID_DATASPACE);
            }
        }

        /* kernels without MAP_FIXED_NOREPLACE treat the address as a hint */
        if (attr.use_at && start != hint) {
            munmap(start, size);
            return attach_error(Error::REGION_CONFLICT);
        }
        mmapped = true;
    }

    // nothrow turns a failed allocation into a null pointer, so the new mapping can be undone and
    // the error returned as a result.
    auto *const mapping = new (std::nothrow) Mapping{start, size, mmapped, ds, nullptr};
    if (!mapping) {
        if (mmapped) munmap(start, size);
        return attach_error(Error::OUT_OF_RAM);
    }

    {
        Mutex::Guard guard(_mutex);
        mapping->next = _mappings;
        _mappings     = mapping;
    }
    return {true, {start, size}, {}};
}

void Mmap_region_map::detach(void *start)
{
    Mapping *found = nullptr;
    {
        Mutex::Guard guard(_mutex);
        // link points to the pointer that leads to the current entry, so removing the head needs
        // no special case. Attaching the same local range twice gives two entries with one start;
        // each detach removes one, the newest first.
        for (Mapping **link = &_mappings; *link; link = &(*link)->next) {
            if ((*link)->start != start) continue;
            found = *link;
            *link = found->next;
            break;
        }
    }
    if (!found) return;

    // The entry leaves the list before the unmapping. Once unmapped, the address may be given to
    // another attach(), and a stale entry with the same start could be confused with the new one.
    if (found->mmapped) munmap(found->start, found->num_bytes);

    /* dropping the reference may destroy the dataspace, outside the lock */
    delete found;
}

// The head is the first match for its own start, so each detach() removes it and the loop ends.
Mmap_region_map::~Mmap_region_map()
{
    while (_mappings) detach(_mappings->start);
}

Pd_local_rm::Attach_result Pd_local_rm::attach(Dataspace_capability ds,
                                               Region_map::Attr const &attr)
{
    if (!ds.valid()) return {false, nullptr, 0, Attach_error::INVALID_DATASPACE};

    Region_map::Attach_result const result = _rm.attach(ds, attr);
    if (!result.ok) return {false, nullptr, 0, result.error};

    return {true, result.range.start, result.range.num_bytes, {}, this, true};
}

// The start address is enough, since the region map looks up the size in its own entry.
void Pd_local_rm::_free(Allocation<Constrained_region_map> &allocation)
{
    _rm.detach(allocation.ptr);
}
